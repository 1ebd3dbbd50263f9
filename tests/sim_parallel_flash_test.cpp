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

// Bench charges this before the access itself, so a read or write sees the part as it is at the
// end of its own cycle. Waits that must land on an exact instant subtract it.
constexpr std::uint64_t kBusCycleNs = 500;  // what one ROM-window access costs on the machine

// A part in a socket, with its own clock; every bus cycle takes time.
struct Bench {
  // Fills the whole array with one value. The row pointer is dereferenced without a check, so the
  // name must be in the catalogue; find_parallel_part returns nullptr for any other.
  explicit Bench(const char* part, std::uint8_t fill = 0xFF, bool data_protected = false, FlashFaults faults = {},
                 ParallelSetup setup = {})
      : row(find_parallel_part(part)),
        flash(*row, clock, std::vector<std::uint8_t>(row->size, fill), data_protected, std::move(faults), setup) {}
  // Takes the array contents from the caller, who passes as many bytes as the part holds. The part
  // starts without data protection and without faults.
  Bench(const char* part, std::vector<std::uint8_t> contents, ParallelSetup setup = {})
      : row(find_parallel_part(part)), flash(*row, clock, std::move(contents), false, {}, setup) {}

  // Costs a bus cycle of 500 ns. Tests that look at a single nanosecond set clock.now_ns and call
  // flash.read directly, because this wrapper would move the clock past the edge they check.
  std::uint8_t rd(std::uint32_t a) {
    clock.advance(kBusCycleNs);
    return flash.read(a);
  }
  void wr(std::uint32_t a, std::uint8_t v) {
    clock.advance(kBusCycleNs);
    flash.write(a, v);
  }
  // The first two cycles of a command sequence. The addresses are parameters so that a test can
  // try other spellings of them; command() uses the defaults.
  void unlock(std::uint32_t a1 = 0x5555, std::uint32_t a2 = 0x2AAA) {
    wr(a1, 0xAA);
    wr(a2, 0x55);
  }
  void command(std::uint8_t c) {
    unlock();
    wr(0x5555, c);
  }
  // Sends AA 55 80 AA 55 and then c, six writes or 3000 ns in all. The address matters in the last
  // cycle: 5555h for commands to the whole chip, an address inside the unit for the 30h and 50h
  // erases.
  void six_cycle(std::uint32_t a, std::uint8_t c) {
    command(0x80);
    unlock();
    wr(a, c);
  }
  // Returns as soon as the data cycle is sent, with the part possibly still busy, so callers must
  // let time pass before they read the result. On a page-write part the same four cycles open a
  // page load that holds one byte.
  void program(std::uint32_t a, std::uint8_t v) {
    command(0xA0);
    wr(a, v);
  }
  // ID entry by a form the part decodes, and the wait its sheet asks for
  void enter_id() {
    // A part that decodes both entries gets the three-cycle one; the 60h form goes only to a part
    // without that bit. The wait below is needed because the part keeps answering from its array
    // until the ID delay has passed.
    if (row->id_entry & kIdEntryThreeCycle) command(0x90);
    else six_cycle(0x5555, 0x60);
    wait(row->id_delay_ns);
  }
  void exit_id() {
    command(0xF0);
    wait(row->id_delay_ns);
  }
  void wait(std::uint64_t ns) { clock.advance(ns); }
  // Looks for the text anywhere inside an event, so tests can give just the part of the message
  // that matters to them.
  bool logged(const std::string& text) const {
    const auto& events = flash.log().events;
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }
  // Counts events that contain the text, not occurrences of it. Tests use this to check that a run
  // of similar mishaps is logged once or a few times.
  int count_logged(const std::string& text) const {
    const auto& events = flash.log().events;
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.find(text) != std::string::npos; }));
  }

  // Members are initialised in this order, and flash is built from both clock and *row, so it has
  // to stay last. Moving it up would hand the model a clock and a row that do not exist yet.
  VirtualClock clock;
  const ParallelPartRow* row;
  ParallelFlash flash;
};

// Neighbouring bytes differ by 7, and the i >> 8 term shifts each 256-byte stretch by one more:
// byte 0 is 3, byte 256 is 1792 + 1 + 3 = 1796, which is 4 modulo 256. A read from the wrong place
// therefore tends to show. Bytes 0 and 1 are 03h and 0Ah, which match no manufacturer or device ID
// in the table at those addresses, so array data cannot pass for an ID.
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
  // The address bits compared in command cycles. With 7FFh, 5555h and 555h are the same address,
  // since 5555h & 7FFh = 555h; with 7FFFh they are different.
  std::uint32_t command_mask;
  // Each pair is unit size, then count, and the units add up to the part. For example {16384, 7},
  // {4096, 2}, {8192, 1} is 114688 + 8192 + 8192 = 131072 bytes. An empty list means that the part
  // does not take the command.
  std::vector<EraseRegion> sectors;  // 30h units, bottom to top
  std::vector<EraseRegion> blocks;   // 50h units
  // When set, plain writes are refused even if the part was set up without data protection, so
  // each page load needs the AA 55 A0 prefix.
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

// Flattens a region list into text such as "7x16384 2x4096 1x8192 ", so that one comparison covers
// sizes, counts and order, and a mismatch prints readably. Adjacent regions of equal size are not
// merged: two runs of 16 units do not equal one run of 32.
std::string regions(std::span<const EraseRegion> r) {
  std::string s;
  for (const EraseRegion& e : r) s += std::to_string(e.block_count) + "x" + std::to_string(e.block_size) + " ";
  return s;
}

