// The parallel flash models against the datasheet behaviour, and the
// catalogue against the facts sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/parallel_flash.h"

namespace tarnex::sim {
namespace {

// Drives simulated flash parts with bus writes and a virtual clock, then compares IDs, status
// bits, array contents and the operation log with expected values. Most tests go through Bench,
// which builds one part and its clock and turns the command sequences into bus cycles. The flash
// reads time from that shared clock, so a test decides when an operation ends by advancing or
// setting it. A typical test sends a sequence, notes the time, reads status just before the
// deadline and data at it, then checks the counters. A second table of facts, kept here by hand,
// is held against the catalogue.
constexpr std::uint64_t kBusCycleNs = 500;  // what one ROM-window access costs on the machine

// A part in a socket, with its own clock; every bus cycle takes time.
struct Bench {
  // The part name must be in the catalogue, because the looked-up row is dereferenced at once. The
  // default fill 0xFF is the erased state; tests use 0x00 where an erase has to show.
  explicit Bench(const char* part, std::uint8_t fill = 0xFF, bool data_protected = false, FlashFaults faults = {})
      : row(find_parallel_part(part)),
        flash(*row, clock, std::vector<std::uint8_t>(row->size, fill), data_protected, std::move(faults)) {}

  // Time moves before the access, so the flash sees the read at the end of the cycle. Tests that
  // check an exact deadline call flash.read directly, which leaves the clock where it was set.
  std::uint8_t rd(std::uint32_t a) {
    clock.advance(kBusCycleNs);
    return flash.read(a);
  }
  // After wr returns, clock.now_ns is the moment the flash took the write. Tests save it as the
  // start of a program or erase.
  void wr(std::uint32_t a, std::uint8_t v) {
    clock.advance(kBusCycleNs);
    flash.write(a, v);
  }
  // The defaults suit parts that decode A14 to A0. Other addresses can be passed to try a part's
  // own command decoding.
  void unlock(std::uint32_t a1 = 0x5555, std::uint32_t a2 = 0x2AAA) {
    wr(a1, 0xAA);
    wr(a2, 0x55);
  }
  // The command byte goes to the first unlock address, so a command is three bus cycles, or 1500
  // ns.
  void command(std::uint8_t c) {
    unlock();
    wr(0x5555, c);
  }
  // The first five cycles are AA, 55, 80, AA, 55; the sixth picks the action. 10h at 5555h erases
  // the chip, 30h and 50h erase the sector or block holding the address, and 20h at 5555h turns
  // data protection off.
  void six_cycle(std::uint32_t a, std::uint8_t c) {
    command(0x80);
    unlock();
    wr(a, c);
  }
  // On a JEDEC part the fourth cycle starts the byte program. On a page part the same four cycles
  // open a protected page load, which begins its write cycle after the window closes, so the wait
  // afterwards must be longer.
  void program(std::uint32_t a, std::uint8_t v) {
    command(0xA0);
    wr(a, v);
  }
  void wait(std::uint64_t ns) { clock.advance(ns); }
  // Matches a fragment of any event, so a test need not repeat the whole message.
  bool logged(const std::string& text) const {
    const auto& events = flash.log().events;
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }
  int count_logged(const std::string& text) const {
    const auto& events = flash.log().events;
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.find(text) != std::string::npos; }));
  }

  // Members are initialised in declaration order: flash needs both the clock and the row, so it
  // has to stay last.
  VirtualClock clock;
  const ParallelPartRow* row;
  ParallelFlash flash;
};

// The i >> 8 term shifts each 256-byte stretch by one, so address 0 holds 3 and address 256 holds
// 4. Without it the data would repeat every 256 bytes and a wrong high address could go unnoticed.
std::vector<std::uint8_t> pattern(std::uint32_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::uint32_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) + 3);
  return data;
}

// ---------------------------------------------------------------------------
// Catalogue, written from the facts sheet (IDs, sizes, erase units).

struct Fact {
  const char* name;
  std::uint8_t manufacturer, device;
  std::uint32_t kib;
  ParallelKind kind;
  std::uint32_t command_mask;
  // Order matters, because the regions are compared as a sequence. For A290011, 7 x 16384 + 2 x
  // 4096 + 1 x 8192 gives 131072 bytes. An empty list means the part takes no such command.
  std::vector<EraseRegion> sectors;  // 30h units, bottom to top
  std::vector<EraseRegion> blocks;   // 50h units
  // True for parts that refuse a plain write even when built with protection off.
  bool sdp_required;
};

constexpr auto kJ = ParallelKind::Jedec;
constexpr auto kP = ParallelKind::PageEeprom;

