// NVIDIA boards in machine files: the nvidia section, the relabelled serial
// part's answers, defaults, errors, and the example machines.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "sim/machine_file.h"
#include "sim/nv_gpu.h"

namespace tarnex::test {
namespace {

// Finds the i-th GPU in device order. The test on g comes before seen++, so a device of another
// kind does not use up an index. With two GPUs and i = 1, the first compares 0 with 1 and raises
// seen, the second compares 1 with 1 and is returned. An index past the last GPU throws, so
// callers never get a null.
sim::NvGpu& gpu(sim::Machine& m, std::size_t i) {
  std::size_t seen = 0;
  for (const auto& d : m.devices())
    if (auto* g = dynamic_cast<sim::NvGpu*>(d.get()); g && seen++ == i) return *g;
  throw std::runtime_error("no such GPU");
}

// Builds one device entry as JSON text. The nvidia argument is pasted unescaped between the
// section's braces, so callers pass its members without outer braces, and an empty string yields
// an empty section, which leaves each setting at its default.
std::string nv_device(int bus, const std::string& nvidia, const std::string& id = "0x0322") {
  return R"({ "bus": )" + std::to_string(bus) + R"(, "device": 0, "kind": "nvidia", "vendor": "0x10de", "device_id": ")" +
         id + R"(", "nvidia": { )" + nvidia + " } }";
}

TEST(SimNvMachine, TheNvidiaSection) {
  auto m = machine_from_json(machine_json(
      {nv_device(1, R"("strap": "0x60000000", "prom_pins": "stuck", "data_pull": "low",
                      "registers": { "0xC040": "0x3F000001" },
                      "flash": { "part": "Pm25LV010",
                                 "variant": { "answers": { "15": ["0x7F", "0x9D", "0x7C"], "0x90": [191, 73] } } })"),
       nv_device(2, "")}));
  sim::NvGpu& a = gpu(*m, 0);
  EXPECT_EQ(a.config32(0x10), 0xE0000000u);
  EXPECT_EQ(gpu(*m, 1).config32(0x10), 0xE2000000u);  // 32 MB apart
  EXPECT_EQ(a.reg(sim::kNvRegStrap), 0x60000000u);
  EXPECT_EQ(a.reg(sim::kNvRegHostClock), 0x3F000001u);
  EXPECT_EQ(a.reg(sim::kNvRegPromPins), 1u);
  EXPECT_FALSE(a.prom_open());
  EXPECT_EQ(a.reg(sim::kNvRegRomControl) & sim::kNvRomDataIn, 0u);  // the pull is low
  ASSERT_NE(a.serial_flash(), nullptr);
  // The variant's answers overwrite the catalogue row of this one part. The three bytes under "15"
  // become atmel_id, and the decimal pair 191, 73 under "0x90" becomes manufacturer BFh and device
  // 49h. Instruction keys are taken with or without the 0x prefix.
  const sim::SerialPartRow& row = a.serial_flash()->part();
  EXPECT_EQ(row.atmel_id.length, 3);
  EXPECT_EQ(row.atmel_id.bytes[0], 0x7F);
  EXPECT_EQ(row.manufacturer, 0xBF);
  EXPECT_EQ(row.device, 0x49);
  // Two boards but one flash: the second board names no part, so it adds nothing to the list.
  EXPECT_EQ(m->flashes().size(), 1u);
  EXPECT_EQ(gpu(*m, 1).part_name(), "none");
  EXPECT_TRUE(gpu(*m, 1).reg(sim::kNvRegRomControl) & sim::kNvRomDataIn);  // the default pull is high
}

TEST(SimNvMachine, ErrorsNameTheField) {
  struct Case {
    std::string device;
    const char* error;
  };
  const Case cases[] = {
      {nv_device(1, R"("prom_pins": "open")"), "devices[0].nvidia.prom_pins: must be ok or stuck"},
      {nv_device(1, R"("data_pull": "up")"), "devices[0].nvidia.data_pull: must be high or low"},
      {nv_device(1, R"("rom_type": 4)"), "devices[0].nvidia.rom_type: unknown field"},
      {nv_device(1, R"("registers": { "0x1000000": 0 })"), "devices[0].nvidia.registers.0x1000000: out of range"},
      {nv_device(1, R"("flash": { "part": "SST39VF512", "wiring": "inverted" })"),
       "devices[0].nvidia.flash.wiring: this board wires its part straight"},
      {nv_device(1, R"("flash": { "part": "SST39VF512", "variant": { "answers": { "15": [1] } } })"),
       "devices[0].nvidia.flash.variant.answers: only for a serial part"},
      {nv_device(1, R"("flash": { "part": "M25P05", "variant": { "answers": { "03": [1] } } })"),
       "devices[0].nvidia.flash.variant.answers.03: not an identification instruction"},
      {nv_device(1, R"("flash": { "part": "M25P05", "variant": { "answers": { "AB": [1, 2, 3, 4, 5] } } })"),
       "devices[0].nvidia.flash.variant.answers.AB: an answer is 1 to 4 bytes"},
      {nv_device(1, R"("flash": { "part": "M25P05", "variant": { "answers": { "90": [1] } } })"),
       "devices[0].nvidia.flash.variant.answers.90: the answer to 90 is"},
      {R"({ "bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159", "nvidia": {} })",
       "devices[0].nvidia: only for kind nvidia"},
  };
  // Each description goes through the whole loader. ADD_FAILURE records an accepted one without
  // leaving the loop, so the remaining cases still run.
  for (const Case& c : cases) {
    try {
      machine_from_json(machine_json({c.device}));
      ADD_FAILURE() << "accepted: " << c.device;
    } catch (const sim::MachineError& e) {
      // rfind from position 0 can match only at the start, so this is a prefix test: the field
      // path and reason must come first, and the message may go on after them, as it may after
      // "the answer to 90 is".
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(SimNvMachine, ExampleMachines) {
  struct Case {
    const char* file;
    std::size_t boards;
    const char* part;
  };
  const Case cases[] = {{"nv-parallel.json", 1, "SST39VF512"}, {"nv-serial.json", 1, "Pm25LV512"},
                        {"nv-dual.json", 2, "M25P05-A"}};
  for (const Case& c : cases) {
    std::string keys;
    auto m = sim::load_machine_file(std::string(TARNEX_BINARY_DIR) + "/examples/machines/" + c.file, &keys);
    const auto flashes = m->flashes();
    // A wrong count has to stop the test here, because with an empty list the loop below would
    // check nothing and pass.
    ASSERT_EQ(flashes.size(), c.boards) << c.file;
    for (const auto& f : flashes) {
      EXPECT_EQ(f.view->part_name(), c.part) << c.file;
      const auto view = f.view->host_view();
      EXPECT_EQ(view[0], 0x55) << c.file;  // a ROM image in it
      EXPECT_EQ(view[1], 0xAA) << c.file;
    }
  }
}

}  // namespace
}  // namespace tarnex::test
