// Serial flash through the command line: the program command hands the
// adapter to the serial flow.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

std::vector<std::uint8_t> image(std::uint16_t device, std::uint32_t length, std::uint32_t seed, bool maker = false) {
  romimage::ImageDescription d;
  d.device = device;
  d.length = length;
  d.seed = seed;
  if (maker) d.maker = romimage::MakerRecord{};
  return romimage::build_image(d);
}

std::vector<std::uint8_t> flash_of(sim::Machine& m) {
  return static_cast<sim::AtiAdapter*>(m.function_at(1, 0))->host_view();
}

std::string card(unsigned rom_type, const std::string& part_json) {
  return ati_device(1, 0, "0x5960", "\"rom_type\": " + std::to_string(rom_type) + ", \"flash\": {" + part_json + "}");
}

class SerialCommand : public ::testing::Test {
 protected:
  void SetUp() override { write_file("tarnex.cfg", example_cfg()); }
  ScratchDir dir_;
};

struct CommandCase {
  const char* name;
  unsigned rom_type;
  std::string part;   // flash object body without image
  const char* type;   // the name the flow prints
  std::uint32_t size; // the part's size
  std::uint32_t len;  // bytes programmed and verified
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SerialCommandPrograms : public SerialCommand, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SerialCommandPrograms, WritesAndVerifiesThroughTheCommandLine) {
  const CommandCase& c = GetParam();
  write_file("old.rom", image(0x5960, 0x8000, 1));
  const auto file = image(0x5960, 0x8000, 2);
  write_file("new.rom", file);
  auto m = machine_from_json(machine_json({card(c.rom_type, c.part + ", \"image\": \"old.rom\"")}));
  RunResult r = run(*m, {"-p", "new.rom"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + "Serial ROM\nBIOS DeviceID = 0x5960 \nASIC DeviceID = 0x5960\nFlash type = " + c.type +
                       "\n" + std::to_string(c.len) + " of " + std::to_string(c.len) + " bytes verified.\n");
  auto expect = padded(file, c.len);
  expect.resize(c.size, 0xFF);
  if (c.len < c.size) {  // without a known size only the image's bytes are written
    const auto old = padded(image(0x5960, 0x8000, 1), c.size);
    std::copy(old.begin() + c.len, old.end(), expect.begin() + c.len);
  }
  EXPECT_EQ(flash_of(*m), expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialCommandPrograms,
    ::testing::Values(
        CommandCase{"st", 6, "\"part\": \"M25P05-A\"", "ST M25P05", 0x10000, 0x10000},
        // a part that answers no known signature keeps the register's code; 11 is taken as 12
        CommandCase{"code_11_taken_as_12", 11, "\"part\": \"M25P05-A\", \"variant\": {\"id\": [\"0x20\", \"0x77\"]}",
                    "ST M25P05", 0x10000, 0x10000},
        CommandCase{"eeprom_like_part_on_an_st_code", 6, "\"part\": \"25LC1024\"", "ST M25P05", 0x20000, 0x10000}),
    [](const auto& info) { return std::string(info.param.name); });

// A PMC part with a device byte no row knows is code 13: the EEPROM-type
// driver, which does not erase, so a flash part fails its compares.
TEST_F(SerialCommand, PmcPartWithAnUnknownDeviceByteFailsWithTheEepromDriver) {
  write_file("old.rom", image(0x5960, 0x8000, 1));
  write_file("new.rom", image(0x5960, 0x8000, 2));
  auto m = machine_from_json(machine_json(
      {card(10, "\"part\": \"Pm25LV512\", \"variant\": {\"id\": [\"0x9D\", \"0x7E\"]}, \"image\": \"old.rom\"")}));
  RunResult r = run(*m, {"-p", "new.rom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Flash type = No ROM\nError: write error at "), r.out.find("Flash type")) << r.out;
}

TEST_F(SerialCommand, NewestBiosFromAVendorFileIsNotReportedTwice) {
  const auto file = image(0x5960, 0x8000, 2, true);
  write_file("old.rom", file);
  romimage::VendorSlots slots;
  slots.images[0] = file;
  write_file("vendor.bin", romimage::build_vendor_file(slots));
  auto m = machine_from_json(machine_json({card(6, "\"part\": \"M25P05-A\", \"image\": \"old.rom\"")}));
  RunResult r = run(*m, {"-pm", "0", "vendor.bin"});
  // status 2 is the exit status at once, without the error-ID screen
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, banner() + "Serial ROM\n\nThe current BIOS version is the newest.\n");
  const auto report = nlohmann::json::parse(sim::report_json(*m, r.status));
  EXPECT_EQ(report["flash"][0]["program_operations"], 0);
  EXPECT_EQ(report["flash"][0]["erases"], 0);
}

TEST_F(SerialCommand, ChecksumAndIdentityWithTheResultFile) {
  write_file("old.rom", image(0x5960, 0x8000, 1, true));
  for (const char* command : {"-c", "-v"}) {
    std::remove("errorid.tmp");
    auto m = machine_from_json(machine_json({card(6, "\"part\": \"M25P05-A\", \"image\": \"old.rom\"")}));
    RunResult r = run(*m, {"-ps", command});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(read_file("errorid.tmp"), "PASS\n") << command;
  }
}

}  // namespace
}  // namespace tarnex::test