TEST(ParallelCatalogue, EveryEntryMatchesTheFactsSheet) {
  // The loop walks the facts only, so an extra catalogue entry would go unnoticed without this
  // count.
  ASSERT_EQ(parallel_catalogue().size(), facts().size());
  for (const Fact& f : facts()) {
    SCOPED_TRACE(f.name);
    const ParallelPartRow* p = find_parallel_part(f.name);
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
  EXPECT_EQ(find_parallel_part("SST39VF020"), nullptr);
}

// Timing classes, ID-mode behaviour and boot blocks, from the facts sheet.
struct Behaviour {
  const char* name;
  std::uint64_t id_delay_ns;
  // The values are bits, so 3 means that the part decodes both entries.
  std::uint8_t id_entry;  // 1 three-cycle, 2 six-cycle
  // False for parts that leave ID mode only on the full AA 55 F0 and ignore a lone F0h.
  bool single_f0_exit;
  // What a page write does to the bytes of the page that were not loaded: true keeps their old
  // contents, false leaves them at FFh.
  bool unloaded_bytes_kept;
  // All numbers are decimal, and each entry ends in a space that belongs to the expected text.
  // "122880+8192@131058 " is the block 1E000h-1FFFFh, whose lock status is read at 1FFF2h in ID
  // mode.
  const char* boot_blocks;  // "first+size@status ..."
  // False where a sector erase aimed at the boot block is ignored even when the block is unlocked,
  // and only a chip erase clears it.
  bool boot_sector_erase;
  // Whether the six-cycle 40h command is decoded, which locks the boot block.
  bool lockout_command;
  // In order: byte program, sector erase, block erase, chip erase, page write. Zero marks an
  // operation the part does not have.
  ParallelTimes max;
};

constexpr std::uint64_t kUs = kNsPerUs, kMs = kNsPerMs, kS = kNsPerS;

const std::vector<Behaviour>& behaviours() {
  static const std::vector<Behaviour> table = {
      {"SST29EE512", 10 * kUs, 3, true, false, "", true, false, {0, 0, 0, 20 * kMs, 10 * kMs}},
      {"SST29LE512", 10 * kUs, 3, true, false, "", true, false, {0, 0, 0, 20 * kMs, 10 * kMs}},
      {"SST29VE512", 10 * kUs, 3, true, false, "", true, false, {0, 0, 0, 20 * kMs, 10 * kMs}},
      {"SST29EE010", 10 * kUs, 3, true, false, "", true, false, {0, 0, 0, 20 * kMs, 10 * kMs}},
      {"SST29LE010", 10 * kUs, 3, true, false, "", true, false, {0, 0, 0, 20 * kMs, 10 * kMs}},
      {"SST29VE010", 10 * kUs, 3, true, false, "", true, false, {0, 0, 0, 20 * kMs, 10 * kMs}},
      {"SST39VF512", 150, 1, true, false, "", true, false, {20 * kUs, 25 * kMs, 0, 100 * kMs, 0}},
      {"SST39VF010", 150, 1, true, false, "", true, false, {20 * kUs, 25 * kMs, 0, 100 * kMs, 0}},
      {"SST39SF010", 150, 1, true, false, "", true, false, {30 * kUs, 14 * kMs, 0, 30 * kMs, 0}},
      {"W29C011A", 10 * kUs, 3, false, false, "", true, false, {0, 0, 0, 50 * kMs, 10 * kMs}},
      {"W29EE011", 10 * kUs, 2, false, false, "", true, false, {0, 0, 0, 50 * kMs, 10 * kMs}},
      {"W39L010", 10 * kUs, 1, true, false, "0+8192@2 ", true, false, {50 * kUs, 0, 25 * kMs, 100 * kMs, 0}},
      {"Pm39LV010", 0, 1, true, false, "", true, false, {22 * kUs, 80 * kMs, 80 * kMs, 80 * kMs, 0}},
      {"A290011", 0, 1, true, false, "", true, false, {300 * kUs, 15 * kS, 0, 14 * kS, 0}},
      {"AT29C512", 10 * kMs, 3, true, true, "", true, false, {0, 0, 0, 20 * kMs, 10 * kMs}},
      {"AT29LV512", 10 * kMs, 3, true, true, "", true, false, {0, 0, 0, 20 * kMs, 20 * kMs}},
      {"AT29LV010A", 10 * kMs, 3, true, true, "0+8192@2 122880+8192@131058 ", true, false,
       {0, 0, 0, 20 * kMs, 20 * kMs}},
      {"AT49F512", 0, 1, true, false, "0+8192@2 ", true, true, {60 * kUs, 0, 0, 20 * kS, 0}},
      {"AT49F001", 0, 1, true, false, "0+16384@2 ", false, true, {20 * kUs, 20 * kS, 0, 20 * kS, 0}},
      {"AT49F001T", 0, 1, true, false, "114688+16384@114690 ", false, true, {20 * kUs, 20 * kS, 0, 20 * kS, 0}},
      {"AT49F010", 0, 1, true, false, "0+8192@2 ", true, true, {100 * kUs, 0, 0, 10 * kS, 0}},
      {"Am29LV010B", 0, 1, true, false, "", true, false, {300 * kUs, 15 * kS, 0, 11200 * kMs, 0}},
      {"Am29LV001BT", 0, 1, true, false, "", true, false, {300 * kUs, 15 * kS, 0, 14 * kS, 0}},
      {"Am29LV001BB", 0, 1, true, false, "", true, false, {300 * kUs, 15 * kS, 0, 14 * kS, 0}},
  };
  return table;
}

TEST(ParallelCatalogue, TimingClassesIdModeAndBootBlocksMatchTheFactsSheet) {
  ASSERT_EQ(parallel_catalogue().size(), behaviours().size());
  for (const Behaviour& f : behaviours()) {
    SCOPED_TRACE(f.name);
    const ParallelPartRow* p = find_parallel_part(f.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id_delay_ns, f.id_delay_ns);
    EXPECT_EQ(p->id_entry, f.id_entry);
    EXPECT_EQ(p->single_f0_exit, f.single_f0_exit);
    EXPECT_EQ(p->unloaded_bytes_kept, f.unloaded_bytes_kept);
    // Rebuilds the table's text form from the row, so number, order, bounds and status addresses
    // of the boot blocks are compared in one go.
    std::string boot;
    for (const BootBlock& b : p->boot_blocks)
      boot += std::to_string(b.first) + "+" + std::to_string(b.size) + "@" + std::to_string(b.status_address) + " ";
    EXPECT_EQ(boot, f.boot_blocks);
    EXPECT_EQ(p->boot_sector_erase, f.boot_sector_erase);
    EXPECT_EQ(p->lockout_command, f.lockout_command);
    EXPECT_EQ(p->max.byte_program_ns, f.max.byte_program_ns);
    EXPECT_EQ(p->max.sector_erase_ns, f.max.sector_erase_ns);
    EXPECT_EQ(p->max.block_erase_ns, f.max.block_erase_ns);
    EXPECT_EQ(p->max.chip_erase_ns, f.max.chip_erase_ns);
    EXPECT_EQ(p->max.page_write_ns, f.max.page_write_ns);
    // a maximum is never below the typical figure, and exists where the typical one does
    for (auto [typ, max] : {std::pair{p->byte_program_ns, p->max.byte_program_ns},
                            std::pair{p->sector_erase_ns, p->max.sector_erase_ns},
                            std::pair{p->block_erase_ns, p->max.block_erase_ns},
                            std::pair{p->chip_erase_ns, p->max.chip_erase_ns},
                            std::pair{p->page_write_ns, p->max.page_write_ns}}) {
      EXPECT_GE(max, typ);
      EXPECT_EQ(max == 0, typ == 0);
    }
    // boot blocks lie inside the part, bottom to top
    std::uint32_t end = 0;
    for (const BootBlock& b : p->boot_blocks) {
      // end holds the end of the previous block, so blocks may touch but not overlap or run out of
      // order.
      EXPECT_GE(b.first, end);
      EXPECT_LE(b.first + b.size, p->size);
      // The subtraction is unsigned, so a status address below the block wraps to a huge number
      // and fails as well. For the block at 122880 the offset is 131058 - 122880 = 8178, below
      // 8192.
      EXPECT_LT(b.status_address - b.first, b.size);
      end = b.first + b.size;
    }
  }
}

TEST(ParallelCatalogue, EraseUnitsCoverThePartAndEveryOperationHasATime) {
  for (const ParallelPartRow& p : parallel_catalogue()) {
    SCOPED_TRACE(p.name);
    for (std::span<const EraseRegion> r : {p.sectors, p.blocks}) {
      // An empty list stands for a command the part lacks, so there is no coverage to check.
      if (r.empty()) continue;
      std::uint64_t sum = 0;
      // Widened to 64 bits before the multiplication, so that a wrong entry cannot wrap round to
      // the right total.
      for (const EraseRegion& e : r) sum += std::uint64_t{e.block_size} * e.block_count;
      EXPECT_EQ(sum, p.size);
    }
    EXPECT_GT(p.chip_erase_ns, 0u);
    if (p.kind == ParallelKind::Jedec) {
      EXPECT_GT(p.byte_program_ns, 0u);
      // Units and erase time must come together: a unit list without a time would erase in no
      // time, and a time without units would never be used.
      EXPECT_EQ(p.sectors.empty(), p.sector_erase_ns == 0);
      EXPECT_EQ(p.blocks.empty(), p.block_erase_ns == 0);
    } else {
      // Page-write parts are described by page size, page time and load window. They have no
      // sector or block units, so a chip erase is the one erase they offer.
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
    // Each part is taken through ID mode twice, on a fresh model each time, once per way of
    // leaving it.
    for (bool three_cycle_exit : {false, true}) {
      SCOPED_TRACE(std::string(part.name) + (three_cycle_exit ? " AA 55 F0" : " F0"));
      VirtualClock clock;
      const std::vector<std::uint8_t> image = pattern(part.size);
      ParallelFlash flash(part, clock, image, false, {});
      auto wr = [&](std::uint32_t a, std::uint8_t v) {
        clock.advance(kBusCycleNs);
        flash.write(a, v);
      };
      wr(0x5555, 0xAA);
      wr(0x2AAA, 0x55);
      // The AA 55 already sent serves both entries: the three-cycle form ends with 90h, while the
      // other goes on with 80h, a second unlock and 60h.
      if (part.id_entry & kIdEntryThreeCycle) {
        wr(0x5555, 0x90);
      } else {
        wr(0x5555, 0x80);
        wr(0x5555, 0xAA);
        wr(0x2AAA, 0x55);
        wr(0x5555, 0x60);
      }
      clock.advance(part.id_delay_ns);
      EXPECT_EQ(flash.read(0), part.manufacturer);
      EXPECT_EQ(flash.read(1), part.device);
      // Address bit 0 chooses between manufacturer and device, and the ID repeats through the
      // array: 1234h is even and 1235h is odd. The addresses that show a boot block's lock status
      // are the exception, and neither of these is one.
      EXPECT_EQ(flash.read(0x1234), part.manufacturer);
      EXPECT_EQ(flash.read(0x1235), part.device);
      if (!three_cycle_exit && !part.single_f0_exit) continue;  // covered below
      if (three_cycle_exit) {
        wr(0x5555, 0xAA);
        wr(0x2AAA, 0x55);
      }
      wr(0x5555, 0xF0);
      clock.advance(part.id_delay_ns);
      EXPECT_EQ(flash.read(0), image[0]);
      EXPECT_EQ(flash.read(1), image[1]);
      // The part is built without data protection, so a page-write part that mistook a command
      // cycle for data would open a load. The wait lets such a load close and be written, so that
      // the comparison with the image below can catch it.
      clock.advance(100 * kNsPerMs);  // whatever a page part might have loaded is written by now
      EXPECT_EQ(flash.contents(), image);
      EXPECT_EQ(flash.log().program_operations, 0u);
      EXPECT_EQ(flash.log().erases, 0u);
    }
  }
}

TEST(ParallelFlash, CommandAddressesDecodeOnlyThePartsCommandBits) {
  struct Case {
    const char* part;
    std::uint32_t a1, a2;
    bool enters_id_mode;
  };
  // Both sides are masked with the part's command bits. With 7FFh, 1D555h becomes 555h and 0A2AAh
  // becomes 2AAh, so the sequence counts. With 7FFFh, 15555h becomes 5555h and still counts, but
  // 555h stays 555h and does not.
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
    Bench b(c.part, 0x00);
    b.unlock(c.a1, c.a2);
    b.wr(c.a1, 0x90);
    // No separate wait is needed here: the first read costs 500 ns, more than the 150 ns or zero
    // delay of the parts expected to answer. The array was filled with 00h, which is neither ID
    // byte.
    EXPECT_EQ(b.rd(0) == b.row->manufacturer && b.rd(1) == b.row->device, c.enters_id_mode);
  }
}

// The three-cycle or six-cycle ID entry, no wait.
void send_id_entry(Bench& b, bool six_cycle) {
  // Sends the form it is told to, even one that the part does not decode, whereas Bench::enter_id
  // picks a form that works.
  if (six_cycle) b.six_cycle(0x5555, 0x60);
  else b.command(0x90);
}

// After entering or leaving ID mode the part answers as before until its
// ID delay has passed.
TEST(ParallelFlash, IdModeChangesTakeEffectAfterThePartsDelay) {
  struct Case {
    const char* part;
    bool leaving;
    std::uint64_t after_ns;  // since the command's last cycle
    bool answers_id;
  };
  const Case cases[] = {
      {"AT29C512", false, 10 * kMs - 1, false}, {"AT29C512", false, 10 * kMs, true},
      {"AT29LV010A", false, 9 * kMs, false},    {"AT29LV512", false, 10 * kMs, true},
      {"W29EE011", false, 10 * kUs - 1, false}, {"W29EE011", false, 10 * kUs, true},
      {"SST29EE010", false, 9 * kUs, false},    {"SST39VF010", false, 149, false},
      {"SST39VF010", false, 150, true},         {"AT49F512", false, 0, true},
      {"AT29C512", true, 10 * kMs - 1, true},   {"AT29C512", true, 10 * kMs, false},
      {"W29C011A", true, 10 * kUs - 1, true},   {"W29C011A", true, 10 * kUs, false},
      {"Am29LV010B", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.leaving ? " exit +" : " entry +") + std::to_string(c.after_ns));
    const std::vector<std::uint8_t> image = pattern(find_parallel_part(c.part)->size);
    Bench b(c.part, image);
    const bool six = !(b.row->id_entry & kIdEntryThreeCycle);
    if (c.leaving) {
      // enter_id waits out the entry delay, so ID mode is in force before the exit is sent and
      // after_ns measures the exit alone.
      b.enter_id();
      b.command(0xF0);
    } else {
      send_id_entry(b, six);
    }
    // Moves the clock by hand and then reads the model directly, so the read falls exactly
    // after_ns after the last command cycle. The 500 ns of a bus read would blur the step from 149
    // to 150 ns.
    b.clock.now_ns += c.after_ns;
    EXPECT_EQ(b.flash.read(0), c.answers_id ? b.row->manufacturer : image[0]);
    EXPECT_EQ(b.flash.read(1), c.answers_id ? b.row->device : image[1]);
  }
  // an exit sent before the entry took effect: the part never answers the ID
  const std::vector<std::uint8_t> image = pattern(64 * 1024);
  // Entry takes 10 ms on this part, and the exit follows some 15 us after it. The 30 reads, a
  // little over 1 ms apart, run well past both delays, so a pending entry that survived the exit
  // would show up as an ID byte.
  Bench b("AT29C512", image);
  b.command(0x90);
  b.wait(15 * kUs);
  EXPECT_EQ(b.rd(0), image[0]);
  b.command(0xF0);
  for (int step = 0; step < 30; ++step) {
    b.wait(kMs);
    ASSERT_EQ(b.rd(0), image[0]) << step;
  }
}

