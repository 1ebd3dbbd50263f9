// The parallel parts the simulated PC can carry: one row per part, as the
// datasheets give them. Times are typical figures where a datasheet gives
// one, maxima where it gives only that; a row's note says what was chosen.
#include <string_view>

#include "sim/parallel_flash.h"

namespace tarnex::sim {
namespace {

// Times are held as 64-bit nanoseconds. The width matters: 10 * kS is ten thousand million, past
// what 32 bits can hold, and the 64-bit constant widens the plain int factor in each product.
constexpr std::uint64_t kUs = kNsPerUs;
constexpr std::uint64_t kMs = kNsPerMs;
constexpr std::uint64_t kS = kNsPerS;

// Address bits above A14 drop out of a command match: 0xD555 & 0x7FFF is still 0x5555.
constexpr std::uint32_t kSstMask = 0x7FFF;  // A14-A0 decoded: 5555h / 2AAAh
// The decoder names its command addresses 5555h and 2AAAh for both families. Under this mask
// 0x5555 becomes 0x555 and 0x2AAA becomes 0x2AA, so the long and the short form of the unlock look
// alike to these parts.
constexpr std::uint32_t kAmdMask = 0x07FF;  // A10-A0 decoded: 555h / 2AAh
// Page size in bytes. It sizes the load buffer and is the divisor that finds the page start, so a
// PageEeprom row must not leave it at 0. A first load at 0x12C5 has remainder 0x45 and opens page
// 0x1280. Jedec rows can hold 0 because their plain writes return before any page arithmetic.
constexpr std::uint32_t kPage = 128;

// Erase units, bottom to top.
constexpr EraseRegion kUniform4K16[] = {{4096, 16}};
// 32 x 4096 covers a 128 KiB part exactly. Most users list it under sectors (command 30h), but the
// W39L010 lists it under blocks, so there the same 4 KiB units answer to 50h instead.
constexpr EraseRegion kUniform4K32[] = {{4096, 32}};
// Eight equal units. With 700 ms each they give the 5600 ms chip erase of the row that uses them.
constexpr EraseRegion kUniform16K8[] = {{16384, 8}};
// A second, coarser division of the same 128 KiB: the Pm39LV010 carries it as blocks beside its 4
// KiB sectors, and the command byte picks which list is searched.
constexpr EraseRegion kBlocks64K2[] = {{65536, 2}};
// Order is significant, because erase_unit adds up the region sizes from address 0 to find where
// each begins. Here the 4 KiB pair starts at 7 x 16384 = 0x1C000 and the 8 KiB unit at 0x1E000. An
// erase at 0x1D234 is 0x1234 into the pair, so it takes the second unit, 0x1D000 to 0x1DFFF.
constexpr EraseRegion kAmdTopBoot[] = {{16384, 7}, {4096, 2}, {8192, 1}};
// The mirror image, with the small units at the bottom. The 16 KiB region starts at 0x4000, and
// units are counted from there: address 0x9000 is 0x5000 into it, which selects the unit at
// 0x8000.
constexpr EraseRegion kAmdBottomBoot[] = {{8192, 1}, {4096, 2}, {16384, 7}};
// Five units starting at 0, 0x4000, 0x6000, 0x8000 and 0x10000. The sizes must add up to the part
// size (128 KiB here), since an address beyond the last region finds no unit and its erase command
// is rejected.
constexpr EraseRegion kAt49BottomBoot[] = {{16384, 1}, {8192, 2}, {32768, 1}, {65536, 1}};
// The same five sizes reversed, so the units start at 0, 0x10000, 0x18000, 0x1A000 and 0x1C000.
constexpr EraseRegion kAt49TopBoot[] = {{65536, 1}, {32768, 1}, {8192, 2}, {16384, 1}};

// The FFh rule shows up when a page write finishes: loading a single byte rewrites all 128 bytes
// of its page, and the other 127 come out erased. Software that wants to keep them has to load the
// whole page.
constexpr const char* kSst29Note =
    "tBLC 100 us, page write 5 ms and chip erase 20 ms remembered from the datasheet, not re-read; "
    "bytes of a page not loaded become FFh as on Winbond (SST silent)";
// The 5 ms comes from 128 bytes x 39 us = 4992 us, rounded. The window test is a strict "greater
// than", so a load exactly 200 us after the previous one still joins the page.
constexpr const char* kWinbondPageNote =
    "page write 5 ms = the datasheet's 39 us per byte effective (10 ms max); tBLC 200 us taken as the "
    "window (tBLCO 300 us not modelled apart)";
// Shared by rows with different page-write times (10 ms and 20 ms), so the figure itself stands in
// the row. The missing ID-entry wait means that reads return the ID bytes right after the third
// command cycle.
constexpr const char* kAt29Note =
    "page write at the datasheet maximum (no typical given); tBLC 150 us and chip erase 20 ms remembered, "
    "not re-read; bytes of a page not loaded become FFh (Atmel: indeterminate); ID-entry wait not modelled";
// Worked out: 8 sectors x 0.7 s = 5.6 s for the uniform part, and 10 x 0.7 s = 7 s for the
// boot-block parts. An erase starts as soon as its sixth cycle arrives, so a further sector
// command sent meanwhile is ignored as a write to a busy part.
constexpr const char* kAmdNote =
    "byte 9 us and sector 0.7 s from the Am29LV040B table; chip erase chosen as sector count x sector time; "
    "DQ5/DQ3/DQ2 and queued sector erases not modelled";

// The kind decides which fields count. Jedec rows use the byte-program and erase-unit times and
// leave the page fields 0; PageEeprom rows do the reverse, and their byte_load_ns is also the
// longest gap allowed between command cycles. An empty sectors or blocks list makes that erase
// command unrecognised, so its time stays 0. With sdp_required, plain writes are refused even
// after the disable command. ID bytes are not unique (W29C011A and W29EE011 share theirs), so rows
// are told apart by name and names must stay distinct. Designated initialisers have to follow the
// member order of ParallelPartRow.
constexpr ParallelPartRow kCatalogue[] = {
    // SST page-write EEPROMs, SDP optional
    {.name = "SST29EE512", .manufacturer = 0xBF, .device = 0x5D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note},
    {.name = "SST29LE512", .manufacturer = 0xBF, .device = 0x3D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note},
    {.name = "SST29VE512", .manufacturer = 0xBF, .device = 0x3D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note},
    {.name = "SST29EE010", .manufacturer = 0xBF, .device = 0x07, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note},
    {.name = "SST29LE010", .manufacturer = 0xBF, .device = 0x08, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note},
    {.name = "SST29VE010", .manufacturer = 0xBF, .device = 0x08, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 100 * kUs, .note = kSst29Note},

    // SST byte-program flash, 4 KiB sectors
    {.name = "SST39VF512", .manufacturer = 0xBF, .device = 0xD4, .size = 64 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kUniform4K16, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 14 * kUs, .sector_erase_ns = 18 * kMs, .block_erase_ns = 0, .chip_erase_ns = 70 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = ""},
    {.name = "SST39VF010", .manufacturer = 0xBF, .device = 0xD5, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kUniform4K32, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 14 * kUs, .sector_erase_ns = 18 * kMs, .block_erase_ns = 0, .chip_erase_ns = 70 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = ""},
    {.name = "SST39SF010", .manufacturer = 0xBF, .device = 0xB5, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kUniform4K32, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 20 * kUs, .sector_erase_ns = 7 * kMs, .block_erase_ns = 0, .chip_erase_ns = 15 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "times of the original part; the SST39SF010A takes 14 us, 18 ms, 70 ms"},

    // Winbond
    {.name = "W29C011A", .manufacturer = 0xDA, .device = 0xC1, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = true,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 50 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 200 * kUs, .note = kWinbondPageNote},
    {.name = "W29EE011", .manufacturer = 0xDA, .device = 0xC1, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 50 * kMs,
     .page_write_ns = 5 * kMs, .byte_load_ns = 200 * kUs, .note = kWinbondPageNote},
    {.name = "W39L010", .manufacturer = 0xDA, .device = 0x31, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = {}, .blocks = kUniform4K32, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 50 * kUs, .sector_erase_ns = 0, .block_erase_ns = 25 * kMs, .chip_erase_ns = 100 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "times are the W39F010 maxima; the 8 KiB boot-block lockout is not modelled"},

    // PMC, AMIC
    {.name = "Pm39LV010", .manufacturer = 0x9D, .device = 0x1C, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kUniform4K32, .blocks = kBlocks64K2, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 11 * kUs, .sector_erase_ns = 40 * kMs, .block_erase_ns = 40 * kMs, .chip_erase_ns = 40 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = "times of the presumed clone P439LV010"},
    {.name = "A290011", .manufacturer = 0x37, .device = 0xA1, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kAmdTopBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 7 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "no datasheet found: AMD-style part, top-boot layout, 555/2AA decoding and times as Am29LV001BT"},

    // Atmel page-write EEPROMs
    {.name = "AT29C512", .manufacturer = 0x1F, .device = 0x5D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = false,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 10 * kMs, .byte_load_ns = 150 * kUs, .note = kAt29Note},
    {.name = "AT29LV512", .manufacturer = 0x1F, .device = 0x3D, .size = 64 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = true,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 20 * kMs, .byte_load_ns = 150 * kUs, .note = kAt29Note},
    {.name = "AT29LV010A", .manufacturer = 0x1F, .device = 0x35, .size = 128 * 1024, .kind = ParallelKind::PageEeprom,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = kPage, .sdp_required = true,
     .byte_program_ns = 0, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 20 * kMs,
     .page_write_ns = 20 * kMs, .byte_load_ns = 150 * kUs, .note = kAt29Note},

    // Atmel byte-program flash
    {.name = "AT49F512", .manufacturer = 0x1F, .device = 0x03, .size = 64 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 30 * kUs, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "byte time of the AT49BV512; chip erase 10 s as in its siblings; boot-block lockout not modelled"},
    {.name = "AT49F001", .manufacturer = 0x1F, .device = 0x05, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kAt49BottomBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 10 * kUs, .sector_erase_ns = 10 * kS, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "sector erase taken as the 10 s erase cycle; boot block erases like a sector (lockout not modelled)"},
    {.name = "AT49F001T", .manufacturer = 0x1F, .device = 0x04, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = kAt49TopBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 10 * kUs, .sector_erase_ns = 10 * kS, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0,
     .note = "sector erase taken as the 10 s erase cycle; boot block erases like a sector (lockout not modelled)"},
    {.name = "AT49F010", .manufacturer = 0x1F, .device = 0x17, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kSstMask, .sectors = {}, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 50 * kUs, .sector_erase_ns = 0, .block_erase_ns = 0, .chip_erase_ns = 10 * kS,
     .page_write_ns = 0, .byte_load_ns = 0, .note = "chip erase 10 s remembered, not re-read; boot-block lockout not modelled"},

    // AMD
    {.name = "Am29LV010B", .manufacturer = 0x01, .device = 0x6E, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kUniform16K8, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 5600 * kMs,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kAmdNote},
    {.name = "Am29LV001BT", .manufacturer = 0x01, .device = 0xED, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kAmdTopBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 7 * kS,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kAmdNote},
    {.name = "Am29LV001BB", .manufacturer = 0x01, .device = 0x6D, .size = 128 * 1024, .kind = ParallelKind::Jedec,
     .command_mask = kAmdMask, .sectors = kAmdBottomBoot, .blocks = {}, .page_size = 0, .sdp_required = false,
     .byte_program_ns = 9 * kUs, .sector_erase_ns = 700 * kMs, .block_erase_ns = 0, .chip_erase_ns = 7 * kS,
     .page_write_ns = 0, .byte_load_ns = 0, .note = kAmdNote},
};

}  // namespace

// The span views the table in place, in row order. The array has static storage, so the span and
// pointers to its rows stay valid for the whole run.
std::span<const ParallelPartRow> parallel_catalogue() { return kCatalogue; }

// The match is on the exact, case-sensitive text, with no prefix or suffix handling: "W29C011"
// does not find "W29C011A". The pointer returned refers to the table row itself and must not be
// freed.
const ParallelPartRow* find_parallel_part(std::string_view name) {
  // Iterating by reference is essential: with a copy, &part would point at a loop variable that is
  // gone after the return. If two rows had the same name, the earlier one would win.
  for (const ParallelPartRow& part : kCatalogue)
    if (name == part.name) return &part;
  // An unknown or empty name ends here, so callers must test for null before using the row.
  return nullptr;
}

}  // namespace tarnex::sim
