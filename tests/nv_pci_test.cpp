// The NVIDIA device table, the search for a supported GPU and the mapping of
// its register window.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "nv/nv_pci.h"
#include "nv_board.h"
#include "platform/platform.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

int row_of(DWORD id) {
  for (int i = 0; i < kDeviceRows; ++i)
    if (device[i].vendID == 0x10DE && device[i].devID == id) return i;
  return -1;
}

std::string name_of(DWORD id) {
  const TX_PCIDEVINFO& d = device[row_of(id)];
  return std::string(d.name.data(), strnlen(d.name.data(), kDeviceNameSize));
}

TEST(NvDeviceTable, RowsAsListed) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(device[i].vendID, 0u);
    EXPECT_EQ(device[i].devID, 0u);
    EXPECT_EQ(device[i].OK, 0);
    EXPECT_EQ(std::string(device[i].name.data()), "NV" + std::to_string(i));
  }
  std::set<DWORD> ids, unsupported;
  for (int i = 4; i < kDeviceRows; ++i) {
    EXPECT_EQ(device[i].vendID, 0x10DEu) << i;
    ids.insert(device[i].devID);
    if (device[i].OK != 1) unsupported.insert(device[i].devID);
  }
  EXPECT_EQ(ids.size(), 449u);  // one row per device ID
  EXPECT_EQ(unsupported, (std::set<DWORD>{0x002A, 0x002B, 0x002E, 0x002F, 0x0102}));
  // first, last, and the G70 / G73 / G71 rows after everything else
  EXPECT_EQ(device[4].devID, 0x0020u);
  EXPECT_EQ(device[kDeviceRows - 1].devID, 0x029Fu);
  EXPECT_EQ(row_of(0x0090), row_of(0x034F) + 1);
  EXPECT_GT(row_of(0x0390), row_of(0x009F));
  EXPECT_GT(row_of(0x0290), row_of(0x039F));

  struct Name {
    DWORD id;
    const char* name;
  };
  const Name names[] = {
      {0x0020, "TNT"},           {0x0041, "NV40 (041h)"},       {0x00C2, "NV41 (0C2h)"},
      {0x0141, "NV43(GeForce 6600)"}, {0x0284, "NV28 (NV28 (284h)"}, {0x0283, "NV28 (NV28 (283h))"},
      {0x0311, "NV31 (GeForce FX 5600 Ultra"}, {0x034B, "NV36 (NV36MAP ,34B)"}, {0x039B, "G73M-X)"},
      {0x02E7, "BR02-A04 (2E7h)"}, {0x0097, "G70 (097h)"},       {0x00F0, "Device ID 0x00F0"},
  };
  for (const Name& n : names) EXPECT_EQ(name_of(n.id), n.name) << std::hex << n.id;
  // a 32-character name fills its field: no terminator
  const TX_PCIDEVINFO& full = device[row_of(0x0328)];
  EXPECT_EQ(std::string(full.name.data(), kDeviceNameSize), "NV34 (GeForce FX Go5200 32M/64M)");
}

std::string map_output(NvBench& b, TX_NVBOOL* result) {
  testing::internal::CaptureStdout();
  *result = mapNV(&b.chip, &b.index);
  return testing::internal::GetCapturedStdout();
}

std::string base_line(Window w) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "NV PCI base address: 0x%08" PRIxPTR ".\n", window_address(w));
  return buf;
}

TEST(NvMap, MapsTheFirstSupportedGpuAndSwitchesOnWhatTheRomWorkNeeds) {
  NvBench b{{0x0322, 2}};
  TX_NVBOOL r;
  const std::string out = map_output(b, &r);
  ASSERT_EQ(r, NVBOOL_True) << out;
  EXPECT_EQ(out, base_line(nv_base));
  EXPECT_EQ(b.chip, 0x0322);
  EXPECT_EQ(b.index, row_of(0x0322));
  EXPECT_EQ(nv_base_char, nv_base);
  EXPECT_NE(b.gpu().command() & 0x0002, 0);
  EXPECT_EQ(b.gpu().reg(0x200) & 0x100000u, 0x100000u);
  // the window starts at BAR0
  EXPECT_EQ(mmio_read32(nv_base, 0x101000), 0u);
  b.gpu().set_config32(0x10, kNvBoardBar0 + 0x1000000);  // moved: the window follows the physical address
  EXPECT_EQ(mmio_read32(nv_base, 0x200), 0xFFFFFFFFu);
}

