// Display-adapter family detection: the configuration-space scan, the family
// line, DualVGA and the host-clock list.
#include <gtest/gtest.h>

#include <vector>

#include "front/tarnex.h"
#include "harness.h"
#include "platform/sim/sim_platform.h"

namespace tarnex::test {
namespace {

// A display (or other) function by raw fields; extra is spliced into the object.
std::string device(int bus, int dev, const char* kind, const char* vendor, const std::string& extra = "") {
  // The numbers are written in decimal. extra must be whole "key": value pairs without braces or a
  // leading comma, since the comma is added here; an empty extra leaves the object valid.
  std::string s = "{\"bus\": " + std::to_string(bus) + ", \"device\": " + std::to_string(dev) + ", \"kind\": \"" +
                  kind + "\", \"vendor\": \"" + vendor + "\", \"device_id\": \"0x0001\"";
  if (!extra.empty()) s += ", " + extra;
  return s + "}";
}

// No class or capabilities are given, so the cases lean on what the "nvidia" kind supplies to make
// the adapter qualify. The device ID is a parameter because the host-clock tests look it up:
// "0x009E" comes back in ID as 009E10DEh.
std::string nvidia(int bus, int dev, const char* device_id, const std::string& extra = "") {
  std::string s = "{\"bus\": " + std::to_string(bus) + ", \"device\": " + std::to_string(dev) +
                  ", \"kind\": \"nvidia\", \"vendor\": \"0x10DE\", \"device_id\": \"" + device_id + "\"";
  if (!extra.empty()) s += ", " + extra;
  return s + "}";
}

std::string display_on(const char* caps) {
  return std::string("\"class\": \"0x030000\", \"capabilities\": ") + caps;
}

constexpr const char* kAti = "\nThis is ATi VGA card\n";
constexpr const char* kNvidia = "\nThis is NVIDIA VGA card\n";
constexpr const char* kSt = "\nThis is ST VGA card\n\n";
constexpr const char* kSis = "\nThis is SiS VGA card\n\n";
constexpr const char* kUnknown = "\nThis VGA card is UNKNOWN\n\n";

struct FamilyCase {
  const char* name;
  std::vector<std::string> devices;
  const char* family_line;
  // Expected DualVGA after the run: 1 once a second adapter qualifies, and still 1 with three, so
  // it is a flag and not a count.
  int dual_vga;
};
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

// Without tarnex.cfg an ATI run ends at the open; an NVIDIA run goes on to
// its own command line; every other family ends after its line with status 1:
// the command was not carried out.
class Family : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Family, LastQualifyingDeviceDecides) {
  const FamilyCase& c = GetParam();
  ScratchDir dir;
  auto m = machine_from_json(machine_json(c.devices));
  const std::uint64_t bios_calls = m->counters.config;
  RunResult r = run(*m, {"-s", "x.rom"});
  const bool ati = std::string(c.family_line) == kAti;
  EXPECT_EQ(DualVGA, c.dual_vga);
  if (std::string(c.family_line) == kNvidia) {
    // the NVIDIA command flow takes the command line from here
    EXPECT_EQ(r.out.substr(0, banner(c.family_line).size()), banner(c.family_line));
    return;
  }
  EXPECT_EQ(r.out, banner(c.family_line) + (ati ? kNoDefinitionFile : ""));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists("x.rom"));
  // the scan goes through the configuration ports, not the PCI BIOS
  EXPECT_EQ(m->counters.config, bios_calls);
}

// A list that walks from 40h in steps of 2 with the given IDs and a 0 end.
std::string raw_caps(const std::vector<int>& ids) {
  // The empty capabilities array leaves the list to the raw config bytes. Keys are decimal
  // offsets, and each entry takes an ID byte and a next-pointer byte: IDs {1, 2} give 64: 1, 65:
  // 66, 66: 2, 67: 0, with byte 34h pointing at 40h.
  std::string s = "\"class\": \"0x030000\", \"capabilities\": [], \"config\": {\"0x34\": \"0x40\"";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int at = 0x40 + 2 * static_cast<int>(i);
    const int next = i + 1 < ids.size() ? at + 2 : 0;
    s += ", \"" + std::to_string(at) + "\": " + std::to_string(ids[i]) + ", \"" + std::to_string(at + 1) +
         "\": " + std::to_string(next);
  }
  return s + "}";
}

// entries must be at least 1, because back() on an empty vector is undefined. With AGP in last
// place a walk has to follow the whole list to find it, so the entry count tests the walk's limit.
std::vector<int> pm_then_agp(std::size_t entries) {
  std::vector<int> ids(entries, 0x01);
  ids.back() = 0x02;
  return ids;
}