// Which ID entries and exits a part decodes, as its sheet lists them.
TEST(ParallelFlash, IdEntryAndExitTakeOnlyTheSequencesTheSheetLists) {
  struct Case {
    const char* part;
    bool six_cycle_entry;
    bool single_f0_exit;
    bool enters;
    bool leaves;
  };
  const Case cases[] = {
      {"W29EE011", false, false, false, false},  // AA 55 90 is not its command: ignored
      {"W29EE011", true, true, true, false},     // a lone F0 does not end ID mode
      {"W29EE011", true, false, true, true},
      {"W29C011A", false, true, true, false},
      {"W29C011A", true, false, true, true},
      {"SST29EE010", false, true, true, true},
      {"SST29EE010", true, false, true, true},
      {"AT29C512", true, true, true, true},
      {"SST39VF010", false, true, true, true},
      {"SST39VF010", true, true, false, false},  // flash has no six-cycle entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.six_cycle_entry ? " 6-cycle entry" : " 3-cycle entry") +
                 (c.single_f0_exit ? ", F0 exit" : ", AA 55 F0 exit"));
    const std::vector<std::uint8_t> image = pattern(find_parallel_part(c.part)->size);
    Bench b(c.part, image);
    send_id_entry(b, c.six_cycle_entry);
    // Twice the longest ID delay in the table, 10 ms, so an entry or exit that was accepted has
    // taken effect by the time of the read.
    b.wait(20 * kMs);
    EXPECT_EQ(b.rd(0), c.enters ? b.row->manufacturer : image[0]);
    if (c.enters) {
      // The lone F0h is a single raw write with no unlock before it; the other branch sends AA 55
      // first.
      if (c.single_f0_exit) b.wr(0x5555, 0xF0);
      else b.command(0xF0);
      b.wait(20 * kMs);
      EXPECT_EQ(b.rd(0), c.leaves ? image[0] : b.row->manufacturer);
      if (!c.leaves) {
        EXPECT_TRUE(b.logged("F0h alone ignored"));
        b.command(0xF0);  // the three-cycle exit still works
        b.wait(20 * kMs);
        EXPECT_EQ(b.rd(0), image[0]);
      }
    } else if (b.row->kind == ParallelKind::PageEeprom) {
      EXPECT_TRUE(b.logged("command 90h not decoded"));
    }
    // Long enough for a load window and a page write to finish, so a command cycle wrongly taken
    // as data would have reached the array.
    b.wait(50 * kMs);
    EXPECT_EQ(b.flash.contents(), image);  // nothing was loaded or programmed on the way
    EXPECT_EQ(b.flash.log().program_operations, 0u);
  }
}

