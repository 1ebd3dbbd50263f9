// The parallel parts the simulated PC can carry: one row per part, as the
// datasheets give them. Times are typical figures where a datasheet gives
// one, maxima where it gives only that; the max class holds the datasheet
// maxima, twice the typical figure where none is known. A row's note says
// what was chosen.
#include <string_view>

#include "sim/parallel_flash.h"

namespace tarnex::sim {
namespace {

// The rows give times in datasheet units while their fields hold nanoseconds, which ParallelFlash
// adds straight to the virtual clock's now_ns. A time written without one of these multipliers is
// therefore in nanoseconds.
constexpr std::uint64_t kUs = kNsPerUs;
constexpr std::uint64_t kMs = kNsPerMs;
// Seconds need the 64-bit type: 32 bits of nanoseconds run out at about 4.29 s, and the rows go up
// to 20 s.
constexpr std::uint64_t kS = kNsPerS;

// Higher address lines play no part in a command address: on a 128 KiB part 15555h masks to 5555h
// and unlocks just as well.
constexpr std::uint32_t kSstMask = 0x7FFF;  // A14-A0 decoded: 5555h / 2AAAh
// The decoder names only 5555h and 2AAAh. Under this mask they shrink to 555h and 2AAh, so one
// pair of constants serves both families of parts.
constexpr std::uint32_t kAmdMask = 0x07FF;  // A10-A0 decoded: 555h / 2AAh
// Bytes per page buffer. A load at 1234h belongs to page 1200h, slot 34h. Byte-program rows put 0
// here, which begin_page_load could not divide by; they never get there, since plain_write returns
// early for them and only page-write parts enter the SDP load state.
constexpr std::uint32_t kPage = 128;

// Erase units, bottom to top.
constexpr EraseRegion kUniform4K16[] = {{4096, 16}};
// The regions of a list have to add up to the part's size, here 32 x 4096 = 128 KiB: erase_unit
// counts up from address 0 and finds no unit past the last region, so an erase there would not
// start. The W39L010 uses this list for its blocks, so there it answers to 50h and not to 30h.
constexpr EraseRegion kUniform4K32[] = {{4096, 32}};
// An erase address may lie anywhere in its unit, as erase_unit rounds it down: 0A123h / 4000h = 2,
// which gives the unit 08000h-0BFFFh.
constexpr EraseRegion kUniform16K8[] = {{16384, 8}};
// A second, coarser division of the same 128 KiB for a part that also has 4 KiB sectors. Command
// 50h at 12345h takes 10000h-1FFFFh, while 30h at that address takes 12000h-12FFFh.
constexpr EraseRegion kBlocks64K2[] = {{65536, 2}};
// Seven 16 KiB sectors reach up to 1BFFFh, the 4 KiB ones start at 1C000h and 1D000h, and the 8
// KiB one at 1E000h. Address 1D234h is 1234h into the second region, so its unit is 1D000h-1DFFFh.
constexpr EraseRegion kAmdTopBoot[] = {{16384, 7}, {4096, 2}, {8192, 1}};
// The mirror image: 8 KiB at 00000h, 4 KiB at 02000h and 03000h, then 16 KiB sectors from 04000h
// to the end.
constexpr EraseRegion kAmdBottomBoot[] = {{8192, 1}, {4096, 2}, {16384, 7}};
// The first unit, 00000h-03FFFh, is the boot block of the same part. It stays in the list although
// a sector erase may not touch it, because the bases of the later units (04000h, 06000h, 08000h,
// 10000h) are summed from it, and because sixth_cycle has to find the unit before it can refuse
// it.
constexpr EraseRegion kAt49BottomBoot[] = {{16384, 1}, {8192, 2}, {32768, 1}, {65536, 1}};
// Units start at 00000h, 10000h, 18000h, 1A000h and 1C000h. The last has to match the first
// address of kBoot16KTop, or the overlap test in sixth_cycle would guard the wrong sector.
constexpr EraseRegion kAt49TopBoot[] = {{65536, 1}, {32768, 1}, {8192, 2}, {16384, 1}};

// Lockable boot blocks and where ID mode shows their lock, bottom to top.
constexpr BootBlock kBoot8KBottom[] = {{0x00000, 0x2000, 0x00002}};
// The fields are first address, size and status address. In ID mode the status address reads FFh
// when locked and FEh when not, in place of the manufacturer code that other even addresses give.
constexpr BootBlock kBoot16KBottom[] = {{0x00000, 0x4000, 0x00002}};
// The block ends exactly at 20000h, the top of a 128 KiB part. A chip erase with the lock set
// clears 00000h-1BFFFh and then has nothing left above the block.
constexpr BootBlock kBoot16KTop[] = {{0x1C000, 0x4000, 0x1C002}};
// One lock flag covers both blocks, so both status addresses read alike. The order matters to
// erase_range, which moves upward from block to block: a locked chip erase skips to 02000h, clears
// 02000h-1DFFFh, then skips to the end.
constexpr BootBlock kBoot8KBoth[] = {{0x00000, 0x2000, 0x00002}, {0x1E000, 0x2000, 0x1FFF2}};

// A bit set: third_cycle tests the three-cycle bit on command 90h, sixth_cycle the six-cycle bit
// on 60h. The six-cycle bit has an effect on page-write parts only, since sixth_cycle turns 60h
// down for the Jedec kind.
constexpr std::uint8_t kIdBoth = kIdEntryThreeCycle | kIdEntrySixCycle;

// ID-mode delays.
constexpr std::uint64_t kSstPageIdDelay = 10 * kUs;
// Plain nanoseconds. After an ID entry at 1000 ns a read at 1100 ns still returns array data; from
// 1150 ns on it returns ID bytes.
constexpr std::uint64_t kSst39IdDelay = 150;
// The delay runs on exit too, so ID bytes keep coming for 10 us after AA 55 F0. A repeated entry
// while already in ID mode does not start it again.
constexpr std::uint64_t kWinbondIdDelay = 10 * kUs;
// A host that waits only the 10 us of the other page-write parts still reads array data here. Only
// the answers lag: id_mode_ changes at once, so plain writes are already ignored during the delay.
constexpr std::uint64_t kAt29IdDelay = 10 * kMs;

// The constructor takes either the whole max set or the row's typical times, with no fallback from
// one to the other, so a set has to name each time its part can use. For a page-write part these
// are chip erase and page write, the only operations the decoder starts on it.
constexpr ParallelTimes kSst29Max = {.chip_erase_ns = 20 * kMs, .page_write_ns = 10 * kMs};
// Block erase is left out because the rows that share this set list no blocks: erase_unit then
// finds no unit and command 50h starts nothing.
constexpr ParallelTimes kSst39VfMax = {.byte_program_ns = 20 * kUs, .sector_erase_ns = 25 * kMs,
                                       .chip_erase_ns = 100 * kMs};
// The page write is timed from the close of the load window, not from the last load. With the 200
// us window a host sees the part ready 10.2 ms after its last byte in this class, and 5.2 ms after
// it with typical times.
constexpr ParallelTimes kWinbondPageMax = {.chip_erase_ns = 50 * kMs, .page_write_ns = 10 * kMs};

// Notes are prose that the decoder never reads, so a change of behaviour belongs in the row's
// fields, with the note brought into line. The window is inclusive: a load exactly 100 us after
// the previous one still joins the page, while one a nanosecond later finds it closed and is
// dropped.
constexpr const char* kSst29Note =
    "tBLC 100 us, page write 5 ms (10 ms max) and chip erase 20 ms (a maximum, both classes) remembered from "
    "the datasheet, not re-read; bytes of a page not loaded become FFh as on Winbond (SST silent); ID delay "
    "10 us as flashrom waits; both ID entries and both exits (the later SST parts list them as equivalent)";
// Speaks for the max set and the ID delay only; the typical 14 us, 18 ms and 70 ms stand in the
// two rows that share it.
constexpr const char* kSst39VfNote =
    "max: byte 20 us from the sheet, sector 25 ms and chip 100 ms remembered, not re-read; ID delay 150 ns as "
    "flashrom notes";
// Names no page-write figure because the rows sharing it differ: 10 ms for the AT29C512, 20 ms for
// the AT29LV512. Keeping old contents is switched on by unloaded_bytes_kept: after a load of one
// byte the other 127 of the page stay as they were, where finish_busy would otherwise make them
// FFh.
constexpr const char* kAt29Note =
    "page write at the datasheet maximum (no typical given, both classes); tBLC 150 us and chip erase 20 ms "
    "remembered, not re-read; bytes of a page not loaded keep their old contents (Atmel: indeterminate); "
    "ID entry and exit take 10 ms (the AT29C class figure); both ID entries and both exits (not confirmed)";
// The 5 ms is 128 bytes x 39 us = 4.992 ms, rounded. The exit rule is carried by single_f0_exit =
// false: a lone F0h in ID mode is logged and changes nothing, and only F0h as the third cycle ends
// the mode.
constexpr const char* kW29C011ANote =
    "page write 5 ms = the datasheet's 39 us per byte effective (10 ms max); chip erase 50 ms, both classes; "
    "tBLC 200 us taken as the window (tBLCO 300 us not modelled apart); ID delay 10 us after entry and exit; "
    "takes both ID entries, as its later siblings W29EE512 / W29C020C do (its own sheet not re-read); leaves "
    "ID mode only on AA 55 F0, as the W29EE011 sheet lists";
// This part gives the same ID bytes as the W29C011A, DAh and C1h, so the two rows differ in how ID
// mode is entered and in sdp_required. Here AA 55 90 is swallowed whole: no byte is loaded and
// reads go on returning the array.
constexpr const char* kW29EE011Note =
    "page write 5 ms = the datasheet's 39 us per byte effective (10 ms max); chip erase 50 ms, both classes; "
    "tBLC 200 us taken as the window (tBLCO 300 us not modelled apart); ID delay 10 us after entry and exit; "
    "ID entry only by the six-cycle AA 55 80 AA 55 60 and exit only by AA 55 F0, as its sheet lists them "
    "(AA 55 90 is not decoded)";
// With no lockout command, the locked state comes from the ParallelSetup given to the constructor.
// A page write into a locked block still runs its full busy time, but finish_busy leaves the bytes
// as they were and logs a notice.
constexpr const char* kAt29LV010ANote =
    "page write at the datasheet maximum (no typical given, both classes); tBLC 150 us and chip erase 20 ms "
    "remembered, not re-read; bytes of a page not loaded keep their old contents (Atmel: indeterminate); "
    "ID entry and exit take 10 ms (the AT29C class figure); both ID entries and both exits (not confirmed); "
    "two 8 KB boot blocks (00000h, 1E000h) with lock status at 00002h and 1FFF2h, the AT29C010A / W39L010 "
    "pattern; no lockout command (sequence not found)";
// The Am29LV010B has 8 sectors, so 8 x 0.7 s = 5.6 s. The two boot-sector parts have 10, which
// makes 7 s. The max column doubles these sums, to 11.2 s and 14 s, and does not multiply the 15 s
// sector maximum.
constexpr const char* kAmdNote =
    "byte 9 us / 300 us max and sector 0.7 s / 15 s max from the Am29LV040B table; chip erase chosen as "
    "sector count x sector time, max twice that; DQ5/DQ3/DQ2 and queued sector erases not modelled";

// Device codes do not identify a row: the SST29LE512 and SST29VE512 both answer 3Dh, so names have
// to be unique. Designated initializers must follow the order in which the struct declares its
// fields. A page-write row needs a non-zero page_size and byte_load_ns and leaves the erase lists
// empty; a Jedec row has 0 in both. With sdp_required set, plain writes are refused even after the
// SDP-off command, so each page load needs the AA 55 A0 prefix.
constexpr ParallelPartRow kCatalogue[] = {
    // SST page-write EEPROMs, SDP optional
    {.name = "SST29EE512", .manufacturer = 0xBF, .device = 0x5D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note,
     .max = kSst29Max, .id_delay_ns = kSstPageIdDelay, .id_entry = kIdBoth},
    {.name = "SST29LE512", .manufacturer = 0xBF, .device = 0x3D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note,
     .max = kSst29Max, .id_delay_ns = kSstPageIdDelay, .id_entry = kIdBoth},
    {.name = "SST29VE512", .manufacturer = 0xBF, .device = 0x3D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note,
     .max = kSst29Max, .id_delay_ns = kSstPageIdDelay, .id_entry = kIdBoth},
    {.name = "SST29EE010", .manufacturer = 0xBF, .device = 0x07, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note,
     .max = kSst29Max, .id_delay_ns = kSstPageIdDelay, .id_entry = kIdBoth},
    {.name = "SST29LE010", .manufacturer = 0xBF, .device = 0x08, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note,
     .max = kSst29Max, .id_delay_ns = kSstPageIdDelay, .id_entry = kIdBoth},
    {.name = "SST29VE010", .manufacturer = 0xBF, .device = 0x08, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note,
     .max = kSst29Max, .id_delay_ns = kSstPageIdDelay, .id_entry = kIdBoth},

    // SST byte-program flash, 4 KiB sectors
    {.name = "SST39VF512", .manufacturer = 0xBF, .device = 0xD4, .size = 64 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kUniform4K16, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 14 * kUs, .sector_erase_ns = 18 * kMs, .block_erase_ns = 0, .chip_erase_ns = 70 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kSst39VfNote,
     .max = kSst39VfMax, .id_delay_ns = kSst39IdDelay},
    {.name = "SST39VF010", .manufacturer = 0xBF, .device = 0xD5, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kUniform4K32, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 14 * kUs, .sector_erase_ns = 18 * kMs, .block_erase_ns = 0, .chip_erase_ns = 70 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kSst39VfNote,
     .max = kSst39VfMax, .id_delay_ns = kSst39IdDelay},
    {.name = "SST39SF010", .manufacturer = 0xBF, .device = 0xB5, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kUniform4K32, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 20 * kUs, .sector_erase_ns = 7 * kMs, .block_erase_ns = 0, .chip_erase_ns = 15 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "times of the original part (the SST39SF010A takes 14 us, 18 ms, 70 ms); byte 30 us max from the sheet, "
             "sector and chip erase max twice typical (none given); ID delay 150 ns as flashrom notes",
     .max = {.byte_program_ns = 30 * kUs, .sector_erase_ns = 14 * kMs, .chip_erase_ns = 30 * kMs},
     .id_delay_ns = kSst39IdDelay},

    // Winbond
    {.name = "W29C011A", .manufacturer = 0xDA, .device = 0xC1, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = true,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 50 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 200 * kUs, .note = kW29C011ANote,
     .max = kWinbondPageMax, .id_delay_ns = kWinbondIdDelay, .id_entry = kIdBoth, .single_f0_exit = false},
    {.name = "W29EE011", .manufacturer = 0xDA, .device = 0xC1, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 50 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 200 * kUs, .note = kW29EE011Note,
     .max = kWinbondPageMax, .id_delay_ns = kWinbondIdDelay, .id_entry = kIdEntrySixCycle,
     .single_f0_exit = false},
    {.name = "W39L010", .manufacturer = 0xDA, .device = 0x31, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = {}, .blocks = kUniform4K32, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 50 * kUs, .sector_erase_ns = 0, .block_erase_ns = 25 * kMs, .chip_erase_ns = 100 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "times are the W39F010 maxima (both classes); ID delay 10 us as flashrom waits; the 8 KiB boot block "
             "taken at the bottom (a top one at 1E000h is not modelled), lock status at 00002h as on the W49F family; "
             "no lockout command (none found)",
     .max = {.byte_program_ns = 50 * kUs, .block_erase_ns = 25 * kMs, .chip_erase_ns = 100 * kMs},
     .id_delay_ns = kWinbondIdDelay, .boot_blocks = kBoot8KBottom},

    // PMC, AMIC
    {.name = "Pm39LV010", .manufacturer = 0x9D, .device = 0x1C, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kUniform4K32, .blocks = kBlocks64K2, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 11 * kUs, .sector_erase_ns = 40 * kMs, .block_erase_ns = 40 * kMs, .chip_erase_ns = 40 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = "times of the presumed clone P439LV010, max twice those (none given); no ID delay (flashrom: 0)",
     .max = {.byte_program_ns = 22 * kUs, .sector_erase_ns = 80 * kMs, .block_erase_ns = 80 * kMs,
             .chip_erase_ns = 80 * kMs}},
    {.name = "A290011", .manufacturer = 0x37, .device = 0xA1, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kAmdTopBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 7 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "no datasheet found: AMD-style part, top-boot layout, 555/2AA decoding, typical and max times as "
             "Am29LV001BT",
     .max = {.byte_program_ns = 300 * kUs, .sector_erase_ns = 15 * kS, .chip_erase_ns = 14 * kS}},

    // Atmel page-write EEPROMs
    {.name = "AT29C512", .manufacturer = 0x1F, .device = 0x5D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 10 * kMs, .byte_load_ns = 150 * kUs, .note = kAt29Note,
     .max = {.chip_erase_ns = 20 * kMs, .page_write_ns = 10 * kMs}, .id_delay_ns = kAt29IdDelay,
     .id_entry = kIdBoth, .unloaded_bytes_kept = true},
    {.name = "AT29LV512", .manufacturer = 0x1F, .device = 0x3D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = true,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 20 * kMs, .byte_load_ns = 150 * kUs, .note = kAt29Note,
     .max = {.chip_erase_ns = 20 * kMs, .page_write_ns = 20 * kMs}, .id_delay_ns = kAt29IdDelay,
     .id_entry = kIdBoth, .unloaded_bytes_kept = true},
    {.name = "AT29LV010A", .manufacturer = 0x1F, .device = 0x35, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = true,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 20 * kMs, .byte_load_ns = 150 * kUs, .note = kAt29LV010ANote,
     .max = {.chip_erase_ns = 20 * kMs, .page_write_ns = 20 * kMs}, .id_delay_ns = kAt29IdDelay,
     .id_entry = kIdBoth, .unloaded_bytes_kept = true, .boot_blocks = kBoot8KBoth},

    // Atmel byte-program flash
    {.name = "AT49F512", .manufacturer = 0x1F, .device = 0x03, .size = 64 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 30 * kUs, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "byte time of the AT49BV512; chip erase 10 s as in its siblings; max twice those (none given); the 8 KB "
             "boot block taken at the bottom (00000h-01FFFh); lock status at 00002h; lockout command 40h",
     .max = {.byte_program_ns = 60 * kUs, .chip_erase_ns = 20 * kS}, .boot_blocks = kBoot8KBottom,
     .lockout_command = true},
    {.name = "AT49F001", .manufacturer = 0x1F, .device = 0x05, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kAt49BottomBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 10 * kUs, .sector_erase_ns = 10 * kS, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "sector erase taken as the 10 s erase cycle; max twice the typical figures (none given); the boot block "
             "(00000h-03FFFh) is erased only by chip erase; lock status at 00002h; lockout command 40h as on the "
             "AT49F512 / AT49F010",
     .max = {.byte_program_ns = 20 * kUs, .sector_erase_ns = 20 * kS, .chip_erase_ns = 20 * kS},
     .boot_blocks = kBoot16KBottom, .boot_sector_erase = false, .lockout_command = true},
    {.name = "AT49F001T", .manufacturer = 0x1F, .device = 0x04, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kAt49TopBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 10 * kUs, .sector_erase_ns = 10 * kS, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "sector erase taken as the 10 s erase cycle; max twice the typical figures (none given); the boot block "
             "(1C000h-1FFFFh) is erased only by chip erase; lock status at 1C002h, the boot block's 00002h as on "
             "the AT49F002T (sheet text not found); lockout command 40h as on the AT49F512 / AT49F010",
     .max = {.byte_program_ns = 20 * kUs, .sector_erase_ns = 20 * kS, .chip_erase_ns = 20 * kS},
     .boot_blocks = kBoot16KTop, .boot_sector_erase = false, .lockout_command = true},
    {.name = "AT49F010", .manufacturer = 0x1F, .device = 0x17, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 50 * kUs, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0, .note = "chip erase 10 s remembered (a maximum, both classes), not re-read; byte max twice typical (none "
             "given); the 8 KB boot block at the bottom (00000h-01FFFh), lock status at 00002h; lockout command 40h",
     .max = {.byte_program_ns = 100 * kUs, .chip_erase_ns = 10 * kS}, .boot_blocks = kBoot8KBottom,
     .lockout_command = true},

    // AMD
    {.name = "Am29LV010B", .manufacturer = 0x01, .device = 0x6E, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kUniform16K8, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 5600 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kAmdNote,
     .max = {.byte_program_ns = 300 * kUs, .sector_erase_ns = 15 * kS, .chip_erase_ns = 11200 * kMs}},
    {.name = "Am29LV001BT", .manufacturer = 0x01, .device = 0xED, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kAmdTopBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 7 * kS,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kAmdNote,
     .max = {.byte_program_ns = 300 * kUs, .sector_erase_ns = 15 * kS, .chip_erase_ns = 14 * kS}},
    {.name = "Am29LV001BB", .manufacturer = 0x01, .device = 0x6D, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kAmdBottomBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 7 * kS,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kAmdNote,
     .max = {.byte_program_ns = 300 * kUs, .sector_erase_ns = 15 * kS, .chip_erase_ns = 14 * kS}},
};

}  // namespace

// The span views a constant table with static storage, so it and pointers to its rows stay valid
// for the whole run. Rows come in table order, grouped by maker.
std::span<const ParallelPartRow> parallel_catalogue() { return kCatalogue; }

// The match is exact and case-sensitive, and the caller does not own the row it gets.
const ParallelPartRow* find_parallel_part(std::string_view name) {
  // The loop variable has to be a reference: its address is returned, and a copy would be gone by
  // then.
  for (const ParallelPartRow& part : kCatalogue)
    if (name == part.name) return &part;
  // An unknown name gives null, which callers have to check. A near match does not count:
  // SST39SF010A finds nothing, although the SST39SF010 has a row.
  return nullptr;
}

}  // namespace tarnex::sim