TEST(NvMap, LeavesRegister200AloneWhenItsBitIsSet) {
  NvBoard board{0x0322};
  board.config.registers = {{0x200, 0x00100011}};
  NvBench b{board};
  b.map();
  for (const auto& a : b.gpu().register_file()->accessed()) {
    if (a.offset == 0x200) {
      EXPECT_EQ(a.stats.writes, 0u);
    }
  }
  EXPECT_EQ(b.gpu().reg(0x200), 0x00100011u);
  // the 32 MB window runs past the 16 MB BAR into nothing
  EXPECT_EQ(mmio_read32(nv_base, 0x1000000), 0xFFFFFFFFu);
  EXPECT_EQ(mmio_read32(nv_base, 0x1FFFFFC), 0xFFFFFFFFu);
}

TEST(NvMap, TheReportShowsWhatTheRunDidToEachRegister) {
  NvBoard board{0x0322};
  board.config.registers = {{0xC040, 0x3F000001}};
  NvBench b{board};
  b.map();
  // the host clock cleared for ROM work and put back, as the command flow does
  const DWORD saved = mmio_read32(nv_base, 0xC040);
  mmio_write32(nv_base, 0xC040, saved & 0xCFFFFFFF);
  mmio_write32(nv_base, 0xC040, saved);
  mmio_read32(nv_base, 0x1800000);  // past the 16 MB BAR
  const auto r = nlohmann::json::parse(sim::report_json(*b.machine, 0));
  ASSERT_EQ(r["adapters"].size(), 1u);
  const auto& regs = r["adapters"][0]["registers"];
  EXPECT_EQ(regs["0xC040"]["reads"], 1);
  EXPECT_EQ(regs["0xC040"]["writes"], 2);
  EXPECT_EQ(regs["0xC040"]["first_written"], 0x0F000001);
  EXPECT_EQ(regs["0xC040"]["last_written"], 0x3F000001);
  EXPECT_EQ(regs["0xC040"]["final"], 0x3F000001);
  EXPECT_EQ(regs["0x200"]["writes"], 1);
  EXPECT_EQ(regs["0x200"]["final"], 0x100000);
  EXPECT_EQ(r["mmio_unclaimed"], 1);
}

TEST(NvMap, TheEarlierTableRowWinsWhateverTheSlotOrder) {
  // a G71 (late in the table) in the first slot, an NV34 in the second
  NvBench b{{0x0290, 1}, {0x0322, 2}};
  b.map();
  EXPECT_EQ(b.chip, 0x0322);
  EXPECT_NE(b.gpus[1]->command() & 0x0002, 0);
  EXPECT_EQ(b.gpus[0]->command() & 0x0002, 0);
}

TEST(NvMap, TheSecondInstanceIsFoundOnlyAmongBoardsOfOneId) {
  {
    NvBench b{{0x0322, 1}, {0x0322, 3}};
    nIndex = 1;
    b.map();
    EXPECT_EQ(b.chip, 0x0322);
    EXPECT_NE(b.gpus[1]->command() & 0x0002, 0);
    EXPECT_EQ(b.gpus[0]->command() & 0x0002, 0);
  }
  {
    NvBench b{{0x0290, 1}, {0x0322, 3}};
    nIndex = 1;
    TX_NVBOOL r;
    const std::string out = map_output(b, &r);
    EXPECT_EQ(r, NVBOOL_False);
    EXPECT_EQ(out.rfind("\nSupported device not found. Supported devices are:\n", 0), 0u);
  }
}