// A command sequence whose command byte the part does not know is ignored;
// on an unprotected page-write part it loads nothing either.
TEST(ParallelFlash, UnknownCommandSequencesAreIgnoredAndLoadNothing) {
  struct Case {
    const char* part;
    std::vector<std::uint8_t> commands;  // at 5555h after AA 55 (80 means AA 55 follow)
  };
  const Case cases[] = {
      {"W29EE011", {0x90}},        {"W29EE011", {0x77}},        {"SST29EE010", {0x77}},
      {"AT29C512", {0x80, 0x33}},  {"W29EE011", {0x80, 0x30}},  {"SST29LE512", {0x80, 0x40}},
      {"SST39VF010", {0x77}},      {"W39L010", {0x80, 0x40}},   {"SST39VF010", {0x80, 0x60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.commands.back()));
    const std::vector<std::uint8_t> image = pattern(find_parallel_part(c.part)->size);
    Bench b(c.part, image);
    // One entry is sent as AA 55 c. Two entries stand for the long form, of which six_cycle
    // supplies the 80h itself: {80h, 33h} goes out as AA 55 80 AA 55 33.
    if (c.commands.size() == 1) b.command(c.commands[0]);
    else b.six_cycle(0x5555, c.commands[1]);
    b.wait(50 * kMs);
    EXPECT_EQ(b.flash.contents(), image);
    // Both counters are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(b.flash.log().program_operations + b.flash.log().erases, 0u);
    EXPECT_TRUE(b.logged("not decoded: sequence ignored"));
    b.enter_id();  // and the part still takes its commands
    EXPECT_EQ(b.rd(1), b.row->device);
  }
}

// ---------------------------------------------------------------------------
// Boot-block lockout.

TEST(ParallelFlash, LockedBootBlockIsNeverProgrammedOrErased) {
  enum Op { kProgram, kChipErase, kSectorErase, kBlockErase, kPageWrite };
  struct Case {
    const char* part;
    bool locked;
    Op op;
    std::uint32_t address;  // of the operation
    // Can differ from the address operated on: a chip erase is sent to 5555h, but the byte of
    // interest lies just inside or just outside the boot block.
    std::uint32_t check;    // the byte looked at
    bool changes;
    const char* event;      // nullptr: none expected
  };
  // Two rules meet in these rows. A locked block refuses programs and erases, and some parts also
  // refuse a sector erase of an unlocked boot block, which only a chip erase clears. A chip erase
  // on a locked part still runs, and spares just the block: with 00000h-01FFFh locked, 1FFFh keeps
  // its value and 2000h is erased.
  const Case cases[] = {
      {"AT49F512", true, kProgram, 0x0100, 0x0100, false, "program at 0x00100 ignored: boot block locked"},
      {"AT49F512", false, kProgram, 0x0100, 0x0100, true, nullptr},
      {"AT49F512", true, kProgram, 0x2000, 0x2000, true, nullptr},
      {"AT49F512", true, kChipErase, 0x5555, 0x1FFF, false, "erase left the locked boot block 0x00000-0x01FFF"},
      {"AT49F512", true, kChipErase, 0x5555, 0x2000, true, nullptr},
      {"AT49F512", false, kChipErase, 0x5555, 0x0000, true, nullptr},
      {"AT49F010", true, kChipErase, 0x5555, 0x0002, false, "erase left the locked boot block"},
      {"AT49F010", true, kChipErase, 0x5555, 0x1FFFF, true, nullptr},
      {"AT49F001", false, kSectorErase, 0x0000, 0x0000, false, "the boot block is erased only by chip erase"},
      {"AT49F001", false, kChipErase, 0x5555, 0x3FFF, true, nullptr},
      {"AT49F001", true, kChipErase, 0x5555, 0x3FFF, false, "erase left the locked boot block 0x00000-0x03FFF"},
      {"AT49F001", true, kSectorErase, 0x4000, 0x5FFF, true, nullptr},
      {"AT49F001T", false, kSectorErase, 0x1C000, 0x1C000, false, "erased only by chip erase"},
      {"AT49F001T", true, kProgram, 0x1FFFF, 0x1FFFF, false, "boot block locked"},
      {"AT49F001T", true, kProgram, 0x00000, 0x00000, true, nullptr},
      {"W39L010", true, kBlockErase, 0x1000, 0x1000, false, "block erase at 0x01000 ignored: boot block locked"},
      {"W39L010", false, kBlockErase, 0x1000, 0x1000, true, nullptr},
      {"W39L010", true, kBlockErase, 0x2000, 0x2000, true, nullptr},
      {"AT29LV010A", true, kPageWrite, 0x1E080, 0x1E080, false, "left the locked boot block as it was"},
      {"AT29LV010A", true, kPageWrite, 0x00000, 0x00000, false, "left the locked boot block as it was"},
      {"AT29LV010A", true, kPageWrite, 0x02000, 0x02000, true, nullptr},
      {"AT29LV010A", true, kChipErase, 0x5555, 0x1FFFF, false, "erase left the locked boot block 0x1E000-0x1FFFF"},
      {"Am29LV010B", true, kProgram, 0x0100, 0x0100, true, nullptr},  // no lockout on this part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.locked ? " locked, op " : " unlocked, op ") + std::to_string(c.op) +
                 " at " + std::to_string(c.address));
    // 5Ah is neither the 00h that gets programmed nor the FFh that an erase leaves, so either
    // operation shows as a change.
    Bench b(c.part, 0x5A, false, {}, ParallelSetup{.boot_block_locked = c.locked});
    switch (c.op) {
      case kProgram: b.program(c.address, 0x00); break;
      case kChipErase: b.six_cycle(0x5555, 0x10); break;
      case kSectorErase: b.six_cycle(c.address, 0x30); break;
      case kBlockErase: b.six_cycle(c.address, 0x50); break;
      case kPageWrite:
        // The prefix is needed because the page-write part in these rows refuses plain writes. One
        // loaded byte is enough, as the load closes during the wait below.
        b.command(0xA0);
        b.wr(c.address, 0x00);
        break;
    }
    // Longer than the slowest chip erase maximum in the table, 20 s, so no case is judged while
    // its operation is still running.
    b.wait(30 * kNsPerS);
    const std::uint8_t after = b.flash.peek(c.check);
    EXPECT_EQ(after != 0x5A, c.changes) << int{after};
    if (c.event) {
      EXPECT_TRUE(b.logged(c.event));
    } else if (c.op != kChipErase) {
      EXPECT_FALSE(b.logged("boot block"));
    }
  }
}

