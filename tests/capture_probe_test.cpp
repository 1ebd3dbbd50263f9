// A serial part asked who it is through the ATI serial-EEPROM engine, with
// read-only instructions only: every catalogue part is named (or the parts
// its datasheet answers cannot tell apart), and the part and the engine
// are as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "nv/dspcfg.h"
#include "capture/capture.h"
#include "capture/capture_probe.h"
#include "harness.h"
#include "nv_board.h"
#include "platform/platform.h"
#include "sim/ati_adapter.h"
#include "sim/serial_flash.h"

namespace tarnex::test {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  return v;
}

struct Asked {
  std::vector<std::string> names;
  std::string answers;
};

// Binds the machine, turns on ROM decoding, asks the part, puts decoding back.
Asked ask(sim::Machine& m) {
  bind_with_definitions(m, example_cfg());
  DWORD reg_bar = 0, rom_bar = 0;
  pcibios_read_dword(1, 0, 0x18, &reg_bar);
  pcibios_read_dword(1, 0, 0x30, &rom_bar);
  pcibios_write_dword(1, 0, 0x30, rom_bar | 1);
  Window reg = map_physical(reg_bar & ~0xFu, 0x1000);
  Window rom = map_physical(rom_bar & ~0x7FFu, 0x20000);
  const std::vector<capture::SerialAnswer> answers = capture::ask_ati_serial_part(reg, rom);
  unmap_physical(rom);
  unmap_physical(reg);
  pcibios_write_dword(1, 0, 0x30, rom_bar);
  unbind_machine();
  return {capture::serial_candidates(answers), capture::answers_text(answers)};
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

TEST(CaptureSerialProbe, NamesEveryCataloguePartAndChangesNothing) {
  // Parts whose answers to 9Fh, ABh, 15h and 90h are the same by their datasheets.
  const std::vector<std::pair<std::string, std::string>> alike = {
      {"SST25VF512", "SST25VF512"},  {"AT25F512", "AT25F512 AT25F1024"}, {"AT25F1024", "AT25F512 AT25F1024"},
  };
  constexpr std::uint32_t kCntl1 = 0x09000000, kCntl2 = 0x0000ABCD;
  for (const sim::SerialPartRow& row : sim::serial_catalogue()) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    const std::vector<std::uint8_t> image = pattern(row.size);
    write_file("card.rom", image);
    auto m = machine_from_json(machine_json({ati_device(
        1, 0, "0x5960",
        std::string("\"rom_type\": 6, \"registers\": {\"0x1C0\": \"0x09000000\", \"0x1C4\": \"0x0000ABCD\"}, ") +
            "\"flash\": {\"part\": \"" + row.name + "\", \"image\": \"card.rom\"}")}));
    const Asked got = ask(*m);
    std::string want = row.name;
    for (const auto& [name, group] : alike)
      if (name == row.name) want = group;
    EXPECT_EQ(joined(got.names), want) << got.answers;
    auto* ati = static_cast<sim::AtiAdapter*>(m->function_at(1, 0));
    EXPECT_EQ(flash_diff(ati->host_view(), image), "");
    const sim::FlashLog& log = m->flashes().at(0).view->flash_log();
    EXPECT_EQ(log.erases, 0u);
    EXPECT_EQ(log.program_operations, 0u);
    EXPECT_TRUE(log.events.empty()) << log.events.front();
    std::uint32_t reg_bar = 0;
    ASSERT_EQ(m->bios_config_read(1, 0, 0x18, 4, &reg_bar), 0x00);
    EXPECT_EQ(m->mem_read((reg_bar & ~0xFu) + kRegSepromCntl1, 4), kCntl1);
    EXPECT_EQ(m->mem_read((reg_bar & ~0xFu) + kRegSepromCntl2, 4), kCntl2);
  }
}

// The same on an NVIDIA board's ROM lines: every part named as on the ATI
// engine, the part untouched, the GPU's registers as they were; with PROM
// pins that never open, no answers at all.
TEST(CaptureSerialProbe, NamesEveryPartOnNvidiaRomLinesAndChangesNothing) {
  const std::vector<std::pair<std::string, std::string>> alike = {
      {"AT25F512", "AT25F512 AT25F1024"}, {"AT25F1024", "AT25F512 AT25F1024"}};
  constexpr std::uint32_t kPmc = 0x00000011, kControl = 0x00000002;
  for (const sim::SerialPartRow& row : sim::serial_catalogue()) {
    for (const bool stuck : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (stuck ? ", PROM pins stuck" : ""));
      const std::vector<std::uint8_t> image = pattern(row.size);
      sim::NvConfig config = nv_serial(row.name, image);
      config.prom_pins_stuck = stuck;
      config.registers = {{kNvRegPmcEnable, kPmc}, {kNvRegRomControl, kControl}};
      NvBench bench({NvBoard{0x0322, 1, config}});
      ASSERT_EQ(bench.machine->bios_config_write(1, 0, 0x04, 2, 0x0002), 0x00);  // memory decoding
      Window bar0 = map_physical(kNvBoardBar0, kNvRegPromPins + 4);
      const std::vector<capture::SerialAnswer> answers = capture::ask_nv_serial_part(bar0);
      unmap_physical(bar0);
      if (stuck) {
        EXPECT_TRUE(answers.empty()) << capture::answers_text(answers);
      } else {
        std::string want = row.name;
        for (const auto& [name, group] : alike)
          if (name == row.name) want = group;
        EXPECT_EQ(joined(capture::serial_candidates(answers)), want) << capture::answers_text(answers);
      }
      sim::NvGpu& gpu = bench.gpu();
      EXPECT_EQ(flash_diff(gpu.host_view(), image), "");
      EXPECT_EQ(gpu.flash_log().erases, 0u);
      EXPECT_EQ(gpu.flash_log().program_operations, 0u);
      EXPECT_TRUE(gpu.flash_log().events.empty()) << gpu.flash_log().events.front();
      EXPECT_EQ(bench.machine->mem_read(kNvBoardBar0 + kNvRegPmcEnable, 4), kPmc);
      EXPECT_EQ(bench.machine->mem_read(kNvBoardBar0 + kNvRegRomControl, 4) & ~0x10u, kControl);  // bit 4: data in
      EXPECT_EQ(bench.machine->mem_read(kNvBoardBar0 + kNvRegPromPins, 4), 1u);                   // closed
    }
  }
}

TEST(CaptureSerialProbe, AnswersNoPartGivesAreNoPart) {
  auto answer = [](std::uint8_t instruction, std::array<std::uint8_t, 6> bytes) {
    return capture::SerialAnswer{instruction, bytes};
  };
  const std::vector<capture::SerialAnswer> silent = {
      answer(0x9F, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), answer(0xAB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      answer(0x15, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), answer(0x90, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})};
  EXPECT_TRUE(capture::serial_candidates(silent).empty());
  std::vector<capture::SerialAnswer> stranger = silent;
  stranger[0] = answer(0x9F, {0xEF, 0x30, 0x11, 0xEF, 0x30, 0x11});  // a JEDEC ID no catalogue part has
  EXPECT_TRUE(capture::serial_candidates(stranger).empty());
  EXPECT_EQ(capture::answers_text({stranger[0]}), "9Fh: EF 30 11 EF 30 11");
}

}  // namespace
}  // namespace tarnex::test