// An adapter qualifies with a display class (03h) and an AGP or PCI Express capability, at
// function 0 of buses 0 to 30. Among several, the highest bus, then the highest device, decides;
// skipped adapters do not count towards DualVGA. The walk limit is tried on both sides: the 48th
// entry sits at 40h + 2 * 47 = 9Eh and is found, the 49th is not. Case names become test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Family,
    ::testing::Values(
        FamilyCase{"Ati", {ati_device(1, 0, "0x5159")}, kAti, 0},
        FamilyCase{"Nvidia", {nvidia(1, 0, "0x0322")}, kNvidia, 0},
        FamilyCase{"St", {device(1, 0, "other", "0x104A", display_on("[\"agp\"]"))}, kSt, 0},
        FamilyCase{"Sis", {device(1, 0, "other", "0x1039", display_on("[\"pm\", \"pcie\"]"))}, kSis, 0},
        FamilyCase{"OtherVendor", {device(1, 0, "other", "0x8086", display_on("[\"pcie\"]"))}, kUnknown, 0},
        FamilyCase{"NoDevices", {}, kUnknown, 0},
        FamilyCase{"PlainPciNotCounted", {ati_device(1, 0, "0x5159", "", "\"capabilities\": [\"pm\", \"msi\"]")},
                   kUnknown, 0},
        FamilyCase{"NoCapabilityList", {ati_device(1, 0, "0x5159", "", "\"capabilities\": []")}, kUnknown, 0},
        FamilyCase{"ThreeDControllerCounts",
                   {ati_device(1, 0, "0x5159", "", "\"class\": \"0x030200\", \"capabilities\": [\"pcie\"]")}, kAti,
                   0},
        FamilyCase{"NotADisplayController",
                   {device(0, 1, "other", "0x1002", "\"class\": \"0x060400\", \"capabilities\": [\"agp\"]")},
                   kUnknown, 0},
        FamilyCase{"PlainPciSkippedScanGoesOn",
                   {nvidia(1, 0, "0x0322"), ati_device(2, 0, "0x5159", "", "\"capabilities\": [\"pm\", \"msi\"]")},
                   kNvidia, 0},
        FamilyCase{"TwoQualifyingHigherBusDecides", {nvidia(1, 0, "0x0322"), ati_device(2, 0, "0x5159")}, kAti, 1},
        FamilyCase{"TwoQualifyingOtherOrder", {ati_device(1, 0, "0x5159"), nvidia(2, 0, "0x0322")}, kNvidia, 1},
        FamilyCase{"SameBusHigherDeviceDecides", {ati_device(1, 5, "0x5159"), nvidia(1, 9, "0x0322")}, kNvidia, 1},
        FamilyCase{"ThreeQualifying",
                   {ati_device(0, 1, "0x5159"), nvidia(1, 0, "0x0322"),
                    device(4, 0, "other", "0x1039", display_on("[\"agp\"]"))},
                   kSis, 1},
        FamilyCase{"LastBusAndDeviceExamined", {ati_device(30, 31, "0x5159")}, kAti, 0},
        FamilyCase{"Bus31NeverExamined", {ati_device(31, 0, "0x5159")}, kUnknown, 0},
        FamilyCase{"Bus31AfterAQualifyingDevice", {nvidia(1, 0, "0x0322"), ati_device(31, 0, "0x5159")}, kNvidia,
                   0},
        FamilyCase{"FunctionOneNeverExamined",
                   {device(1, 0, "other", "0x8086"), ati_device(1, 0, "0x5159", "", "\"function\": 1")}, kUnknown,
                   0},
        FamilyCase{"CapabilityListPointingAtItself",
                   {ati_device(1, 0, "0x5159", "", "\"capabilities\": [], \"config\": {\"0x34\": \"0x40\", "
                                                   "\"0x40\": \"0x01\", \"0x41\": \"0x40\"}")},
                   kUnknown, 0},
        FamilyCase{"CapabilityLoopOfTwo",
                   {ati_device(1, 0, "0x5159", "",
                               "\"capabilities\": [], \"config\": {\"0x34\": \"0x40\", \"0x40\": \"0x05\", "
                               "\"0x41\": \"0x50\", \"0x50\": \"0x01\", \"0x51\": \"0x40\"}")},
                   kUnknown, 0},
        FamilyCase{"LoopSkippedScanGoesOn",
                   {nvidia(1, 0, "0x0322"),
                    ati_device(2, 0, "0x5159", "", "\"capabilities\": [], \"config\": {\"0x34\": \"0x40\", "
                                                   "\"0x40\": \"0x01\", \"0x41\": \"0x40\"}")},
                   kNvidia, 0},
        // 48 entries fill the 192 bytes after the header: the longest real list
        FamilyCase{"AgpAsFortyEighthEntry", {device(1, 0, "other", "0x1002", raw_caps(pm_then_agp(48)))}, kAti, 0},
        FamilyCase{"AgpAsFortyNinthEntry", {device(1, 0, "other", "0x1002", raw_caps(pm_then_agp(49)))}, kUnknown,
                   0}),
    [](const auto& info) { return info.param.name; });