const std::vector<Fact>& facts() {
  static const std::vector<Fact> table = {
      {"SST29EE512", 0xBF, 0x5D, 64, kP, 0x7FFF, {}, {}, false},
      {"SST29LE512", 0xBF, 0x3D, 64, kP, 0x7FFF, {}, {}, false},
      {"SST29VE512", 0xBF, 0x3D, 64, kP, 0x7FFF, {}, {}, false},
      {"SST29EE010", 0xBF, 0x07, 128, kP, 0x7FFF, {}, {}, false},
      {"SST29LE010", 0xBF, 0x08, 128, kP, 0x7FFF, {}, {}, false},
      {"SST29VE010", 0xBF, 0x08, 128, kP, 0x7FFF, {}, {}, false},
      {"SST39VF512", 0xBF, 0xD4, 64, kJ, 0x7FFF, {{4096, 16}}, {}, false},
      {"SST39VF010", 0xBF, 0xD5, 128, kJ, 0x7FFF, {{4096, 32}}, {}, false},
      {"SST39SF010", 0xBF, 0xB5, 128, kJ, 0x7FFF, {{4096, 32}}, {}, false},
      {"W29C011A", 0xDA, 0xC1, 128, kP, 0x7FFF, {}, {}, true},
      {"W29EE011", 0xDA, 0xC1, 128, kP, 0x7FFF, {}, {}, false},
      {"W39L010", 0xDA, 0x31, 128, kJ, 0x7FFF, {}, {{4096, 32}}, false},
      {"Pm39LV010", 0x9D, 0x1C, 128, kJ, 0x7FF, {{4096, 32}}, {{65536, 2}}, false},
      {"A290011", 0x37, 0xA1, 128, kJ, 0x7FF, {{16384, 7}, {4096, 2}, {8192, 1}}, {}, false},
      {"AT29C512", 0x1F, 0x5D, 64, kP, 0x7FFF, {}, {}, false},
      {"AT29LV512", 0x1F, 0x3D, 64, kP, 0x7FFF, {}, {}, true},
      {"AT29LV010A", 0x1F, 0x35, 128, kP, 0x7FFF, {}, {}, true},
      {"AT49F512", 0x1F, 0x03, 64, kJ, 0x7FFF, {}, {}, false},
      {"AT49F001", 0x1F, 0x05, 128, kJ, 0x7FFF, {{16384, 1}, {8192, 2}, {32768, 1}, {65536, 1}}, {}, false},
      {"AT49F001T", 0x1F, 0x04, 128, kJ, 0x7FFF, {{65536, 1}, {32768, 1}, {8192, 2}, {16384, 1}}, {}, false},
      {"AT49F010", 0x1F, 0x17, 128, kJ, 0x7FFF, {}, {}, false},
      {"Am29LV010B", 0x01, 0x6E, 128, kJ, 0x7FF, {{16384, 8}}, {}, false},
      {"Am29LV001BT", 0x01, 0xED, 128, kJ, 0x7FF, {{16384, 7}, {4096, 2}, {8192, 1}}, {}, false},
      {"Am29LV001BB", 0x01, 0x6D, 128, kJ, 0x7FF, {{8192, 1}, {4096, 2}, {16384, 7}}, {}, false},
  };
  return table;
}

// Text makes a failed comparison readable: {{16384, 7}, {4096, 2}} becomes "7x16384 2x4096 ".
// Regions are not merged, so two adjacent entries of one size differ from a single entry with the
// summed count.
std::string regions(std::span<const EraseRegion> r) {
  std::string s;
  for (const EraseRegion& e : r) s += std::to_string(e.block_count) + "x" + std::to_string(e.block_size) + " ";
  return s;
}

TEST(ParallelCatalogue, EveryEntryMatchesTheFactsSheet) {
  // The loop below finds each fact in the catalogue, so equal counts also rule out a catalogue
  // entry that has no fact.
  ASSERT_EQ(parallel_catalogue().size(), facts().size());
  for (const Fact& f : facts()) {
    SCOPED_TRACE(f.name);
    const ParallelPartRow* p = find_parallel_part(f.name);
    // An assertion rather than an expectation, because the lines below dereference p. It ends the
    // whole test at the first missing name.
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, f.name);
    EXPECT_EQ(p->manufacturer, f.manufacturer);
    EXPECT_EQ(p->device, f.device);
    EXPECT_EQ(p->size, f.kib * 1024);
    EXPECT_EQ(p->kind, f.kind);
    EXPECT_EQ(p->command_mask, f.command_mask);
    EXPECT_EQ(regions(p->sectors), regions(f.sectors));
    EXPECT_EQ(regions(p->blocks), regions(f.blocks));
    EXPECT_EQ(p->sdp_required, f.sdp_required);
    EXPECT_NE(p->note, nullptr);
  }
  // A name close to existing ones must still give null, so the lookup cannot settle for a near
  // match.
  EXPECT_EQ(find_parallel_part("SST39VF020"), nullptr);
}

