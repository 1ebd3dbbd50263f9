// The serial parts the simulated PC can carry: one row per part, as the
// datasheets give them. Times are typical figures where a datasheet gives
// one, maxima where it gives only that; the max class holds the datasheet
// maxima, twice the typical figure where none is known. A row's note says
// what was chosen.
#include <string_view>

#include "sim/serial_flash.h"

namespace tarnex::sim {
namespace {

// Row times are whole nanoseconds, built by multiplying a figure with one of these three units.
// 1400 * kUs is 1,400,000 ns, or 1.4 ms. The 64-bit type matters at the long end: the 8 * kS chip
// erase maximum of the M25P10 and AT25F1024 is 8,000,000,000 ns, while 32 bits end at
// 4,294,967,295.
constexpr std::uint64_t kUs = kNsPerUs;
// The products are integers, so a fraction is written in the next smaller unit: 1.3 s is 1300 *
// kMs.
constexpr std::uint64_t kMs = kNsPerMs;
// Where a note gives chip erase as sector count x 1 s, the figure is worked out by hand: 128 KiB
// in 32 KiB sectors is 4 sectors, hence 4 * kS. Nothing recomputes it, so it has to change
// together with size or sector_size.
constexpr std::uint64_t kS = kNsPerS;
// Sizes are byte counts in 32 bits: 128 * kKiB is 131072, or 0x20000. The SerialFlash constructor
// rounds a size up to a power of two for its address mask; the sizes in this table are powers of
// two already, so the simulated array is as long as the row says.
constexpr std::uint32_t kKiB = 1024;

using Op = SerialOp;

// Length 0 stands for "no such ID". SerialFlash::reply() tests for it before taking the index
// modulo the length, and answers with the bus pull. A row may therefore leave an ID out even when
// an instruction that asks for it is decoded.
constexpr IdBytes kNoId = {{}, 0};
// The constructor ANDs each possible instruction byte with the row's mask before it searches the
// instruction table. With all bits set, a byte matches just the opcode listed.
constexpr std::uint8_t kAllOpcodeBits = 0xFF;
// The mask applies to the whole table, not just the ID: 0Bh & F7h is 03h, so a fast read is
// decoded as a plain read, with no dummy byte before the data. An opcode with bit 3 set must not
// be listed in a table used with this mask, because no masked byte could equal it.
constexpr std::uint8_t kAt25fOpcodeBits = 0xF7;  // AT25F ignores bit 3: 1Dh reads the ID like 15h

// Instruction sets, one per family.
constexpr SerialInstruction kStOriginal[] = {  // M25P05 / M25P10 before the -A parts, and their clones
    {0x03, Op::Read},        {0x0B, Op::FastRead},   {0x05, Op::ReadStatus}, {0x01, Op::WriteStatus},
    {0x06, Op::WriteEnable}, {0x04, Op::WriteDisable}, {0x02, Op::PageProgram}, {0xD8, Op::SectorErase},
    {0xC7, Op::ChipErase},   {0xAB, Op::Signature}};
// Kept apart from the table above because an opcode missing from a table decodes to nothing: 9Fh
// sent to an M25P05 leaves SO at the bus pull, while an M25P05-A returns its ID. D8h is listed as
// SectorErase, so it uses sector_size (32 KiB in the rows with this table), and those rows can
// leave block_size at 0.
constexpr SerialInstruction kStJedec[] = {  // M25P-A, ICE25P05: the same with RDID
    {0x03, Op::Read},        {0x0B, Op::FastRead},   {0x05, Op::ReadStatus}, {0x01, Op::WriteStatus},
    {0x06, Op::WriteEnable}, {0x04, Op::WriteDisable}, {0x02, Op::PageProgram}, {0xD8, Op::SectorErase},
    {0xC7, Op::ChipErase},   {0xAB, Op::Signature},  {0x9F, Op::JedecId}};
// 52h and D8h map to the same operation and so share one block_size, 64 KiB in the MX25L512 row.
// That is the whole of this part, so either of them clears as much as 60h or C7h. The difference
// is in the frame: a block erase needs exactly three address bytes, a chip erase none.
constexpr SerialInstruction kMx25l[] = {
    {0x03, Op::Read},        {0x0B, Op::FastRead},     {0x05, Op::ReadStatus},  {0x01, Op::WriteStatus},
    {0x06, Op::WriteEnable}, {0x04, Op::WriteDisable}, {0x02, Op::PageProgram}, {0x20, Op::SectorErase},
    {0x52, Op::BlockErase},  {0xD8, Op::BlockErase},   {0x60, Op::ChipErase},   {0xC7, Op::ChipErase},
    {0xAB, Op::Signature},   {0x90, Op::ManufacturerDevice}, {0x9F, Op::JedecId}};
// Here D7h takes sector_size and D8h block_size. At address 0x5432 the first erases 4 KiB from
// 0x5000, the second 32 KiB from 0x0000.
constexpr SerialInstruction kPm25lv[] = {  // the parts without the A suffix: no RDID
    {0x03, Op::Read},        {0x0B, Op::FastRead},     {0x05, Op::ReadStatus},  {0x01, Op::WriteStatus},
    {0x06, Op::WriteEnable}, {0x04, Op::WriteDisable}, {0x02, Op::PageProgram}, {0xD7, Op::SectorErase},
    {0xD8, Op::BlockErase},  {0xC7, Op::ChipErase},    {0xAB, Op::Signature}};
// 15h takes no address, so the ID bytes follow the instruction directly. 52h is the sector erase
// here, although other tables use it for a block: the operation chosen decides which size and time
// of the row apply, not the opcode.
constexpr SerialInstruction kAt25f[] = {
    {0x03, Op::Read},        {0x05, Op::ReadStatus},   {0x01, Op::WriteStatus}, {0x06, Op::WriteEnable},
    {0x04, Op::WriteDisable}, {0x02, Op::PageProgram}, {0x52, Op::SectorErase}, {0x62, Op::ChipErase},
    {0x15, Op::AtmelId}};
// 02h must be ByteProgram in this table: the rows have page_size 0, and the constructor drops
// PageProgram for such parts. AFh carries an address and a data byte in the frame that starts a
// sequence, and just a data byte in those that continue it. 90h and ABh both take three address
// bytes, whose lowest bit chooses whether the manufacturer or the device byte comes first.
constexpr SerialInstruction kSst25[] = {  // the original parts; on SST, ABh is Read-ID like 90h
    {0x03, Op::Read},          {0x05, Op::ReadStatus},   {0x50, Op::EnableWriteStatus},
    {0x01, Op::WriteStatus},   {0x06, Op::WriteEnable},  {0x04, Op::WriteDisable},
    {0x02, Op::ByteProgram},   {0xAF, Op::AutoIncrement}, {0x20, Op::SectorErase},
    {0x52, Op::BlockErase},    {0x60, Op::ChipErase},    {0x90, Op::ManufacturerDevice},
    {0xAB, Op::ManufacturerDevice}};
// The set has no write enable, write disable or status write, so its row must keep
// write_enable_latch false; with the latch on, may_write() would refuse every program and erase.
// 9Fh reads the status here, not a JEDEC ID, and FFh reads the array with no dummy byte. Both
// erases need three address bytes and then D0h.
constexpr SerialInstruction kSst45[] = {
    {0xFF, Op::Read},        {0x90, Op::ManufacturerDevice}, {0xAB, Op::ManufacturerDevice},
    {0x9F, Op::ReadStatus},  {0x10, Op::ByteProgram},        {0x20, Op::SectorErase},
    {0x60, Op::ChipErase}};
// SectorErase stands for the 256-byte page erase 42h and BlockErase for the 32 KiB erase D8h,
// which the row's note calls the sector erase. sector_size and block_size in the row follow the
// operation names, not the note.
constexpr SerialInstruction k25lc1024[] = {
    {0x03, Op::Read},        {0x05, Op::ReadStatus},   {0x01, Op::WriteStatus}, {0x06, Op::WriteEnable},
    {0x04, Op::WriteDisable}, {0x02, Op::PageProgram}, {0x42, Op::SectorErase}, {0xD8, Op::BlockErase},
    {0xC7, Op::ChipErase},   {0xAB, Op::Signature}};

// Both SST25VF rows use this text, so a change has to hold for each of them. Neighbouring literals
// are joined without a space, which is why every piece but the last ends in one.
constexpr const char* kSst25Note =
    "the original part (A-version D8h, C7h, 0Bh not decoded); WRSR only right after EWSR, not after WREN; "
    "02h programs its first data byte and ignores the rest; AAI past the top of the array ends the sequence; "
    "WRSR takes effect at once (volatile register, no time given); "
    "BP map 01 top 1/4, 10 top 1/2, 11 all remembered, not re-read; WP# held high (BPL has no effect); "
    "max: byte 20 us, erases 25 ms and 100 ms remembered, not re-read";

// The typical figures in the rows are 14 us, 18 ms, 18 ms and 70 ms. The status write time is not
// named and keeps its default, as the rows' own status_write_ns is 0 and their notes say the
// register changes at once.
constexpr SerialTimes kSst25Max = {.program_ns = 20 * kUs, .sector_erase_ns = 25 * kMs, .block_erase_ns = 25 * kMs,
                                   .chip_erase_ns = 100 * kMs};

// The fields decide how a part behaves; the note is text and has to be kept in step by hand.
// Designated initialisers must follow the order in which SerialPartRow declares its members. An
// erase whose size is 0 does nothing, so sector_size and block_size must be set wherever the
// instruction table lists that erase. Programming takes program_ns plus program_byte_ns for each
// byte: the AT25F rows use the second alone, so a full page takes 256 x 20 us = 5.12 ms. Names
// must stay unique, because a lookup returns the first match.
constexpr SerialPartRow kCatalogue[] = {
    {.name = "SST25VF512", .size = 64 * kKiB, .page_size = 0, .manufacturer = 0xBF, .device = 0x48,
     .atmel_id = kNoId, .signature = kNoId, .jedec_id = kNoId, .instructions = kSst25, .opcode_mask = kAllOpcodeBits,
     .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = true, .ready_bit = false,
     .erase_confirm = false, .protection_bits = true, .powers_up_protected = true, .sector_size = 4 * kKiB,
     .block_size = 32 * kKiB, .program_ns = 14 * kUs, .program_byte_ns = 0, .sector_erase_ns = 18 * kMs,
     .block_erase_ns = 18 * kMs, .chip_erase_ns = 70 * kMs, .status_write_ns = 0,
     .note = kSst25Note,
     .max = kSst25Max},
    {.name = "SST25VF010", .size = 128 * kKiB, .page_size = 0, .manufacturer = 0xBF, .device = 0x49,
     .atmel_id = kNoId, .signature = kNoId, .jedec_id = kNoId, .instructions = kSst25, .opcode_mask = kAllOpcodeBits,
     .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = true, .ready_bit = false,
     .erase_confirm = false, .protection_bits = true, .powers_up_protected = true, .sector_size = 4 * kKiB,
     .block_size = 32 * kKiB, .program_ns = 14 * kUs, .program_byte_ns = 0, .sector_erase_ns = 18 * kMs,
     .block_erase_ns = 18 * kMs, .chip_erase_ns = 70 * kMs, .status_write_ns = 0,
     .note = kSst25Note,
     .max = kSst25Max},
    {.name = "SST45LF010", .size = 128 * kKiB, .page_size = 0, .manufacturer = 0xBF, .device = 0x42,
     .atmel_id = kNoId, .signature = kNoId, .jedec_id = kNoId, .instructions = kSst45, .opcode_mask = kAllOpcodeBits,
     .eeprom = false, .write_enable_latch = false, .status_needs_ewsr = false, .ready_bit = true,
     .erase_confirm = true, .protection_bits = false, .powers_up_protected = false, .sector_size = 4 * kKiB,
     .block_size = 0, .program_ns = 14 * kUs, .program_byte_ns = 0, .sector_erase_ns = 18 * kMs,
     .block_erase_ns = 0, .chip_erase_ns = 70 * kMs, .status_write_ns = 0,
     .note = "PROTOCOL UNVERIFIED: the opcode table was not found, so this model follows the commands the drivers "
             "send, not a datasheet, and a rehearsal on it proves nothing about a real part. "
             "Read FFh and REMS BF 42 are known; ABh answers like 90h as on SST25VF; "
             "byte program 10h (address, data, later bytes ignored), erase 20h (4 KiB) / 60h with address and a "
             "D0h confirm, and 9Fh as a streaming software status whose bit 0 reads 1 when ready are taken from "
             "the commands the drivers send; no write-enable latch or BP bits, protected = WP# low (whole array)"
             "; max twice typical (none given)",
     .max = {.program_ns = 28 * kUs, .sector_erase_ns = 36 * kMs, .chip_erase_ns = 140 * kMs}},
    {.name = "MX25L512", .size = 64 * kKiB, .page_size = 256, .manufacturer = 0xC2, .device = 0x05,
     .atmel_id = kNoId, .signature = {{0x05}, 1}, .jedec_id = {{0xC2, 0x20, 0x10}, 3}, .instructions = kMx25l,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 4 * kKiB, .block_size = 64 * kKiB, .program_ns = 1400 * kUs, .program_byte_ns = 0,
     .sector_erase_ns = 60 * kMs, .block_erase_ns = 1 * kS, .chip_erase_ns = 1 * kS, .status_write_ns = 5 * kMs,
     .note = "fast read 0Bh and times from the KH25L8005 family; chip erase = the 64 KiB block time (1 s); WRSR 5 ms (the M25P-A tW "
             "typical, taken for the class); BP1/BP0 protect the top 1/4, 1/2 or all (the AT25F1024 map, taken for "
             "the class); JEDEC bytes repeat (chosen)"
             "; max: page 5 ms, sector 120 ms, block and chip 2 s from the family, WRSR twice typical",
     .max = {.program_ns = 5 * kMs, .sector_erase_ns = 120 * kMs, .block_erase_ns = 2 * kS, .chip_erase_ns = 2 * kS,
             .status_write_ns = 10 * kMs}},
    {.name = "Pm25LV512", .size = 64 * kKiB, .page_size = 256, .manufacturer = 0x9D, .device = 0x7B,
     .atmel_id = kNoId, .signature = {{0x9D, 0x7B, 0x7F}, 3}, .jedec_id = kNoId, .instructions = kPm25lv,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 4 * kKiB, .block_size = 32 * kKiB, .program_ns = 2 * kMs, .program_byte_ns = 0,
     .sector_erase_ns = 40 * kMs, .block_erase_ns = 40 * kMs, .chip_erase_ns = 40 * kMs, .status_write_ns = 5 * kMs,
     .note = "the part without the A suffix (no 9Fh); fast read 0Bh from the family; REMS not documented, not decoded; the RES bytes 9D 7B 7F "
             "repeat (chosen); times from the Pm25LV080B/016B family; WRSR 5 ms (the M25P-A tW typical, taken for "
             "the class); BP1/BP0 protect the top 1/4, 1/2 or all (the AT25F1024 map, taken for the class)"
             "; max twice typical (none given)",
     .max = {.program_ns = 4 * kMs, .sector_erase_ns = 80 * kMs, .block_erase_ns = 80 * kMs, .chip_erase_ns = 80 * kMs,
             .status_write_ns = 10 * kMs}},
    {.name = "Pm25LV010", .size = 128 * kKiB, .page_size = 256, .manufacturer = 0x9D, .device = 0x7C,
     .atmel_id = kNoId, .signature = {{0x9D, 0x7C, 0x7F}, 3}, .jedec_id = kNoId, .instructions = kPm25lv,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 4 * kKiB, .block_size = 32 * kKiB, .program_ns = 2 * kMs, .program_byte_ns = 0,
     .sector_erase_ns = 40 * kMs, .block_erase_ns = 40 * kMs, .chip_erase_ns = 40 * kMs, .status_write_ns = 5 * kMs,
     .note = "the part without the A suffix (no 9Fh); fast read 0Bh from the family; REMS not documented, not decoded; the RES bytes 9D 7C 7F "
             "repeat (chosen); times from the Pm25LV080B/016B family; WRSR 5 ms (the M25P-A tW typical, taken for "
             "the class); BP1/BP0 protect the top 1/4, 1/2 or all (the AT25F1024 map, taken for the class)"
             "; max twice typical (none given)",
     .max = {.program_ns = 4 * kMs, .sector_erase_ns = 80 * kMs, .block_erase_ns = 80 * kMs, .chip_erase_ns = 80 * kMs,
             .status_write_ns = 10 * kMs}},
    {.name = "ICE25P05", .size = 64 * kKiB, .page_size = 128, .manufacturer = 0x5E, .device = 0x01,
     .atmel_id = kNoId, .signature = {{0x01}, 1}, .jedec_id = {{0x7F, 0x7F, 0x5E, 0x01}, 4}, .instructions = kStJedec,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 32 * kKiB, .block_size = 0, .program_ns = 3 * kMs, .program_byte_ns = 0,
     .sector_erase_ns = 1 * kS, .block_erase_ns = 0, .chip_erase_ns = 2 * kS, .status_write_ns = 5 * kMs,
     .note = "IDs not found: ST-style RES with signature 01h (flashrom's device code, marked 'maybe') and 9Fh "
             "7F 7F 5E 01 from flashrom's manufacturer code; no REMS; ST opcodes and status register presumed; "
             "WRSR 5 ms (the M25P-A tW typical, taken for the class); BP1/BP0 protect the top 1/4, 1/2 or all "
             "(the AT25F1024 map, taken for the class)"
             "; max twice typical (none given)",
     .max = {.program_ns = 6 * kMs, .sector_erase_ns = 2 * kS, .chip_erase_ns = 4 * kS, .status_write_ns = 10 * kMs}},
    {.name = "M25P05", .size = 64 * kKiB, .page_size = 128, .manufacturer = 0x20, .device = 0x05,
     .atmel_id = kNoId, .signature = {{0x05}, 1}, .jedec_id = kNoId, .instructions = kStOriginal,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 32 * kKiB, .block_size = 0, .program_ns = 3 * kMs, .program_byte_ns = 0,
     .sector_erase_ns = 1 * kS, .block_erase_ns = 0, .chip_erase_ns = 2 * kS, .status_write_ns = 5 * kMs,
     .note = "times not found: the ICE25P05 clone's figures presumed (3 ms page, 1 s sector, 2 s bulk); RES 05h as "
             "flashrom assumes; WRSR 5 ms (the M25P-A tW typical, taken for the class); BP1/BP0 protect the top "
             "1/4, 1/2 or all (the AT25F1024 map, taken for the class)"
             "; max twice typical (none given)",
     .max = {.program_ns = 6 * kMs, .sector_erase_ns = 2 * kS, .chip_erase_ns = 4 * kS, .status_write_ns = 10 * kMs}},
    {.name = "M25P05-A", .size = 64 * kKiB, .page_size = 256, .manufacturer = 0x20, .device = 0x05,
     .atmel_id = kNoId, .signature = {{0x05}, 1}, .jedec_id = {{0x20, 0x20, 0x10}, 3}, .instructions = kStJedec,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 32 * kKiB, .block_size = 0, .program_ns = 1400 * kUs, .program_byte_ns = 0,
     .sector_erase_ns = 650 * kMs, .block_erase_ns = 0, .chip_erase_ns = 850 * kMs, .status_write_ns = 5 * kMs,
     .note = "sector and bulk erase from the Rev 11 datasheet; WRSR 5 ms remembered, not re-read; JEDEC bytes "
             "repeat (chosen); BP1/BP0 protect the top 1/4, 1/2 or all (the AT25F1024 map, taken for the class)"
             "; max: page 5 ms remembered, not re-read; erases and WRSR twice typical",
     .max = {.program_ns = 5 * kMs, .sector_erase_ns = 1300 * kMs, .chip_erase_ns = 1700 * kMs,
             .status_write_ns = 10 * kMs}},
    {.name = "M25P10", .size = 128 * kKiB, .page_size = 128, .manufacturer = 0x20, .device = 0x10,
     .atmel_id = kNoId, .signature = {{0x10}, 1}, .jedec_id = kNoId, .instructions = kStOriginal,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 32 * kKiB, .block_size = 0, .program_ns = 3 * kMs, .program_byte_ns = 0,
     .sector_erase_ns = 1 * kS, .block_erase_ns = 0, .chip_erase_ns = 4 * kS, .status_write_ns = 5 * kMs,
     .note = "times not found: the ICE25P05 clone's page and sector figures presumed (3 ms, 1 s), bulk erase = "
             "sector count x 1 s; WRSR 5 ms (the M25P-A tW typical, taken for the class); BP1/BP0 protect the top "
             "1/4, 1/2 or all (the AT25F1024 map, taken for the class)"
             "; max twice typical (none given)",
     .max = {.program_ns = 6 * kMs, .sector_erase_ns = 2 * kS, .chip_erase_ns = 8 * kS, .status_write_ns = 10 * kMs}},
    {.name = "M25P10-A", .size = 128 * kKiB, .page_size = 256, .manufacturer = 0x20, .device = 0x10,
     .atmel_id = kNoId, .signature = {{0x10}, 1}, .jedec_id = {{0x20, 0x20, 0x11}, 3}, .instructions = kStJedec,
     .opcode_mask = kAllOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 32 * kKiB, .block_size = 0, .program_ns = 1400 * kUs, .program_byte_ns = 0,
     .sector_erase_ns = 650 * kMs, .block_erase_ns = 0, .chip_erase_ns = 1700 * kMs, .status_write_ns = 5 * kMs,
     .note = "times from the latest datasheet revision; WRSR 5 ms remembered, not re-read; JEDEC bytes repeat "
             "(chosen); BP1/BP0 protect the top 1/4, 1/2 or all (the AT25F1024 map, taken for the class)"
             "; max: page 5 ms as the M25P05-A; erases and WRSR twice typical",
     .max = {.program_ns = 5 * kMs, .sector_erase_ns = 1300 * kMs, .chip_erase_ns = 3400 * kMs,
             .status_write_ns = 10 * kMs}},
    {.name = "AT25F512", .size = 64 * kKiB, .page_size = 256, .manufacturer = 0x1F, .device = 0x60,
     .atmel_id = {{0x1F, 0x60}, 2}, .signature = kNoId, .jedec_id = kNoId, .instructions = kAt25f,
     .opcode_mask = kAt25fOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 32 * kKiB, .block_size = 0, .program_ns = 0, .program_byte_ns = 20 * kUs,
     .sector_erase_ns = 1 * kS, .block_erase_ns = 0, .chip_erase_ns = 2 * kS, .status_write_ns = 5 * kMs,
     .note = "device code 60h as flashrom found on real parts (a relabelled AT25F1024; the AT25F512A would say 65h); "
             "times from the AT25F1024A; chip erase (62h) = sector count x 1 s; WRSR 5 ms (the M25P-A tW typical, "
             "taken for the class); BP map of the AT25F1024; the ID bytes repeat (chosen)"
             "; max twice typical (none given)",
     .max = {.program_byte_ns = 40 * kUs, .sector_erase_ns = 2 * kS, .chip_erase_ns = 4 * kS, .status_write_ns = 10 * kMs}},
    {.name = "AT25F1024", .size = 128 * kKiB, .page_size = 256, .manufacturer = 0x1F, .device = 0x60,
     .atmel_id = {{0x1F, 0x60}, 2}, .signature = kNoId, .jedec_id = kNoId, .instructions = kAt25f,
     .opcode_mask = kAt25fOpcodeBits, .eeprom = false, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 32 * kKiB, .block_size = 0, .program_ns = 0, .program_byte_ns = 20 * kUs,
     .sector_erase_ns = 1 * kS, .block_erase_ns = 0, .chip_erase_ns = 4 * kS, .status_write_ns = 5 * kMs,
     .note = "times from the AT25F1024A; chip erase (62h) = sector count x 1 s; WRSR 5 ms (the M25P-A tW typical, "
             "taken for the class); the ID bytes repeat (chosen)"
             "; max twice typical (none given)",
     .max = {.program_byte_ns = 40 * kUs, .sector_erase_ns = 2 * kS, .chip_erase_ns = 8 * kS, .status_write_ns = 10 * kMs}},
    // The EEPROM-like part: 256-byte page writes with no erase, the part the
    // engine's own status byte (busy bit 7, write enable bit 4) serves.
    {.name = "25LC1024", .size = 128 * kKiB, .page_size = 256, .manufacturer = 0x29, .device = 0x29,
     .atmel_id = kNoId, .signature = {{0x29}, 1}, .jedec_id = kNoId, .instructions = k25lc1024,
     .opcode_mask = kAllOpcodeBits, .eeprom = true, .write_enable_latch = true, .status_needs_ewsr = false,
     .ready_bit = false, .erase_confirm = false, .protection_bits = true, .powers_up_protected = false,
     .sector_size = 256, .block_size = 32 * kKiB, .program_ns = 6 * kMs, .program_byte_ns = 0,
     .sector_erase_ns = 6 * kMs, .block_erase_ns = 10 * kMs, .chip_erase_ns = 10 * kMs, .status_write_ns = 6 * kMs,
     .note = "Microchip 25LC1024 from memory of its datasheet, not re-read: write cycle 6 ms maximum (no typical "
             "given) for page writes and WRSR, page erase 42h 6 ms, sector erase D8h and chip erase C7h 10 ms, "
             "signature 29h (repeating, chosen); deep power-down B9h not modelled; a write stores the bytes sent "
             "and leaves the rest of the page as it was; all times are maxima (both classes)",
     .max = {.program_ns = 6 * kMs, .sector_erase_ns = 6 * kMs, .block_erase_ns = 10 * kMs, .chip_erase_ns = 10 * kMs,
             .status_write_ns = 6 * kMs}},
};

}  // namespace

// The span takes its length from the array, so a new row shows up without a count to update. It
// points at static storage: nothing is copied, and it stays valid while the program runs.
std::span<const SerialPartRow> serial_catalogue() { return kCatalogue; }

// Names are compared whole and with case: "M25P05" does not find the "M25P05-A" row, and "m25p05"
// finds none. The pointer leads into the constant table and is not the caller's to free. To change
// a part's answers with set_answer(), which needs a writable row, copy the row first.
const SerialPartRow* find_serial_part(std::string_view name) {
  // The loop variable has to be a reference, because its address is returned; a copy would be gone
  // when the function ends.
  for (const SerialPartRow& p : kCatalogue)
    if (name == p.name) return &p;
  // An unknown name is an ordinary outcome here, so a caller has to test for null before using the
  // row.
  return nullptr;
}

}  // namespace tarnex::sim