TEST(NvMap, WithoutASupportedGpuListsTheSupportedOnes) {
  // a TNT2 whose row is not searched
  NvBench b{{0x002A}};
  TX_NVBOOL r;
  const std::string out = map_output(b, &r);
  EXPECT_EQ(r, NVBOOL_False);
  std::string expected = "\nSupported device not found. Supported devices are:\n";
  int listed = 0;
  for (const TX_PCIDEVINFO& d : device) {
    if (d.OK != 1) continue;
    char line[80];
    std::snprintf(line, sizeof line, "%15.32s (PCI ID=0x%02x)\n", d.name.data(), static_cast<unsigned>(d.devID));
    expected += line;
    ++listed;
  }
  EXPECT_EQ(listed, 444);
  EXPECT_EQ(out, expected);
  EXPECT_NE(out.find("\n            TNT (PCI ID=0x20)\n"), std::string::npos);
  EXPECT_NE(out.find("\nNV34 (GeForce FX Go5200 32M/64M) (PCI ID=0x328)\n"), std::string::npos);
  EXPECT_EQ(out.find("TNT2(Unk)"), std::string::npos);
  EXPECT_EQ(nv_base, nullptr);
}

TEST(NvMap, AConfigurationSpaceReadingAllOnesIsRefused) {
  NvBench b{{0x0322}};
  for (int i = 0; i < 4; ++i) b.gpu().set_config8(static_cast<std::uint8_t>(0x10 + i), 0xFF);
  TX_NVBOOL r;
  const std::string out = map_output(b, &r);
  EXPECT_EQ(r, NVBOOL_False);
  EXPECT_EQ(out, "Cannot map NV34 (GeForce FX 5200) with PCI ID=0x322.\n");
  EXPECT_EQ(nv_base, nullptr);
  EXPECT_EQ(b.machine->counters.mmio, 0u);
}

TEST(NvPciConfig, ReadsDwordsAsTwoWordsAndReportsFailures) {
  NvBench b{{0x0322, 2, {}, 3}};
  const short bd = static_cast<short>(2 << 8 | 3 << 3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(PCI_read_config_reg(bd, 0), 0x032210DE);
  EXPECT_EQ(PCI_read_config_reg(static_cast<short>(9 << 8), 0), -1);  // nobody there: all ones
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(PCI_read_config_reg(bd, 64), -1);  // past configuration space
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading PCI config lsw failed\n");
  PCI_write_config_word(bd, 1, 0x12340006);
  EXPECT_EQ(b.gpu().command(), 0x0006);

  WORD bus_dev = 0, id = 0;
  EXPECT_EQ(get_pci_busDeviceNo(0x10DE, 0x0322, &bus_dev, &id), 1);
  EXPECT_EQ(bus_dev, 0x0218);
  EXPECT_EQ(id, 0x0322);
  bus_dev = id = 7;
  EXPECT_EQ(get_pci_busDeviceNo(0x10DE, 0x0321, &bus_dev, &id), 0);
  EXPECT_EQ(bus_dev, 7);
  EXPECT_EQ(id, 7);
}

TEST(NvPciConfig, DeviceInfoLine) {
  NvBench b{};
  testing::internal::CaptureStdout();
  display_PCI_device_info(static_cast<short>(row_of(0x0020)));
  display_PCI_device_info(static_cast<short>(row_of(0x0328)));
  display_PCI_device_info(static_cast<short>(row_of(0x0322)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Chip name=TNT, VendorID=0x10DE, DeviceID=0x20\n"
            "Chip name=NV34 (GeForce FX Go5200 32M/64M), VendorID=0x10DE, DeviceID=0x328\n"
            "Chip name=NV34 (GeForce FX 5200), VendorID=0x10DE, DeviceID=0x322\n");
}

}  // namespace
}  // namespace tarnex::test
