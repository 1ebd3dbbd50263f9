// The program command on parts that behave as their datasheets say: a locked
// boot block, the slowest times a sheet allows, and a part that does not
// take the identification sequence the tool sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

nlohmann::json flash_report(sim::Machine& m) { return nlohmann::json::parse(sim::report_json(m, 0))["flash"][0]; }

bool has_event(const nlohmann::json& flash, const std::string& text) {
  for (const auto& e : flash["events"])
    if (e.get<std::string>().find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::uint8_t> host_view(sim::Machine& m) {
  return static_cast<sim::AtiAdapter*>(m.function_at(1, 0))->host_view();
}

std::string card(const char* device_id, const std::string& ati) { return machine_json({ati_device(1, 0, device_id, ati)}); }

std::string parallel(const char* part, const std::string& more = "") {
  return std::string("\"flash\": {\"part\": \"") + part + "\", \"image\": \"card.rom\"" + more + "}";
}

// The console after the common head of a parallel program run.
std::string tail_after(const std::string& out, const std::string& from) {
  const std::size_t at = out.find(from);
  return at == std::string::npos ? "(no \"" + from + "\" in: " + out + ")" : out.substr(at);
}

class DatasheetParts : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file("tarnex.cfg", example_cfg());
    installed_ = romimage::build_image(bios("113-12345-100", 1, 0x5159));
    file_ = romimage::build_image(bios("113-12345-101", 2, 0x5159));
    write_file("card.rom", installed_);
    write_file("bios.rom", file_);
  }
  ScratchDir dir_;
  std::vector<std::uint8_t> installed_, file_;
};

constexpr const char* kVerified =
    "65536 of 65536 bytes written\nFlash ROM is locked.\nFlash ROM checksum OK.\n65536 of 65536 bytes verified.\n";

// A locked boot block is never erased or programmed: the first program into
// it fails and the run says so; the block keeps the old BIOS's bytes.
TEST_F(DatasheetParts, LockedBootBlockFailsTheProgramAndKeepsItsBytes) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    auto m = machine_from_json(
        card("0x5159", parallel("AT49F512", locked ? ", \"boot_block_locked\": true" : "")));
    RunResult r = run(*m, {"-p", "bios.rom"});
    const auto view = host_view(*m);
    const auto report = flash_report(*m);
    if (!locked) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(tail_after(r.out, "Flash type"), std::string("Flash type = 031F, AT49F512\n") + kVerified);
      EXPECT_EQ(view, padded(file_, 0x10000));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    // bytes 0-3 (signature and length) already agree; byte 4 is the first the part refuses
    EXPECT_EQ(tail_after(r.out, "Flash type"), "Flash type = 031F, AT49F512\nWrite Error 12: 4 of 65536 bytes written\n");
    const auto old = padded(installed_, 0x10000);
    EXPECT_TRUE(std::equal(view.begin(), view.begin() + 0x2000, old.begin())) << "the boot block changed";
    EXPECT_TRUE(std::all_of(view.begin() + 0x2000, view.end(), [](std::uint8_t b) { return b == 0xFF; }))
        << "the chip erase reaches the rest of the part";
    EXPECT_TRUE(has_event(report, "erase left the locked boot block 0x00000-0x01FFF as it was"));
    EXPECT_TRUE(has_event(report, "program at 0x00004 ignored: boot block locked"));
    EXPECT_EQ(report["erases"], 1);
  }
}

// The tool asks for the datasheet maximum of every time. Each row: the end of
// the console and the exit status; the README's part table lists them.
struct SlowCase {
  const char* part;
  const char* device_id;
  int rom_type;
  std::string tail;  // from "Flash type"
  int status;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.part; }

class SlowestParts : public DatasheetParts, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowestParts, ProgramWithinTheToolsLimitsOrFailWithItsMessage) {
  const SlowCase& c = GetParam();
  const bool serial = c.rom_type != 4;
  if (serial) {
    write_file("card.rom", romimage::build_image(bios("113-22345-100", 1, 0x4150)));
    write_file("bios.rom", romimage::build_image(bios("113-22345-101", 2, 0x4150, 0x10000)));
  }
  // parallel parts take the class on their flash section, serial ones from the machine
  const std::string ati = "\"rom_type\": " + std::to_string(c.rom_type) + ", " +
                          parallel(c.part, serial ? ", \"protected\": false" : ", \"timing_class\": \"max\"");
  std::string json = card(c.device_id, ati);
  if (serial) json = "{\"timing_class\": \"max\", " + json.substr(1);
  auto m = machine_from_json(json);
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(tail_after(r.out, "Flash type"), c.tail);
  if (c.status == 0) {
    const auto view = host_view(*m);
    EXPECT_EQ(flash_diff(view, padded(read_bytes("bios.rom"), view.size())), "");
  }
}