TEST(ParallelCatalogue, EraseUnitsCoverThePartAndEveryOperationHasATime) {
  for (const ParallelPartRow& p : parallel_catalogue()) {
    SCOPED_TRACE(p.name);
    for (std::span<const EraseRegion> r : {p.sectors, p.blocks}) {
      // An empty list is a part without that erase command, not a part with zero bytes to cover.
      if (r.empty()) continue;
      std::uint64_t sum = 0;
      for (const EraseRegion& e : r) sum += std::uint64_t{e.block_size} * e.block_count;
      EXPECT_EQ(sum, p.size);
    }
    EXPECT_GT(p.chip_erase_ns, 0u);
    if (p.kind == ParallelKind::Jedec) {
      EXPECT_GT(p.byte_program_ns, 0u);
      // A region list and its time go together: a list without a time, or a time without a list,
      // fails here.
      EXPECT_EQ(p.sectors.empty(), p.sector_erase_ns == 0);
      EXPECT_EQ(p.blocks.empty(), p.block_erase_ns == 0);
    } else {
      EXPECT_EQ(p.page_size, 128u);
      EXPECT_GT(p.page_write_ns, 0u);
      EXPECT_GT(p.byte_load_ns, 0u);
      EXPECT_TRUE(p.sectors.empty() && p.blocks.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Identification, on every part.

TEST(ParallelFlash, IdModeAnswersTheCatalogueIdsAndLeavesTheArrayAlone) {
  for (const ParallelPartRow& part : parallel_catalogue()) {
    // Both ways out of ID mode are tried on each part: a lone F0 and F0 behind the two unlock
    // cycles.
    for (bool three_cycle_exit : {false, true}) {
      SCOPED_TRACE(std::string(part.name) + (three_cycle_exit ? " AA 55 F0" : " F0"));
      VirtualClock clock;
      // The pattern starts 0x03, 0x0A. No manufacturer is 0x03 and no device is 0x0A in the facts
      // table, so the reads after the exit cannot mistake an ID for array data.
      const std::vector<std::uint8_t> image = pattern(part.size);
      ParallelFlash flash(part, clock, image, false, {});
      auto wr = [&](std::uint32_t a, std::uint8_t v) {
        clock.advance(kBusCycleNs);
        flash.write(a, v);
      };
      wr(0x5555, 0xAA);
      wr(0x2AAA, 0x55);
      wr(0x5555, 0x90);
      clock.advance(15 * kNsPerUs);
      EXPECT_EQ(flash.read(0), part.manufacturer);
      EXPECT_EQ(flash.read(1), part.device);
      // Address bit 0 alone picks the answer: even addresses give the manufacturer and odd ones
      // the device, wherever they lie.
      EXPECT_EQ(flash.read(0x1234), part.manufacturer);
      EXPECT_EQ(flash.read(0x1235), part.device);
      if (three_cycle_exit) {
        wr(0x5555, 0xAA);
        wr(0x2AAA, 0x55);
      }
      wr(0x5555, 0xF0);
      // The clock has not moved since the F0 write, so the array must be back at once.
      EXPECT_EQ(flash.read(0), image[0]);
      EXPECT_EQ(flash.read(1), image[1]);
      clock.advance(100 * kNsPerMs);  // whatever a page part might have loaded is written by now
      EXPECT_EQ(flash.contents(), image);
      EXPECT_EQ(flash.log().program_operations, 0u);
      EXPECT_EQ(flash.log().erases, 0u);
    }
  }
}

// Addresses are compared after masking with command_mask. With 0x7FF, 0x1D555 becomes 0x555 and
// matches; with 0x7FFF, 0x15555 becomes 0x5555 and matches, but 0x555 stays 0x555 and does not.
TEST(ParallelFlash, CommandAddressesDecodeOnlyThePartsCommandBits) {
  struct Case {
    const char* part;
    std::uint32_t a1, a2;
    bool enters_id_mode;
  };
  const Case cases[] = {
      {"Am29LV010B", 0x555, 0x2AA, true},     // AMD spelling
      {"Am29LV010B", 0x5555, 0x2AAA, true},   // JEDEC spelling, A11 and up don't care
      {"Am29LV010B", 0x1D555, 0x0A2AA, true},
      {"Pm39LV010", 0x555, 0x2AA, true},
      {"Am29LV010B", 0x556, 0x2AA, false},
      {"SST39VF010", 0x15555, 0x12AAA, true},  // A15, A16 don't care
      {"SST39VF010", 0x555, 0x2AA, false},     // A14-A11 are decoded
      {"SST29EE010", 0x555, 0x2AA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.a1));
    // The array is filled with 0x00, which is neither a manufacturer nor a device ID in the table,
    // so array data cannot pass for ID mode.
    Bench b(c.part, 0x00);
    b.unlock(c.a1, c.a2);
    b.wr(c.a1, 0x90);
    EXPECT_EQ(b.rd(0) == b.row->manufacturer && b.rd(1) == b.row->device, c.enters_id_mode);
  }
}

// ---------------------------------------------------------------------------
// JEDEC flash: byte program, status, erase.

TEST(ParallelFlash, ByteProgramOnlyClearsBits) {
  for (const char* part : {"SST39VF010", "Am29LV010B", "AT49F010"}) {
    SCOPED_TRACE(part);
    Bench b(part, 0xF0);
    // 0xF0 AND 0x3C is 0x30: bits 2 and 3 are wanted as 1 but are already 0, and programming
    // cannot raise them.
    b.program(0x100, 0x3C);
    b.wait(kNsPerMs);
    EXPECT_EQ(b.rd(0x100), 0x30);  // old AND new

    b.program(0x10, 0x00);
    b.wait(kNsPerMs);
    EXPECT_EQ(b.rd(0x10), 0x00);
    b.program(0x10, 0xFF);  // only an erase sets bits again
    b.wait(kNsPerMs);
    EXPECT_EQ(b.rd(0x10), 0x00);
    EXPECT_TRUE(b.logged("program could not set bits at 0x00010"));
    // The program that could not set bits still ran and still counts, so the total is three.
    EXPECT_EQ(b.flash.log().program_operations, 3u);
    EXPECT_EQ(b.rd(0x11), 0xF0);
  }
}

// A caller that forgets to erase would otherwise write one event per byte. The log keeps at most
// 20 of the 1000 events, and the rest show up in events_dropped.
TEST(ParallelFlash, ProgramOverOldDataLogsOnlyAFewAddresses) {
  Bench b("SST39VF010", 0x00);
  for (std::uint32_t a = 0; a < 1000; ++a) {
    b.program(a, 0xFF);
    // The pause has to outlast a byte program; a sequence sent too early would be ignored as busy
    // and leave no such event.
    b.wait(20 * kNsPerUs);
  }
  EXPECT_LE(b.count_logged("could not set bits"), 20);
  EXPECT_GT(b.flash.log().events_dropped, 900u);
}

TEST(ParallelFlash, BusyPartAnswersDataPollingAndToggleUntilTheDatasheetTime) {
  Bench b("SST39VF010");
  b.program(0x2000, 0x5A);
  // The program starts with the last write, at the present clock value. The status reads that
  // follow bypass rd so that they take no time.
  const std::uint64_t start = b.clock.now_ns;
  const std::uint8_t s1 = b.flash.read(0x2000);
  const std::uint8_t s2 = b.flash.read(0x7777);  // status at any address
  EXPECT_EQ(s1 & 0x80, 0x80);  // DQ7 = complement of bit 7 of 5Ah
  EXPECT_EQ(s2 & 0x80, 0x80);
  EXPECT_NE(s1 & 0x40, s2 & 0x40);  // DQ6 toggles on every read
  // A third read toggles DQ6 again, which shows that the address of the read plays no part in it.
  EXPECT_EQ((b.flash.read(0) ^ s2) & 0x40, 0x40);

  b.wr(0x5555, 0xAA);  // a command while busy is ignored
  b.wr(0x2AAA, 0x55);
  b.wr(0x5555, 0xA0);
  b.wr(0x3000, 0x00);
  EXPECT_TRUE(b.logged("ignored: part busy"));

  // The clock is set from start, so the cycles spent on the ignored command do not shift the
  // deadline. One nanosecond early the part still gives status, whose bit 7 is 1 while 5Ah has 0
  // there.
  b.clock.now_ns = start + b.row->byte_program_ns - 1;
  EXPECT_NE(b.flash.read(0x2000), 0x5A);
  b.clock.now_ns = start + b.row->byte_program_ns;
  EXPECT_EQ(b.flash.read(0x2000), 0x5A);
  // The command sent while busy was dropped, not queued: its target keeps the erased value and the
  // counter stays at one.
  EXPECT_EQ(b.flash.read(0x3000), 0xFF);
  EXPECT_EQ(b.flash.log().program_operations, 1u);

  Bench hi("SST39VF010");  // bit 7 set in the data: DQ7 reads 0
  hi.program(0x10, 0x80);
  EXPECT_EQ(hi.flash.read(0x10) & 0x80, 0x00);
}

TEST(ParallelFlash, ChipEraseSetsEveryByteAfterTheEraseTime) {
  for (const char* part : {"SST39VF010", "AT49F512", "Am29LV001BB", "SST29EE010"}) {
    SCOPED_TRACE(part);
    // Protection is on here, and the page part among the four must still accept the six-cycle
    // erase.
    Bench b(part, 0x00, true);
    b.six_cycle(0x5555, 0x10);
    const std::uint64_t start = b.clock.now_ns;
    const std::uint8_t s1 = b.flash.read(0x100), s2 = b.flash.read(0x100);
    EXPECT_EQ(s1 & 0x80, 0);  // DQ7 reads 0 during an erase
    EXPECT_EQ(s2 & 0x80, 0);
    // The array held 0x00, so DQ7 reading 0 could also be old data. The toggling DQ6 is what
    // proves the part is busy.
    EXPECT_NE(s1 & 0x40, s2 & 0x40);
    b.clock.now_ns = start + b.row->chip_erase_ns - 1;
    EXPECT_EQ(b.flash.read(0x100) & 0x80, 0);
    b.clock.now_ns = start + b.row->chip_erase_ns;
    // No bus read comes between setting the clock and this call, so contents() itself has to
    // reflect the finished erase.
    EXPECT_EQ(b.flash.contents(), std::vector<std::uint8_t>(b.row->size, 0xFF));
    EXPECT_EQ(b.flash.log().erases, 1u);
  }
}

TEST(ParallelFlash, SectorAndBlockEraseClearExactlyTheirUnit) {
  struct Case {
    const char* part;
    std::uint8_t command;
    // first and length give the unit that must be erased, worked out from the part's region list.
    // On AT49F001 address 0x05000 lies past the 16 KiB unit at 0, in the 8 KiB unit from 0x04000
    // to 0x05FFF.
    std::uint32_t address, first, length;  // length 0: the part ignores the command
  };
  const Case cases[] = {
      {"SST39VF010", 0x30, 0x01234, 0x01000, 0x1000},
      {"SST39VF512", 0x30, 0x0FFFF, 0x0F000, 0x1000},
      {"Am29LV010B", 0x30, 0x0C000, 0x0C000, 0x4000},
      {"Am29LV001BT", 0x30, 0x1E123, 0x1E000, 0x2000},  // boot sector at the top
      {"Am29LV001BT", 0x30, 0x1D000, 0x1D000, 0x1000},
      {"Am29LV001BT", 0x30, 0x00100, 0x00000, 0x4000},
      {"Am29LV001BB", 0x30, 0x00100, 0x00000, 0x2000},  // boot sector at the bottom
      {"Am29LV001BB", 0x30, 0x1FFFF, 0x1C000, 0x4000},
      {"A290011", 0x30, 0x1C800, 0x1C000, 0x1000},
      {"AT49F001", 0x30, 0x05000, 0x04000, 0x2000},
      {"AT49F001", 0x30, 0x12345, 0x10000, 0x10000},
      {"AT49F001T", 0x30, 0x1C000, 0x1C000, 0x4000},
      {"AT49F001T", 0x30, 0x00000, 0x00000, 0x10000},
      {"W39L010", 0x50, 0x03000, 0x03000, 0x1000},
      {"Pm39LV010", 0x50, 0x12345, 0x10000, 0x10000},
      {"Pm39LV010", 0x30, 0x12345, 0x12000, 0x1000},
      {"AT49F010", 0x30, 0x00000, 0, 0},  // chip erase only
      {"AT49F512", 0x50, 0x00000, 0, 0},
      {"W39L010", 0x30, 0x03000, 0, 0},  // 4 KiB units take 50h only
      {"SST39VF010", 0x50, 0x01000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.command) + " " + std::to_string(c.address));
    Bench b(c.part, 0x00);
    b.six_cycle(c.address, c.command);
    // Long enough to outlast an erase on any part listed, so one wait serves the whole table.
    b.wait(20 * kNsPerS);
    const std::vector<std::uint8_t>& data = b.flash.contents();
    // Mismatches are counted rather than expected byte by byte, so a wrong unit gives one failure
    // instead of thousands. With length 0 the range test never holds and the whole array must
    // still be 0x00.
    std::uint32_t wrong = 0;
    for (std::uint32_t i = 0; i < data.size(); ++i)
      wrong += data[i] != ((i >= c.first && i - c.first < c.length) ? 0xFF : 0x00);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(b.flash.log().erases, c.length ? 1u : 0u);
    b.command(0x90);  // the part is back in read-array and takes commands
    EXPECT_EQ(b.rd(0), b.row->manufacturer);
  }
}

TEST(ParallelFlash, SectorEraseTakesTheSectorTime) {
  Bench b("Am29LV001BT", 0x00);
  b.six_cycle(0x4000, 0x30);
  const std::uint64_t start = b.clock.now_ns;
  // The sector time is tested apart from the chip time: status one nanosecond before the end, 0xFF
  // exactly at it.
  b.clock.now_ns = start + b.row->sector_erase_ns - 1;
  EXPECT_EQ(b.flash.read(0x4000) & 0x80, 0);
  b.clock.now_ns = start + b.row->sector_erase_ns;
  EXPECT_EQ(b.flash.read(0x4000), 0xFF);
}

// The array starts erased, so a stray program would show as a cleared bit. A stray erase would
// leave 0xFF as it was, which is why the erase counter is checked as well.
TEST(ParallelFlash, WrongOrIncompleteSequencesChangeNothing) {
  struct Op {
    bool read;
    std::uint32_t address;
    std::uint8_t value;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
  };
  // Most rows are a good sequence with one cycle altered, dropped or added, so a failure points to
  // the check that let it through.
  const Case cases[] = {
      {"plain write", {{false, 0x100, 0x00}}},
      {"second address wrong", {{false, 0x5555, 0xAA}, {false, 0x2AAB, 0x55}, {false, 0x5555, 0xA0}, {false, 0x100, 0x00}}},
      {"second byte wrong", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x54}, {false, 0x5555, 0xA0}, {false, 0x100, 0x00}}},
      {"first cycle missing", {{false, 0x2AAA, 0x55}, {false, 0x5555, 0xA0}, {false, 0x100, 0x00}}},
      {"command missing", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x100, 0x00}}},
      {"command at the wrong address", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x5554, 0xA0}, {false, 0x100, 0x00}}},
      {"read inside the sequence", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x5555, 0xA0}, {true, 0, 0}, {false, 0x100, 0x00}}},
      {"reset inside the sequence", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0xF0}, {false, 0x5555, 0xA0}, {false, 0x100, 0x00}}},
      {"ID entry at the wrong address", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x2AAA, 0x90}}},
      {"erase with a broken second unlock", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x5555, 0x80}, {false, 0x5555, 0xAA}, {false, 0x2AAB, 0x55}, {false, 0x5555, 0x10}}},
      {"chip erase at the wrong address", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x5555, 0x80}, {false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x5554, 0x10}}},
      {"erase confirm without setup", {{false, 0x5555, 0xAA}, {false, 0x2AAA, 0x55}, {false, 0x5555, 0x10}}},
  };
  for (const char* part : {"SST39VF010", "Am29LV001BT"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(part) + ": " + c.what);
      // A new part for each case keeps state left by one broken sequence out of the next.
      Bench b(part);
      for (const Op& op : c.ops) {
        if (op.read) b.rd(op.address);
        else b.wr(op.address, op.value);
      }
      b.wait(20 * kNsPerS);
      EXPECT_EQ(b.rd(0x100), 0xFF);
      EXPECT_EQ(b.rd(0), 0xFF);  // not in ID mode
      EXPECT_EQ(b.flash.log().program_operations, 0u);
      EXPECT_EQ(b.flash.log().erases, 0u);
      // A broken sequence must not leave the part stuck or half way through a command, so a normal
      // program has to work directly after it.
      b.program(0x200, 0x12);  // and the next good sequence works
      b.wait(kNsPerMs);
      EXPECT_EQ(b.rd(0x200), 0x12);
    }
  }
}