TEST(ParallelFlash, IdModeShowsTheBootBlockLockInBitZero) {
  struct Case {
    const char* part;
    bool locked;
    std::uint32_t address;
    std::uint8_t reads;
  };
  // At the status address the part reads FFh when locked and FEh when unlocked, so bit 0 is the
  // lock. At other addresses bit 0 of the address picks the ID byte as usual: 00003h gives the
  // device, and 00002h gives the manufacturer on a part whose boot block is at the top.
  const Case cases[] = {
      {"AT49F512", true, 0x00002, 0xFF},    {"AT49F512", false, 0x00002, 0xFE},
      {"AT49F001", true, 0x00002, 0xFF},    {"AT49F001T", true, 0x1C002, 0xFF},
      {"AT49F001T", false, 0x1C002, 0xFE},  {"AT49F001T", true, 0x00002, 0x1F},  // the boot block is at the top
      {"AT49F010", false, 0x00002, 0xFE},   {"W39L010", true, 0x00002, 0xFF},
      {"AT29LV010A", true, 0x1FFF2, 0xFF},  {"AT29LV010A", false, 0x00002, 0xFE},
      {"AT49F512", true, 0x00003, 0x03},    {"SST39VF010", false, 0x00002, 0xBF},
      {"Am29LV010B", true, 0x00002, 0x01},  // no lockout: the ID mirrors
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.locked ? " locked at " : " unlocked at ") + std::to_string(c.address));
    // None of the expected answers is 00h, so a part that had stayed in read-array mode would fail
    // here.
    Bench b(c.part, 0x00, false, {}, ParallelSetup{.boot_block_locked = c.locked});
    b.enter_id();
    EXPECT_EQ(b.rd(c.address), c.reads);
    // Reading the lock status does not end ID mode.
    EXPECT_EQ(b.rd(0), b.row->manufacturer);
  }
}

TEST(ParallelFlash, LockoutCommandLocksTheBootBlockForGood) {
  Bench b("AT49F512", 0x5A);
  b.six_cycle(0x5555, 0x40);
  EXPECT_TRUE(b.logged("boot block lockout enabled"));
  EXPECT_TRUE(b.flash.boot_block_locked());
  b.program(0x10, 0x00);
  // Sent with no wait after the program. The refused program must leave the part idle, because a
  // busy part would ignore this erase and 2000h would keep its 5Ah.
  b.six_cycle(0x5555, 0x10);
  b.wait(30 * kNsPerS);
  EXPECT_EQ(b.flash.peek(0x10), 0x5A);
  EXPECT_EQ(b.flash.peek(0x2000), 0xFF);
  b.enter_id();
  EXPECT_EQ(b.rd(2), 0xFF);

  // The counterpart: this part has a boot block that can be set up as locked, but the 40h command
  // does not lock it, and the status byte still reads FEh.
  Bench w("W39L010", 0x5A);  // no lockout command on its sheet
  w.six_cycle(0x5555, 0x40);
  EXPECT_FALSE(w.flash.boot_block_locked());
  w.enter_id();
  EXPECT_EQ(w.rd(2), 0xFE);
}

// ---------------------------------------------------------------------------
// Timing classes.

TEST(ParallelFlash, MaxTimingClassTakesTheDatasheetMaxima) {
  enum Op { kProgram, kChipErase, kSectorErase, kBlockErase, kPageWrite };
  struct Case {
    const char* part;
    Op op;
    // A pointer to the member under test, so one table row can pick the same time out of the row's
    // maxima, its typical figures and the model's own times().
    std::uint64_t ParallelTimes::*time;
  };
  const Case cases[] = {
      {"SST39VF010", kProgram, &ParallelTimes::byte_program_ns},
      {"AT49F512", kChipErase, &ParallelTimes::chip_erase_ns},
      {"Am29LV001BT", kSectorErase, &ParallelTimes::sector_erase_ns},
      {"Pm39LV010", kBlockErase, &ParallelTimes::block_erase_ns},
      {"W29EE011", kPageWrite, &ParallelTimes::page_write_ns},
      {"AT29C512", kPageWrite, &ParallelTimes::page_write_ns},
  };
  for (const Case& c : cases) {
    for (TimingClass timing : {TimingClass::Typical, TimingClass::Max}) {
      SCOPED_TRACE(std::string(c.part) + (timing == TimingClass::Max ? " max" : " typical"));
      Bench b(c.part, 0x5A, false, {}, ParallelSetup{.timing = timing});
      // The row keeps its typical times as separate fields. They are gathered into a ParallelTimes
      // in that struct's field order, so that the same member pointer applies to both classes.
      const std::uint64_t want = timing == TimingClass::Max ? b.row->max.*c.time : ParallelTimes{
          b.row->byte_program_ns, b.row->sector_erase_ns, b.row->block_erase_ns, b.row->chip_erase_ns,
          b.row->page_write_ns}.*c.time;
      EXPECT_EQ(b.flash.times().*c.time, want);
      std::uint64_t start = 0;
      switch (c.op) {
        case kProgram: b.program(0x100, 0x00); break;
        case kChipErase: b.six_cycle(0x5555, 0x10); break;
        case kSectorErase: b.six_cycle(0x100, 0x30); break;
        case kBlockErase: b.six_cycle(0x100, 0x50); break;
        case kPageWrite:
          b.command(0xA0);
          b.wr(0x100, 0x00);
          break;
      }
      // The clock stands at the last write cycle, where a program or erase begins. A page write
      // begins later, when the load window closes, so byte_load_ns is added for it.
      start = b.clock.now_ns + (c.op == kPageWrite ? b.row->byte_load_ns : 0);
      // Set to absolute values, so the two reads below fall on the last busy nanosecond and the
      // next on the first idle one.
      b.clock.now_ns = start + want - 1;
      EXPECT_NE(b.flash.read(0x100), b.flash.read(0x100));  // still busy: DQ6 toggles
      b.clock.now_ns = start + want;
      EXPECT_EQ(b.flash.read(0x100), b.flash.read(0x100));
      // 00h or FFh by now, depending on the operation; an operation that took its time but did
      // nothing would leave 5Ah.
      EXPECT_NE(b.flash.peek(0x100), 0x5A);
    }
  }
}