// A program command on a machine without an ATI or NVIDIA card does nothing:
// it must not end as a success would, with a definition file and an image at
// hand or not.
TEST(Family, ProgramWithoutASupportedCardEndsWithStatus1) {
  ScratchDir dir;
  write_file("tarnex.cfg", example_cfg());
  write_file("new.rom", std::string(512, '\xFF'));
  write_file("card.rom", std::string(512, '\x55'));
  const std::pair<const char*, const char*> cards[] = {{"0x1039", kSis}, {"0x104A", kSt}, {"0x8086", kUnknown}};
  for (const auto& [vendor, line] : cards) {
    // beside it an ATI card on plain PCI, which detection does not count: its flash stays as it was
    auto m = machine_from_json(machine_json(
        {device(1, 0, "other", vendor, display_on("[\"agp\"]")),
         ati_device(0, 9, "0x5159", "\"flash\": {\"part\": \"SST39VF010\", \"image\": \"card.rom\"}",
                    "\"capabilities\": []")}));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-p", "new.rom"}, {"new.rom", "-p"}}) {
      RunResult r = run(*m, args);
      EXPECT_EQ(r.status, 1) << vendor;
      EXPECT_EQ(r.out, banner(line)) << vendor;
      ASSERT_EQ(m->flashes().size(), 1u);
      EXPECT_EQ(flash_changes(*m, r.status), "") << vendor;
    }
  }
}

// Calls CheckVGABIOS on the machine with fresh detection results.
struct Detection {
  int family;
  std::int32_t id;
  BYTE flag;
};

// CheckVGABIOS leaves its results in globals, so each call starts them from known values.
// flag_before seeds host_clk_override_flag so that a test can tell a flag that was set or cleared
// from an untouched one.
Detection detect(const std::vector<std::string>& devices, BYTE flag_before = 0) {
  auto m = machine_from_json(machine_json(devices));
  simhost::bind(m.get());
  DualVGA = 0;
  ID = 0;
  host_clk_override_flag = flag_before;
  Detection d{};
  // An exit is caught here so that the unbinding below still runs; otherwise the platform would
  // keep a pointer to a machine that is destroyed on return. family then stays 0 from the empty
  // initialiser.
  try {
    d.family = CheckVGABIOS();
  } catch (const sim::ProgramExit& e) {
    ADD_FAILURE() << "the scan ended the program with status " << e.status;
  }
  simhost::bind(nullptr);
  d.id = ID;
  d.flag = host_clk_override_flag;
  return d;
}

TEST(HostClock, NvidiaDeviceIsLookedUp) {
  struct Case {
    const char* device_id;
    BYTE flag_before;
    std::int32_t id;
    BYTE flag;
  };
  // The IDs sit at the edges of the listed ranges: 0090h with 15 entries ends at 009Eh, so 009Fh
  // misses, and 0109h stands alone next to 0108h. Except for FFFFh, the flag starts opposite to
  // the expected value, so both setting and clearing show.
  const Case cases[] = {
      {"0x009E", 0, 0x009E10DE, 1}, {"0x009F", 1, 0x009F10DE, 0}, {"0x00F0", 0, 0x00F010DE, 1},
      {"0x019F", 0, 0x019F10DE, 1}, {"0x0109", 0, 0x010910DE, 1}, {"0x0108", 1, 0x010810DE, 0},
      {"0xFFFF", 0, static_cast<std::int32_t>(0xFFFF10DEu), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_id);
    const Detection d = detect({nvidia(1, 0, c.device_id)}, c.flag_before);
    EXPECT_EQ(d.family, kFamilyNVIDIA);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.flag, c.flag);
  }
}

TEST(HostClock, OnlyTheNvidiaRoadTouchesIdAndFlag) {
  // The NVIDIA ID is on the list, but the ATI adapter on the higher bus decides. Had the first
  // been looked up during the scan, ID would hold 009E10DEh instead of 0.
  const Detection ati = detect({nvidia(1, 0, "0x009E"), ati_device(2, 0, "0x5159")}, 1);
  EXPECT_EQ(ati.family, kFamilyATI);
  EXPECT_EQ(ati.id, 0);
  EXPECT_EQ(ati.flag, 1);
  const Detection none = detect({}, 1);
  EXPECT_EQ(none.family, kFamilyUnknown);
  EXPECT_EQ(none.id, 0);
}

TEST(HostClock, ListHoldsTheDeviceRangesThenTheEndMark) {
  struct Range {
    std::uint32_t first;
    int count;
  };
  const Range ranges[] = {{0x00F0, 8},  {0x02E0, 8},  {0x00C0, 16}, {0x0120, 16},
                          {0x0140, 16}, {0x0160, 16}, {0x01D0, 16}, {0x0090, 15},
                          {0x0109, 1},  {0x0130, 16}, {0x0240, 16}, {0x0190, 16}};
  std::vector<std::int32_t> expected;
  for (const Range& r : ranges)
    for (int i = 0; i < r.count; ++i) expected.push_back(static_cast<std::int32_t>((r.first + i) << 16 | 0x10DE));
  // Checks the ranges written above before they are used: eight of 16, two of 8, one of 15 and one
  // of 1 make 160. The end mark makes it 161, which kHostClkEntries must equal for the vectors to
  // match.
  ASSERT_EQ(expected.size(), 160u);
  expected.push_back(-1);
  const std::vector<std::int32_t> table(host_clk_override, host_clk_override + kHostClkEntries);
  EXPECT_EQ(table, expected);
}

}  // namespace
}  // namespace tarnex::test