// ---------------------------------------------------------------------------
// Page-write EEPROMs.

TEST(ParallelFlash, ProtectedPageWriteLoadsAPageAndWritesItInOneCycle) {
  Bench b("SST29EE010", 0x00, true);
  b.command(0xA0);
  // The bytes go in 500 ns apart, one per bus cycle, and fill the page from 0x400 to 0x47F. The
  // value i ^ 0x5A keeps bit 7 clear throughout, since i stays below 128.
  for (std::uint32_t i = 0; i < 128; ++i) b.wr(0x400 + i, static_cast<std::uint8_t>(i ^ 0x5A));
  const std::uint64_t closed = b.clock.now_ns;  // the first read closes the window
  const std::uint8_t s1 = b.flash.read(0x400), s2 = b.flash.read(0x47F);
  // 127 ^ 0x5A is 0x25. DQ7 is the complement of bit 7 of the last byte loaded, so status reads 1
  // there and cannot equal 0x25.
  const std::uint8_t last = 127 ^ 0x5A;
  EXPECT_EQ(s1 & 0x80, ~last & 0x80);
  EXPECT_NE(s1 & 0x40, s2 & 0x40);
  b.clock.now_ns = closed + b.row->page_write_ns - 1;
  EXPECT_NE(b.flash.read(0x47F), last);
  // The write time runs from the read that closed the window, not from the last load.
  b.clock.now_ns = closed + b.row->page_write_ns;
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(b.flash.read(0x400 + i), i ^ 0x5A) << i;
  // The bytes on either side of the page must keep their old value.
  EXPECT_EQ(b.rd(0x3FF), 0x00);
  EXPECT_EQ(b.rd(0x480), 0x00);
  // The page counts as one operation, whatever the number of bytes loaded.
  EXPECT_EQ(b.flash.log().program_operations, 1u);
}