// ---------------------------------------------------------------------------
// JEDEC flash: byte program, status, erase.

TEST(ParallelFlash, ByteProgramOnlyClearsBits) {
  for (const char* part : {"SST39VF010", "Am29LV010B", "AT49F010"}) {
    SCOPED_TRACE(part);
    // With F0h in the array, programming 3Ch can clear bits 7 and 6 but cannot set bits 3 and 2:
    // F0h & 3Ch = 30h.
    Bench b(part, 0xF0);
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
    // The program that could not change anything still counts as an operation, because the part
    // ran its cycle.
    EXPECT_EQ(b.flash.log().program_operations, 3u);
    EXPECT_EQ(b.rd(0x11), 0xF0);
  }
}

TEST(ParallelFlash, ProgramOverOldDataLogsOnlyAFewAddresses) {
  Bench b("SST39VF010", 0x00);
  for (std::uint32_t a = 0; a < 1000; ++a) {
    b.program(a, 0xFF);
    // Equal to this part's maximum program time, so each program finds the part idle and fails for
    // its data, not for being busy.
    b.wait(20 * kNsPerUs);
  }
  // Each of the 1000 programs fails to set bits, but the log keeps at most 20 such events and
  // counts the others as dropped, which leaves at least 980.
  EXPECT_LE(b.count_logged("could not set bits"), 20);
  EXPECT_GT(b.flash.log().events_dropped, 900u);
}

TEST(ParallelFlash, BusyPartAnswersDataPollingAndToggleUntilTheDatasheetTime) {
  Bench b("SST39VF010");
  b.program(0x2000, 0x5A);
  const std::uint64_t start = b.clock.now_ns;
  const std::uint8_t s1 = b.flash.read(0x2000);
  const std::uint8_t s2 = b.flash.read(0x7777);  // status at any address
  EXPECT_EQ(s1 & 0x80, 0x80);  // DQ7 = complement of bit 7 of 5Ah
  EXPECT_EQ(s2 & 0x80, 0x80);
  EXPECT_NE(s1 & 0x40, s2 & 0x40);  // DQ6 toggles on every read
  // The third read toggles against the second, so DQ6 changes with each status read and not just
  // once.
  EXPECT_EQ((b.flash.read(0) ^ s2) & 0x40, 0x40);

  b.wr(0x5555, 0xAA);  // a command while busy is ignored
  b.wr(0x2AAA, 0x55);
  b.wr(0x5555, 0xA0);
  b.wr(0x3000, 0x00);
  EXPECT_TRUE(b.logged("ignored: part busy"));

  // Counted from the program's last cycle, which takes back the 2 us that the ignored writes cost.
  // DQ7 is the complement of the data until the very end, so a busy read cannot equal 5Ah.
  b.clock.now_ns = start + b.row->byte_program_ns - 1;
  EXPECT_NE(b.flash.read(0x2000), 0x5A);
  b.clock.now_ns = start + b.row->byte_program_ns;
  EXPECT_EQ(b.flash.read(0x2000), 0x5A);
  EXPECT_EQ(b.flash.read(0x3000), 0xFF);
  EXPECT_EQ(b.flash.log().program_operations, 1u);

  Bench hi("SST39VF010");  // bit 7 set in the data: DQ7 reads 0
  hi.program(0x10, 0x80);
  EXPECT_EQ(hi.flash.read(0x10) & 0x80, 0x00);
}

TEST(ParallelFlash, ChipEraseSetsEveryByteAfterTheEraseTime) {
  for (const char* part : {"SST39VF010", "AT49F512", "Am29LV001BB", "SST29EE010"}) {
    SCOPED_TRACE(part);
    // Built with data protection on, which must not stop the six-cycle erase of the page-write
    // part in this list.
    Bench b(part, 0x00, true);
    b.six_cycle(0x5555, 0x10);
    const std::uint64_t start = b.clock.now_ns;
    const std::uint8_t s1 = b.flash.read(0x100), s2 = b.flash.read(0x100);
    EXPECT_EQ(s1 & 0x80, 0);  // DQ7 reads 0 during an erase
    EXPECT_EQ(s2 & 0x80, 0);
    EXPECT_NE(s1 & 0x40, s2 & 0x40);
    b.clock.now_ns = start + b.row->chip_erase_ns - 1;
    // An array already erased would read FFh here, so DQ7 at 0 shows that the erase lasts its full
    // time.
    EXPECT_EQ(b.flash.read(0x100) & 0x80, 0);
    b.clock.now_ns = start + b.row->chip_erase_ns;
    EXPECT_EQ(b.flash.contents(), std::vector<std::uint8_t>(b.row->size, 0xFF));
    EXPECT_EQ(b.flash.log().erases, 1u);
  }
}

TEST(ParallelFlash, SectorAndBlockEraseClearExactlyTheirUnit) {
  struct Case {
    const char* part;
    std::uint8_t command;
    std::uint32_t address, first, length;  // length 0: the part ignores the command
  };
  // The ranges follow the region lists in facts(). A part that begins with one 16 KiB sector and
  // two of 8 KiB has its second sector at 04000h-05FFFh, so an erase at 05000h clears 2000h bytes
  // from 04000h.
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
      {"AT49F001T", 0x30, 0x1A000, 0x1A000, 0x2000},
      {"AT49F001T", 0x30, 0x00000, 0x00000, 0x10000},
      {"AT49F001T", 0x30, 0x1C000, 0, 0},  // the boot block: chip erase only
      {"AT49F001", 0x30, 0x03FFF, 0, 0},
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
    b.wait(20 * kNsPerS);
    const std::vector<std::uint8_t>& data = b.flash.contents();
    std::uint32_t wrong = 0;
    // Checks the whole array, so an erase that spills over fails as surely as one that falls
    // short. i >= first is tested before the subtraction, which therefore cannot wrap, and a
    // length of 0 makes the range empty, so each byte must still be 00h.
    for (std::uint32_t i = 0; i < data.size(); ++i)
      wrong += data[i] != ((i >= c.first && i - c.first < c.length) ? 0xFF : 0x00);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(b.flash.log().erases, c.length ? 1u : 0u);
    b.enter_id();  // the part is back in read-array and takes commands
    EXPECT_EQ(b.rd(0), b.row->manufacturer);
  }
}