const char* kSerialOk = "65536 of 65536 bytes verified.\n";

INSTANTIATE_TEST_SUITE_P(
    Max, SlowestParts,
    ::testing::Values(
        SlowCase{"SST29EE512", "0x5159", 4, std::string("Flash type = 5DBF, SST29EE512\n") + kVerified, 0},
        SlowCase{"SST29LE512", "0x5159", 4, std::string("Flash type = 3DBF, SST29LE512\n") + kVerified, 0},
        SlowCase{"SST29VE512", "0x5159", 4, std::string("Flash type = 3DBF, SST29LE512\n") + kVerified, 0},
        SlowCase{"SST29EE010", "0x5159", 4, std::string("Flash type = 07BF, SST29EE010\n") + kVerified, 0},
        SlowCase{"SST29LE010", "0x5159", 4, std::string("Flash type = 08BF, SST29LE010\n") + kVerified, 0},
        SlowCase{"SST29VE010", "0x5159", 4, std::string("Flash type = 08BF, SST29LE010\n") + kVerified, 0},
        SlowCase{"SST39VF512", "0x5159", 4, std::string("Flash type = D4BF, SST39VF512\n") + kVerified, 0},
        SlowCase{"SST39VF010", "0x5159", 4, std::string("Flash type = D5BF, SST39VF010\n") + kVerified, 0},
        SlowCase{"SST39SF010", "0x5159", 4, std::string("Flash type = B5BF, SST39SF010\n") + kVerified, 0},
        SlowCase{"W29C011A", "0x5159", 4, std::string("Flash type = C1DA, W29EE011\n") + kVerified, 0},
        // the three-cycle ID entry the tool sends is not among the W29EE011's commands
        SlowCase{"W29EE011", "0x5159", 4, "Flash type unknown.1\n", 1},
        SlowCase{"W39L010", "0x5159", 4, std::string("Flash type = 31DA, W39L010\n") + kVerified, 0},
        SlowCase{"Pm39LV010", "0x5159", 4, std::string("Flash type = 1C9D, Pm39LV010\n") + kVerified, 0},
        // 14 s of erase: the tool's 13 s of dots end first, and the first byte meets a busy part
        SlowCase{"A290011", "0x5159", 4, "Flash type = A137, A290011\nWrite Error 12: 0 of 65536 bytes written\n", 1},
        // identified after their 10 ms in ID mode; the protected writes leave data protection on
        SlowCase{"AT29C512", "0x5159", 4, std::string("Flash type = 5D1F, AT29C512\n") + kVerified, 0},
        SlowCase{"AT29LV512", "0x5159", 4, std::string("Flash type = 3D1F, AT29LV512\n") + kVerified, 0},
        SlowCase{"AT29LV010A", "0x5159", 4, std::string("Flash type = 351F, AT29LV010A\n") + kVerified, 0},
        SlowCase{"AT49F512", "0x5159", 4, "Flash type = 031F, AT49F512\nWrite Error 11: 0 of 65536 bytes written\n", 1},
        SlowCase{"AT49F001", "0x5159", 4, "Flash type = 051F, AT49F001\nWrite Error 11: 0 of 65536 bytes written\n", 1},
        SlowCase{"AT49F001T", "0x5159", 4, "Flash type = 041F, AT49F001T\nWrite Error 11: 0 of 65536 bytes written\n",
                 1},
        // a 10 s maximum: within the tool's 10 s after its 500 ms pause
        SlowCase{"AT49F010", "0x5159", 4, std::string("Flash type = 171F, AT49F010\n") + kVerified, 0},
        SlowCase{"Am29LV010B", "0x5159", 4, "Flash type = 6E01, Am29LV010B\nWrite Error 11: 0 of 65536 bytes written\n",
                 1},
        SlowCase{"Am29LV001BT", "0x5159", 4,
                 "Flash type = ED01, Am29LV001BT\nWrite Error 11: 0 of 65536 bytes written\n", 1},
        SlowCase{"Am29LV001BB", "0x5159", 4,
                 "Flash type = 6D01, Am29LV001BB\nWrite Error 11: 0 of 65536 bytes written\n", 1},
        SlowCase{"SST25VF512", "0x4150", 7, std::string("Flash type = SST 25VF512\n") + kSerialOk, 0},
        SlowCase{"SST25VF010", "0x4150", 7, std::string("Flash type = SST 25VF512\n") + kSerialOk, 0},
        SlowCase{"M25P05", "0x4150", 12, std::string("Flash type = ST M25P05\n") + kSerialOk, 0},
        SlowCase{"M25P05-A", "0x4150", 12, std::string("Flash type = ST M25P05\n") + kSerialOk, 0},
        SlowCase{"M25P10", "0x4150", 12, std::string("Flash type = ST M25P05\n") + kSerialOk, 0},
        SlowCase{"M25P10-A", "0x4150", 12, std::string("Flash type = ST M25P05\n") + kSerialOk, 0},
        SlowCase{"ICE25P05", "0x4150", 12, std::string("Flash type = ST M25P05\n") + kSerialOk, 0},
        SlowCase{"MX25L512", "0x4150", 12, std::string("Flash type = ST M25P05\n") + kSerialOk, 0},
        SlowCase{"AT25F512", "0x4150", 9, std::string("Flash type = AT25F512\n") + kSerialOk, 0},
        SlowCase{"AT25F1024", "0x4150", 5, std::string("Flash type = AT25F512\n") + kSerialOk, 0},
        SlowCase{"Pm25LV512", "0x4150", 10, std::string("Flash type = Pm25LV512\n") + kSerialOk, 0},
        SlowCase{"Pm25LV010", "0x4150", 15, "Flash type = Pm25LV010\n131072 of 131072 bytes verified.\n", 0}),
    [](const auto& info) {
      std::string name = info.param.part;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The W29EE011 takes only the six-cycle ID entry; the tool sends the
// three-cycle one, so the part is never identified. The run must say so and
// leave the part as it was; its sibling the W29C011A takes both and is
// programmed.
TEST_F(DatasheetParts, W29EE011IsNotIdentifiedAndNeverWritten) {
  const std::string header =
      "adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize"
      "\n======= == == ==== =============== ===== ==== ============== ===== ==== =======\n";
  struct Case {
    const char* part;
    const char* more;
    std::string listed;  // the listing's row
    std::string programmed;  // the program command's console from "Flash type"
    int status;
  };
  const Case cases[] = {
      // unprotected, the ID query is plain writes: their page cycle ends within the ID wait, the
      // reads show array data, and the probe puts the page back
      {"W29EE011", "", "   0*   01 00 5159 RV100             -   DAA5 unknown          -     -    -\n",
       "Flash type unknown.1\n", 1},
      {"W29EE011", ", \"protected\": true", "   0*   01 00 5159 RV100             -   DAA5 unknown          -     -    -\n",
       "Flash type unknown.1\n", 1},
      {"W29C011A", "", "   0*   01 00 5159 RV100             -   C1DA W29EE011         no  yes  0x20000\n",
       std::string("Flash type = C1DA, W29EE011\n") + kVerified, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + c.more);
    {
      auto m = machine_from_json(card("0x5159", parallel(c.part, c.more)));
      RunResult r = run(*m, {"-i"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, banner() + header + c.listed + "\nNote: * - Active/boot-up device.\n");
      EXPECT_EQ(flash_report(*m)["bytes_changed"], 0);
    }
    auto m = machine_from_json(card("0x5159", parallel(c.part, c.more)));
    RunResult r = run(*m, {"-p", "bios.rom"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(tail_after(r.out, "Flash type"), c.programmed);
    const auto report = flash_report(*m);
    if (c.status == 0) {
      EXPECT_EQ(host_view(*m), padded(file_, 0x20000));
      continue;
    }
    EXPECT_EQ(report["bytes_changed"], 0);
    EXPECT_EQ(report["erases"], 0);
    EXPECT_TRUE(has_event(report, "command 90h not decoded"));
  }
}

}  // namespace
}  // namespace tarnex::test