TEST(ParallelFlash, PageWriteErasesTheBytesThatWereNotLoaded) {
  Bench b("W29EE011", 0x00, true);
  b.command(0xA0);
  b.wr(0x405, 0xFF);
  b.wr(0x406, 0x12);
  b.wr(0x470, 0x80);
  // With no read to close the window, both times add up: first the load window after the last
  // byte, then the write cycle.
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);  // the window closes on its own
  for (std::uint32_t a = 0x400; a < 0x480; ++a) {
    // Three bytes were loaded and 0x405 was given 0xFF, the same as erased, so two addresses in
    // the page differ from 0xFF.
    const std::uint8_t want = a == 0x406 ? 0x12 : a == 0x470 ? 0x80 : 0xFF;
    ASSERT_EQ(b.flash.peek(a), want) << a;
  }
  EXPECT_EQ(b.flash.peek(0x480), 0x00);
  b.command(0xA0);  // any value can be written: the page is erased first
  // 0xED is the complement of the 0x12 already there, so each bit has to change, upwards as well
  // as downwards.
  b.wr(0x406, 0xED);
  // This read closes the load window early, so the wait below covers the write cycle alone.
  b.rd(0x406);
  b.wait(b.row->page_write_ns);
  EXPECT_EQ(b.rd(0x406), 0xED);
}