TEST(ParallelFlash, SectorEraseTakesTheSectorTime) {
  Bench b("Am29LV001BT", 0x00);
  // One sector, so the part must use its sector time, not the chip time. The array starts at 00h;
  // an erase that ended early would already read FFh, and its bit 7 would fail the first check.
  b.six_cycle(0x4000, 0x30);
  const std::uint64_t start = b.clock.now_ns;
  b.clock.now_ns = start + b.row->sector_erase_ns - 1;
  EXPECT_EQ(b.flash.read(0x4000) & 0x80, 0);
  b.clock.now_ns = start + b.row->sector_erase_ns;
  EXPECT_EQ(b.flash.read(0x4000), 0xFF);
}

TEST(ParallelFlash, WrongOrIncompleteSequencesChangeNothing) {
  struct Op {
    bool read;
    std::uint32_t address;
    // Not used for a read.
    std::uint8_t value;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
  };
  // Each row spoils one point of a program, ID entry or erase sequence and then carries on as if
  // nothing had happened. The 00h written to 100h is the probe: if the part still accepted the A0h
  // before it, that byte would be cleared. A read or an F0h in the middle must drop the sequence
  // too.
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
  // One part compares 15 address bits and the other 11. The wrong addresses 2AABh and 5554h differ
  // in bit 0, so both parts must reject them.
  for (const char* part : {"SST39VF010", "Am29LV001BT"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(part) + ": " + c.what);
      Bench b(part);
      for (const Op& op : c.ops) {
        if (op.read) b.rd(op.address);
        else b.wr(op.address, op.value);
      }
      b.wait(20 * kNsPerS);
      EXPECT_EQ(b.rd(0x100), 0xFF);
      EXPECT_EQ(b.rd(0), 0xFF);  // not in ID mode
      EXPECT_EQ(b.flash.log().program_operations, 0u);
      // The array is blank from the start, so an unwanted erase would leave no mark in the data.
      // Only this counter shows it.
      EXPECT_EQ(b.flash.log().erases, 0u);
      // A broken sequence must not leave the decoder waiting halfway, or this one would be
      // misread.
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
  // Fills the page 400h-47Fh exactly. The loads are 500 ns apart and each one restarts the load
  // window.
  for (std::uint32_t i = 0; i < 128; ++i) b.wr(0x400 + i, static_cast<std::uint8_t>(i ^ 0x5A));
  const std::uint64_t closed = b.clock.now_ns + b.row->byte_load_ns;  // tBLC after the last load
  b.clock.now_ns = closed;
  EXPECT_EQ(b.flash.read(0x47F), 0x00);  // still loading: the array answers
  b.clock.now_ns = closed + 1;
  const std::uint8_t s1 = b.flash.read(0x400), s2 = b.flash.read(0x47F);
  const std::uint8_t last = 127 ^ 0x5A;
  // While the write cycle runs, DQ7 is the complement of bit 7 of the last byte loaded. That byte
  // is 7Fh ^ 5Ah = 25h with bit 7 clear, so DQ7 reads 1 at either address.
  EXPECT_EQ(s1 & 0x80, ~last & 0x80);
  EXPECT_NE(s1 & 0x40, s2 & 0x40);
  // The write cycle is timed from the moment the window closes, not from the first read that
  // notices it.
  b.clock.now_ns = closed + b.row->page_write_ns - 1;
  EXPECT_NE(b.flash.read(0x47F), last);
  b.clock.now_ns = closed + b.row->page_write_ns;
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(b.flash.read(0x400 + i), i ^ 0x5A) << i;
  EXPECT_EQ(b.rd(0x3FF), 0x00);
  EXPECT_EQ(b.rd(0x480), 0x00);
  EXPECT_EQ(b.flash.log().program_operations, 1u);
}

// The load phase runs until tBLC passes without a load; reads meanwhile
// answer the array and do not end it. Bytes not loaded come out FFh, or
// keep their contents where the sheet calls them indeterminate.
TEST(ParallelFlash, PageLoadEndsOnlyWhenTheByteLoadWindowExpires) {
  struct Case {
    const char* part;
    bool unloaded_kept;
  };
  for (const Case& c : {Case{"SST29EE010", false}, Case{"W29EE011", false}, Case{"AT29C512", true},
                        Case{"AT29LV010A", true}}) {
    SCOPED_TRACE(c.part);
    const std::vector<std::uint8_t> old = pattern(find_parallel_part(c.part)->size);
    Bench b(c.part, old);
    b.command(0xA0);
    // Each load arrives at the last possible moment. After a write the read takes 500 ns, the wait
    // takes tBLC - 1000 ns and the next write takes 500 ns, which adds up to exactly tBLC.
    for (std::uint32_t a = 0x4000; a < 0x4010; ++a) {
      b.wr(a, 0x00);
      EXPECT_EQ(b.rd(a), old[a]);  // the array, not status: the part is still loading
      b.wait(b.row->byte_load_ns - 2 * kBusCycleNs);
    }
    b.wr(0x4070, 0x11);  // a load just inside the window still counts
    b.wait(b.row->byte_load_ns - kBusCycleNs);
    EXPECT_EQ(b.rd(0x4000), old[0x4000]);  // exactly tBLC after the last load: still loading
    // The operation is counted once the write cycle starts; an open load does not count yet.
    EXPECT_EQ(b.flash.log().program_operations, 0u);
    EXPECT_NE(b.rd(0x4000), b.rd(0x4000));  // then the write cycle runs: DQ6 toggles
    b.wait(b.row->page_write_ns);
    for (std::uint32_t a = 0x4000; a < 0x4080; ++a) {
      // The two loaded areas come first. For the rest of the page the part decides: its old
      // contents or FFh.
      const std::uint8_t want = a < 0x4010 ? 0x00 : a == 0x4070 ? 0x11 : c.unloaded_kept ? old[a] : 0xFF;
      ASSERT_EQ(b.flash.peek(a), want) << a;
    }
    EXPECT_EQ(b.flash.peek(0x4080), old[0x4080]);
    EXPECT_EQ(b.flash.log().program_operations, 1u);
  }
}

TEST(ParallelFlash, PageWriteErasesTheBytesThatWereNotLoaded) {
  Bench b("W29EE011", 0x00, true);
  b.command(0xA0);
  // Loading FFh gives the same result as not loading the byte at all on this part.
  b.wr(0x405, 0xFF);
  b.wr(0x406, 0x12);
  b.wr(0x470, 0x80);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);  // the window closes on its own
  for (std::uint32_t a = 0x400; a < 0x480; ++a) {
    const std::uint8_t want = a == 0x406 ? 0x12 : a == 0x470 ? 0x80 : 0xFF;
    ASSERT_EQ(b.flash.peek(a), want) << a;
  }
  EXPECT_EQ(b.flash.peek(0x480), 0x00);
  b.command(0xA0);  // any value can be written: the page is erased first
  // EDh is the bitwise complement of 12h. A program without an erase could only leave 12h & EDh =
  // 00h.
  b.wr(0x406, 0xED);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.rd(0x406), 0xED);
}

