// The mask ROM part: what an emulator's card carries in place of a flash.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/ati_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"

namespace tarnex::test {
namespace {

// Builds a simulated ATI card whose flash part is "rom" and checks that it reads back its image
// and ignores command cycles, writes and a programming run. The fixture turns on ROM decoding and
// ROM writes first, so that the cycles reach the part before its contents are compared. Contents
// are compared both through the memory window and through the part's host view. The tests outside
// the fixture build their own machines, for refused settings and for whole save and program runs.
// Both bases must match the BAR values in rom_machine.
constexpr std::uint32_t kRegBase = 0xFF8F0000;
constexpr std::uint32_t kRomBase = 0xFF8C0000;

// Keeps bits 24 to 31 of the product, so neighbouring bytes differ: offsets 0, 1 and 2 give 0x00,
// 0x9E and 0x3C. A shifted or swapped read then shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  return v;
}

std::string rom_machine(const std::string& flash) {
  return machine_json({ati_device(1, 0, "0x5159", "\"flash\": {" + flash + "}",
                                  R"("bars": { "0x10": "0xE0000008", "0x14": "0x0000C001", )"
                                  R"("0x18": "0xFF8F0000", "0x30": "0xFF8C0000" })")});
}

class MaskRom : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image must be on disk before the machine that names it is built.
    write_file("card.rom", image_);
    m_ = machine_from_json(rom_machine(R"("part": "rom", "image": "card.rom")"));
    // Bit 0 of the PCI expansion ROM BAR turns its decoding on; the window reads below depend on
    // it.
    ASSERT_EQ(m_->bios_config_write(1, 0, 0x30, 4, kRomBase | 1), 0x00);
    m_->mem_write(kRegBase + 0x30, 4, 0x80);  // ROM writes reach the socket
  }
  std::uint8_t rom(std::uint32_t offset) { return static_cast<std::uint8_t>(m_->mem_read(kRomBase + offset, 1)); }
  void cycle(std::uint32_t offset, std::uint8_t value) { m_->mem_write(kRomBase + offset, 1, value); }
  std::vector<std::uint8_t> window(std::uint32_t length) {
    std::vector<std::uint8_t> v(length);
    for (std::uint32_t i = 0; i < length; ++i) v[i] = rom(i);
    return v;
  }
  sim::FlashView& part() { return *m_->flashes().at(0).view; }

  // Declared first, so it is destroyed last, after the machine.
  ScratchDir dir_;
  // 40000 is no power of two: the part rounds up to 65536, which leaves 25536 bytes of padding to
  // check.
  std::vector<std::uint8_t> image_ = pattern(40000);
  std::unique_ptr<sim::Machine> m_;
};

TEST_F(MaskRom, ReadsGiveTheImageInAPartOfThePowerOfTwoAboveIt) {
  EXPECT_EQ(part().part_name(), "rom");
  EXPECT_EQ(flash_diff(window(0x10000), padded(image_, 0x10000)), "");
  EXPECT_EQ(rom(0x10000), image_[0]);  // 64 KB of address lines: the window repeats it
  EXPECT_EQ(rom(0x10001), image_[1]);
}

TEST_F(MaskRom, CommandsAndWritesChangeNothingAndIdModeShowsTheArray) {
  const std::vector<std::uint8_t> before = window(0x10000);
  struct Sequence {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> cycles;
  };
  // All sequences run on one machine with no reset between them, so a mode left on by one would
  // also spoil the next.
  const Sequence sequences[] = {
      {"three-cycle ID entry", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}}},
      {"six-cycle ID entry", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x55},
                              {0x5555, 0x60}}},
      {"byte program", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}, {0x0010, 0x00}}},
      {"chip erase", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x55},
                      {0x5555, 0x10}}},
      {"protected page write", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}, {0x0080, 0x12}, {0x0081, 0x34}}},
      {"plain writes", {{0x0000, 0x00}, {0x0001, 0x00}, {0xFFFF, 0x00}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.what);
    for (const auto& [offset, value] : s.cycles) cycle(offset, value);
    m_->clock.advance(20'000'000);  // any datasheet delay has passed
    // A flash in ID mode would answer offsets 0 and 1 with its maker and device codes instead of
    // image bytes.
    EXPECT_EQ(rom(0), image_[0]);
    EXPECT_EQ(rom(1), image_[1]);
    EXPECT_EQ(flash_diff(window(0x10000), before), "");
  }
  EXPECT_EQ(flash_diff(part().host_view(), padded(image_, 0x10000)), "");
  EXPECT_EQ(part().flash_log().erases, 0u);
  EXPECT_EQ(part().flash_log().program_operations, 0u);
}

TEST(MaskRomFile, NeedsAnImageAndTakesNoFlashOnlySettings) {
  ScratchDir dir;
  write_file("card.rom", pattern(4096));
  // 0x20001 is one byte more than 128 KB.
  write_file("big.rom", pattern(0x20001));
  struct Case {
    const char* flash;
    const char* field;
  };
  const Case cases[] = {
      {R"("part": "rom")", "flash.image"},
      {R"("part": "rom", "image": "big.rom")", "flash.image"},
      {R"("part": "rom", "image": "card.rom", "boot_block_locked": true)", "flash.boot_block_locked"},
      {R"("part": "rom", "image": "card.rom", "wiring": "sideways")", "flash.wiring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flash);
    try {
      machine_from_json(rom_machine(c.flash));
      ADD_FAILURE() << "accepted";
    } catch (const sim::MachineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  // a size of its own, as a variant gives it
  auto m = machine_from_json(rom_machine(R"("part": "rom", "image": "card.rom", "variant": {"size": 65536})"));
  // The 4096-byte image would otherwise get a 4096-byte part.
  EXPECT_EQ(m->flashes().at(0).view->host_view().size(), 65536u);
}

TEST(MaskRomRun, SaveGivesTheImageAndProgramIsRefusedUntouched) {
  ScratchDir dir;
  const std::vector<std::uint8_t> image = pattern(0x8000);
  write_file("card.rom", image);
  write_file("tarnex.cfg", example_cfg());
  auto m = machine_from_json(rom_machine(R"("part": "rom", "image": "card.rom")"));
  const RunResult saved = run(*m, {"-s", "saved.rom"});
  EXPECT_EQ(saved.status, 0) << saved.out;
  const std::vector<std::uint8_t> got = read_bytes("saved.rom");
  // Stops the test before the iterator arithmetic below: a longer save would run past the image,
  // and an empty one would compare nothing.
  ASSERT_TRUE(!got.empty() && got.size() <= image.size()) << saved.out;
  EXPECT_EQ(flash_diff(got, std::vector<std::uint8_t>(image.begin(), image.begin() + got.size())), "");
  const RunResult programmed = run(*m, {"-p", "saved.rom"}, "y");
  EXPECT_NE(programmed.status, 0) << programmed.out;
  EXPECT_EQ(flash_diff(m->flashes().at(0).view->host_view(), padded(image, 0x8000)), "");
}

}  // namespace
}  // namespace tarnex::test