TEST(ParallelFlash, PlainWritesLoadOnlyWhereThePartAllowsIt) {
  struct Case {
    const char* part;
    bool data_protected;
    bool plain_write_loads;
  };
  // Protection switched on refuses a plain write on any of these parts. W29C011A and the two
  // AT29LV parts refuse it with protection off too, because sdp_required is set for them.
  const Case cases[] = {
      {"SST29EE010", true, false},  {"SST29EE010", false, true}, {"SST29LE512", false, true},
      {"W29EE011", false, true},    {"AT29C512", false, true},   {"AT29C512", true, false},
      {"W29C011A", false, false},   {"AT29LV010A", false, false}, {"AT29LV512", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.data_protected ? " protected" : " unprotected"));
    Bench b(c.part, 0x00, c.data_protected);
    b.wr(0x105, 0x12);
    b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
    if (c.plain_write_loads) {  // the write cycle rewrites the whole page
      // One loaded byte costs the other 127 bytes of the page their old value; 0x100 to 0x17F are
      // rewritten together.
      for (std::uint32_t a = 0x100; a < 0x180; ++a) ASSERT_EQ(b.flash.peek(a), a == 0x105 ? 0x12 : 0xFF) << a;
      EXPECT_EQ(b.flash.log().program_operations, 1u);
      EXPECT_TRUE(b.flash.log().events.empty());
    } else {
      EXPECT_EQ(b.flash.contents(), std::vector<std::uint8_t>(b.row->size, 0x00));
      EXPECT_TRUE(b.logged("write refused by data protection"));
    }
    // The neighbouring pages stay untouched, whether or not the write loaded.
    EXPECT_EQ(b.flash.peek(0x0FF), 0x00);
    EXPECT_EQ(b.flash.peek(0x180), 0x00);
    b.command(0xA0);  // the prefixed write works on every part
    b.wr(0x200, 0x34);
    b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
    EXPECT_EQ(b.flash.peek(0x200), 0x34);
  }
}