TEST(ParallelFlash, PlainWritesLoadOnlyWhereThePartAllowsIt) {
  struct Case {
    const char* part;
    bool data_protected;
    bool plain_write_loads;
  };
  // Three rows are set up without protection and still refuse the plain write: their catalogue
  // rows have sdp_required set, which takes precedence over the setup.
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
      // The array was filled with 00h, so that is what a part keeps where it does not erase the
      // unloaded bytes.
      const std::uint8_t unloaded = b.row->unloaded_bytes_kept ? 0x00 : 0xFF;
      for (std::uint32_t a = 0x100; a < 0x180; ++a) ASSERT_EQ(b.flash.peek(a), a == 0x105 ? 0x12 : unloaded) << a;
      EXPECT_EQ(b.flash.log().program_operations, 1u);
      EXPECT_TRUE(b.flash.log().events.empty());
    } else {
      EXPECT_EQ(b.flash.contents(), std::vector<std::uint8_t>(b.row->size, 0x00));
      EXPECT_TRUE(b.logged("write refused by data protection"));
    }
    // The bytes on either side of the page 100h-17Fh must be untouched.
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
  // 100 refused writes in a row make one event.
  for (std::uint32_t a = 0; a < 300; a += 3) b.wr(a, 0xFF);
  b.wait(10 * kNsPerMs);
  EXPECT_EQ(b.flash.contents(), std::vector<std::uint8_t>(b.row->size, 0x00));
  EXPECT_EQ(b.count_logged("write refused by data protection"), 1);
  // An accepted write ends the run of refusals, so the next refusal is logged afresh and the count
  // below becomes 2.
  b.command(0xA0);
  b.wr(0x1000, 0x01);
  b.wait(10 * kNsPerMs);
  for (std::uint32_t a = 0; a < 300; a += 3) b.wr(a, 0xFF);
  EXPECT_EQ(b.count_logged("write refused by data protection"), 2);
}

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
    // With gap 1 the second load comes exactly tBLC after the first, or one nanosecond later with
    // extra_ns. With gap 0 it comes one bus cycle after. The write goes to the model directly, so
    // no further time is added.
    b.clock.now_ns = first + c.gap * b.row->byte_load_ns + static_cast<std::uint64_t>(c.extra_ns);
    if (c.gap == 0) b.clock.now_ns += kBusCycleNs;
    b.flash.write(c.second_address, 0x22);
    b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
    EXPECT_EQ(b.flash.peek(0x400), 0x11);
    // A second byte that was not loaded reads FFh if it lies in the page being written, since that
    // page is erased, and 00h if it lies in the next page, which is not touched.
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
  b.wait(b.row->byte_load_ns + 1);  // window closed, write cycle runs
  // The whole sequence meets a busy part. Its prefix must not be remembered either, or the byte at
  // 100h would be loaded. The four ignored writes are logged as one event.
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
  // Without the disable command, this write to a part built as protected would be refused.
  b.wr(0x300, 0x42);  // plain write now loads
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.flash.peek(0x300), 0x42);
  EXPECT_EQ(b.flash.peek(0x301), 0xFF);
  EXPECT_TRUE(b.logged("data protection disabled"));

  b.command(0xA0);  // a protected write turns protection back on
  b.wr(0x800, 0x43);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.flash.peek(0x800), 0x43);
  // Refused, since the prefixed write just above switched protection back on; 300h keeps the 42h
  // from the earlier write.
  b.wr(0x300, 0x00);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.flash.peek(0x300), 0x42);
  EXPECT_TRUE(b.logged("data protection enabled"));
  EXPECT_TRUE(b.logged("write refused by data protection"));
}

TEST(ParallelFlash, ProtectedWritePrefixLapsesWithTheLoadWindow) {
  Bench b("SST29EE010", 0x00, true);
  b.command(0xA0);
  // One nanosecond past the window with nothing loaded. The prefix has lapsed, so the next write
  // is a plain one and the protected part refuses it.
  b.wait(b.row->byte_load_ns + 1);
  b.wr(0x400, 0x11);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  EXPECT_EQ(b.flash.peek(0x400), 0x00);
  EXPECT_EQ(b.flash.log().program_operations, 0u);
}

TEST(ParallelFlash, UnprotectedPartTakesABrokenCommandAsData) {
  Bench b("W29EE011", 0x00, false);
  b.wr(0x5555, 0xAA);  // looks like an unlock, but the next cycle is data
  // 5556h is not the second unlock address, so the first cycle turns out to be data too. Both
  // bytes lie in the page 5500h-557Fh and are written in one operation.
  b.wr(0x5556, 0x11);
  b.wait(b.row->byte_load_ns + b.row->page_write_ns + 1);
  for (std::uint32_t a = 0x5500; a < 0x5580; ++a)
    ASSERT_EQ(b.flash.peek(a), a == 0x5555 ? 0xAA : a == 0x5556 ? 0x11 : 0xFF) << a;
  EXPECT_EQ(b.flash.log().program_operations, 1u);

  Bench c("W29EE011", 0x00, false);
  c.unlock();  // two command cycles, then data: the loads 5555h and 2AAAh lie in different pages
  // The first load, at 5555h, fixes the page as 5500h. The 55h at 2AAAh and the 77h at 2AABh fall
  // outside it and are dropped, so their page keeps its 00h while 5554h is erased to FFh.
  c.wr(0x2AAB, 0x77);
  c.wait(c.row->byte_load_ns + c.row->page_write_ns + 1);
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
    const std::uint8_t s1 = b.rd(0x10), s2 = b.rd(0x10);
    // The byte being written is 00h, so DQ7, its complement, stays at 1 however long the test
    // waits.
    EXPECT_EQ(s1 & 0x80, 0x80);
    EXPECT_NE(s1 & 0x40, s2 & 0x40);
    // New data reaches the array when the operation ends, which never happens here, so peek still
    // finds the old byte while reads give status.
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
    // 33h differs from the 00h written below and from the FFh of an erase, so anything that got
    // through would show. The page-write part is unprotected, which means its plain write at 20h
    // would otherwise load.
    Bench b(part, 0x33, false, faults);
    b.command(0x90);
    EXPECT_EQ(b.rd(0), 0x33);
    b.program(0x10, 0x00);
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
    // The fields are address, mask of the stuck bits, and the value they hold. A read of FFh
    // becomes 7Eh | 01h = 7Fh, and a read of 00h becomes 01h.
    faults.stuck_bits = {{0x10, 0x81, 0x01}};  // bit 7 stuck at 0, bit 0 stuck at 1
    Bench b(part, 0xFF, false, faults);
    EXPECT_EQ(b.rd(0x10), 0x7F);
    EXPECT_EQ(b.rd(0x11), 0xFF);
    b.program(0x10, 0x00);
    // One wait for both kinds of part: load window and page write for the one, 20 us for a byte
    // program on the other.
    b.wait(b.row->byte_load_ns + b.row->page_write_ns + 20 * kNsPerUs);
    EXPECT_EQ(b.rd(0x10), 0x01);
    b.six_cycle(0x5555, 0x10);
    b.wait(b.row->chip_erase_ns);
    // An erase cannot bring bit 7 back, while the neighbour at 11h, which has no stuck bits, reads
    // a full FFh.
    EXPECT_EQ(b.rd(0x10), 0x7F);
    EXPECT_EQ(b.rd(0x11), 0xFF);
  }
}

}  // namespace
}  // namespace tarnex::sim