TEST(ParallelFlash, RefusedWritesAreLoggedOncePerRun) {
  Bench b("SST29EE010", 0x00, true);
  // This makes 100 refused writes, which count as one run and must give a single event.
  for (std::uint32_t a = 0; a < 300; a += 3) b.wr(a, 0xFF);
  b.wait(10 * kNsPerMs);
  EXPECT_EQ(b.flash.contents(), std::vector<std::uint8_t>(b.row->size, 0x00));
  EXPECT_EQ(b.count_logged("write refused by data protection"), 1);
  // An accepted write ends the run, so the refusals that follow are logged a second time.
  b.command(0xA0);
  b.wr(0x1000, 0x01);
  b.wait(10 * kNsPerMs);
  for (std::uint32_t a = 0; a < 300; a += 3) b.wr(a, 0xFF);
  EXPECT_EQ(b.count_logged("write refused by data protection"), 2);
}

// The limit is inclusive: a second byte exactly byte_load_ns after the first is loaded, and one
// nanosecond more is too late. A byte for another page is dropped even when it comes in time.
TEST(ParallelFlash, ByteLoadWindow) {
  struct Case {
    const char* what;
    std::uint32_t second_address;
    std::uint64_t gap;  // after the first load, in tBLC units plus ns
    std::int64_t extra_ns;
    bool second_loaded;
    const char* event;
  };
  const Case cases[] = {
      {"just in time", 0x401, 1, 0, true, nullptr},
      {"too late", 0x401, 1, 1, false, "came after tBLC"},
      {"another page", 0x480, 0, 0, false, "outside page 0x00400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b("SST29EE010", 0x00, true);
    b.command(0xA0);
    b.wr(0x400, 0x11);
    const std::uint64_t first = b.clock.now_ns;
    b.clock.now_ns = first + c.gap * b.row->byte_load_ns + static_cast<std::uint64_t>(c.extra_ns);
    // A gap of 0 still needs one bus cycle between the two writes; the other rows set their time
    // exactly and must not get this extra.
    if (c.gap == 0) b.clock.now_ns += kBusCycleNs;
    // Written without wr, which would add 500 ns and push the row at the exact limit over it.
    b.flash.write(c.second_address, 0x22);
    b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
    EXPECT_EQ(b.flash.peek(0x400), 0x11);
    // A byte that missed the window reads 0xFF at 0x401, because its page was erased, but 0x00 at
    // 0x480, whose page was never written.
    EXPECT_EQ(b.flash.peek(c.second_address), c.second_loaded ? 0x22 : c.second_address < 0x480 ? 0xFF : 0x00);
    EXPECT_EQ(b.flash.peek(0x47F), 0xFF);
    EXPECT_EQ(b.flash.log().program_operations, 1u);
    if (c.event) EXPECT_TRUE(b.logged(c.event));
    else EXPECT_TRUE(b.flash.log().events.empty());
  }
}

TEST(ParallelFlash, WritesDuringThePageWriteCycleAreIgnored) {
  Bench b("AT29C512", 0x00, true);
  b.command(0xA0);
  b.wr(0x000, 0x01);
  b.rd(0x000);  // window closed, write cycle runs
  // These three cycles and the data write after them all fall within the write cycle, and the four
  // ignored writes give one event.
  b.command(0xA0);
  b.wr(0x100, 0x02);
  b.wait(b.row->page_write_ns + b.row->byte_load_ns + 1);
  EXPECT_EQ(b.flash.peek(0x000), 0x01);
  EXPECT_EQ(b.flash.peek(0x100), 0x00);
  EXPECT_EQ(b.count_logged("ignored: part busy"), 1);
}

TEST(ParallelFlash, SdpDisableAndTheProtectedWriteSwitchProtection) {
  Bench b("SST29EE512", 0x00, true);
  b.six_cycle(0x5555, 0x20);
  b.wr(0x300, 0x42);  // plain write now loads
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.flash.peek(0x300), 0x42);
  EXPECT_EQ(b.flash.peek(0x301), 0xFF);
  EXPECT_TRUE(b.logged("data protection disabled"));

  // The prefix does two jobs: it lets this write through and leaves protection on for later ones.
  b.command(0xA0);  // a protected write turns protection back on
  b.wr(0x800, 0x43);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.flash.peek(0x800), 0x43);
  b.wr(0x300, 0x00);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  // 0x42 is still there because the plain 0x00 was refused; had it loaded, the page would have
  // been rewritten.
  EXPECT_EQ(b.flash.peek(0x300), 0x42);
  EXPECT_TRUE(b.logged("data protection enabled"));
  EXPECT_TRUE(b.logged("write refused by data protection"));
}

TEST(ParallelFlash, ProtectedWritePrefixLapsesWithTheLoadWindow) {
  Bench b("SST29EE010", 0x00, true);
  b.command(0xA0);
  // One nanosecond past the window the A0 prefix no longer counts. The write that follows is a
  // plain one to a protected part, so it is refused and no operation is counted.
  b.wait(b.row->byte_load_ns + 1);
  b.wr(0x400, 0x11);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.flash.peek(0x400), 0x00);
  EXPECT_EQ(b.flash.log().program_operations, 0u);
}

TEST(ParallelFlash, UnprotectedPartTakesABrokenCommandAsData) {
  Bench b("W29EE011", 0x00, false);
  b.wr(0x5555, 0xAA);  // looks like an unlock, but the next cycle is data
  b.wr(0x5556, 0x11);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  // The AA cycle was kept as data for 0x5555 while it still looked like a command. The next write
  // lies in the same page, 0x5500 to 0x557F, and both bytes are stored.
  for (std::uint32_t a = 0x5500; a < 0x5580; ++a)
    ASSERT_EQ(b.flash.peek(a), a == 0x5555 ? 0xAA : a == 0x5556 ? 0x11 : 0xFF) << a;
  EXPECT_EQ(b.flash.log().program_operations, 1u);

  Bench c("W29EE011", 0x00, false);
  c.unlock();  // two command cycles, then data: the loads 5555h and 2AAAh lie in different pages
  c.wr(0x2AAB, 0x77);
  c.wait(c.row->byte_load_ns + c.row->page_write_ns + 1);
  // The first load fixes the page at 0x5500, so AA is stored, while the writes to 2AAAh and 2AABh
  // are dropped and their page keeps 0x00.
  EXPECT_EQ(c.flash.peek(0x5555), 0xAA);
  EXPECT_EQ(c.flash.peek(0x5554), 0xFF);
  EXPECT_EQ(c.flash.peek(0x2AAA), 0x00);
  EXPECT_EQ(c.flash.peek(0x2AAB), 0x00);
  EXPECT_TRUE(c.logged("outside page 0x05500"));
}

// ---------------------------------------------------------------------------
// Faults from the machine file.

TEST(ParallelFlash, BusyForeverNeverFinishes) {
  struct Case {
    const char* part;
    bool page_write;
  };
  for (const Case& c : {Case{"SST39VF010", false}, Case{"SST29EE010", true}}) {
    SCOPED_TRACE(c.part);
    FlashFaults faults;
    faults.busy_forever = true;
    Bench b(c.part, 0xF0, false, faults);
    if (c.page_write) b.command(0xA0);
    else b.program(0x10, 0x00);
    if (c.page_write) b.wr(0x10, 0x00);
    b.wait(60 * kNsPerS);
    // DQ7 is 1 because the data was 0x00, but the old 0xF0 has that bit set as well. The toggle in
    // DQ6 is what shows a busy part.
    const std::uint8_t s1 = b.rd(0x10), s2 = b.rd(0x10);
    EXPECT_EQ(s1 & 0x80, 0x80);
    EXPECT_NE(s1 & 0x40, s2 & 0x40);
    // peek gives the array byte even while the part is busy, so it can show that the write never
    // took effect.
    EXPECT_EQ(b.flash.peek(0x10), 0xF0);
    b.six_cycle(0x5555, 0x10);  // ignored: still busy
    b.wait(60 * kNsPerS);
    EXPECT_EQ(b.flash.log().erases, 0u);
  }
}

TEST(ParallelFlash, IgnoreWritesLeavesThePartInReadArray) {
  for (const char* part : {"SST39VF010", "W29EE011"}) {
    SCOPED_TRACE(part);
    FlashFaults faults;
    faults.ignore_writes = true;
    // The 0x33 fill matches neither part's IDs, so the read at 0 tells array data from ID mode.
    Bench b(part, 0x33, false, faults);
    b.command(0x90);
    EXPECT_EQ(b.rd(0), 0x33);
    b.program(0x10, 0x00);
    // A plain write, which would load on the unprotected page part if the write were not ignored.
    b.wr(0x20, 0x00);
    b.six_cycle(0x5555, 0x10);
    b.wait(20 * kNsPerS);
    EXPECT_EQ(b.flash.contents(), std::vector<std::uint8_t>(b.row->size, 0x33));
  }
}

TEST(ParallelFlash, StuckBitsHoldTheirValueThroughProgramAndErase) {
  for (const char* part : {"SST39VF010", "SST29EE010"}) {
    SCOPED_TRACE(part);
    FlashFaults faults;
    // The fields are address, mask of stuck bits and the value they hold. A stored 0xFF reads
    // (0xFF AND 0x7E) OR 0x01 = 0x7F, and a stored 0x00 reads 0x01.
    faults.stuck_bits = {{0x10, 0x81, 0x01}};  // bit 7 stuck at 0, bit 0 stuck at 1
    Bench b(part, 0xFF, false, faults);
    EXPECT_EQ(b.rd(0x10), 0x7F);
    EXPECT_EQ(b.rd(0x11), 0xFF);
    b.program(0x10, 0x00);
    // One wait for both kinds of part: the page terms cover the load window and write cycle, the
    // last 20 us the byte program.
    b.wait(b.row->byte_load_ns + b.row->page_write_ns + 20 * kNsPerUs);
    EXPECT_EQ(b.rd(0x10), 0x01);
    b.six_cycle(0x5555, 0x10);
    b.wait(b.row->chip_erase_ns);
    EXPECT_EQ(b.rd(0x10), 0x7F);
    EXPECT_EQ(b.rd(0x11), 0xFF);
  }
}

}  // namespace
}  // namespace tarnex::sim
