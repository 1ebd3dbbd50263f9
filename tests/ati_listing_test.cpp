// The adapter listing, called in-process on simulated machines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "ati/aticmd.h"
#include "harness.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"

namespace tarnex::test {
namespace {

// The tests compare the whole output as one string, so column widths and trailing spaces in the
// expected rows matter.
const std::string kHeader =
    "adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize"
    "\n======= == == ==== =============== ===== ==== ============== ===== ==== =======\n";
const std::string kNote = "\nNote: * - Active/boot-up device.\n";
const std::string kInverted = "R200 Parallel ROM: TVO/DVO inverted.\n";

struct Listing {
  int status;
  std::string out;
  bool unchanged;  // every flash holds what it held
};

// Runs the listing once on a fresh machine and gathers everything the tests check. Binding happens
// before the capture starts, so out holds only what ComLnInfo() prints.
Listing list(const std::vector<std::string>& devices, const std::string& cfg = example_cfg()) {
  auto machine = machine_from_json(machine_json(devices));
  bind_with_definitions(*machine, cfg);
  Listing r;
  testing::internal::CaptureStdout();
  r.status = ComLnInfo();
  r.out = testing::internal::GetCapturedStdout();
  r.unchanged = true;
  // Compares each flash with its starting contents as the host sees them. Devices of another kind
  // and adapters without a flash are skipped, so a machine with no flash counts as unchanged.
  for (const auto& d : machine->devices())
    if (auto* a = dynamic_cast<sim::AtiAdapter*>(d.get()); a && a->has_flash())
      r.unchanged = r.unchanged && a->host_view() == a->initial_host_view;
  unbind_machine();
  return r;
}

const char* kNotBoot = "\"class\": \"0x038000\"";  // a display controller, but not VGA: not the boot device

std::string flash(const char* part, const std::string& more = "", const char* image = "card.rom") {
  return std::string("\"flash\": {\"part\": \"") + part + "\", \"image\": \"" + image + "\"" + more + "}";
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file("card.rom", romimage::sample_image(0x1002, 0x5159, 0x10000));
    auto big = romimage::sample_image(0x1002, 0x5159, 0x10000);  // and data in the upper 64 KB
    for (std::uint32_t i = 0x10000; i < 0x20000; ++i) big.push_back(static_cast<std::uint8_t>(i * 5 + 1));
    write_file("big.rom", big);
  }
  ScratchDir dir_;
};

// Every kind of row; the writable serial part is probed and put back.
TEST_F(ListingTest, OneRowPerAdapter) {
  // Only the first adapter keeps the default class, so it alone gets the star and the status is
  // its index, 0. The others cover remapped and inverted wiring, a protected serial part and an
  // unprotected one.
  const Listing r = list({
      ati_device(1, 0, "0x5159", flash("SST39VF010")),
      ati_device(2, 0, "0x5960", "\"registers\": {\"0x0040\": \"0x00000100\"}, " +
                                     flash("Am29LV001BT", ", \"wiring\": \"remapped\""), kNotBoot),
      ati_device(3, 0, "0x514C", flash("SST39VF010", ", \"wiring\": \"inverted\""), kNotBoot),
      ati_device(4, 0, "0x5960", "\"rom_type\": 12, " + flash("M25P05-A", ", \"protected\": true"), kNotBoot),
      ati_device(5, 0, "0x4150", "\"rom_type\": 15, " + flash("Pm25LV010"), kNotBoot),
  });
  // The inverted board shows 2A40, the bitwise complement of the D5BF that the same part gives on
  // straight wiring. That one board also brings in the remark before the closing note.
  EXPECT_EQ(r.out, kHeader +
                       "   0*   01 00 5159 RV100             -   D5BF SST39VF010       no  yes  0x20000\n"
                       "   1    02 00 5960 RV280            yes  ED01 Am29LV001BT     yes  yes  0x20000\n"
                       "   2    03 00 514C R200              -   2A40 SST39VF010-inv   no  yes  0x20000\n"
                       "   3    04 00 5960 RV280-SF          -    -   ST M25P05        -   yes  0x10000\n"
                       "   4    05 00 4150 RV350-SF          -    -   Pm25LV010        -    no  0x20000\n" +
                       kInverted + kNote);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.unchanged);
}

// One table entry for the parameterized test. The rows text may also hold messages printed above a
// row. The configuration comes last with a default, so only a case that needs another one has to
// name it.
struct RowCase {
  const char* name;
  std::vector<std::string> devices;
  std::string rows;  // between the header and the remark
  int status;
  std::string cfg = example_cfg();
};

// Deriving from ListingTest gives every case its own SetUp() and so its own card.rom.
class ListingRows : public ListingTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(ListingRows, ShowsWhatTheAdapterHas) {
  const RowCase& c = GetParam();
  const Listing r = list(c.devices, c.cfg);
  // The closing note is expected in each case and the inverted remark in none, so boards with
  // inverted wiring and listings that break off need tests of their own.
  EXPECT_EQ(r.out, kHeader + c.rows + kNote);
  // In these cases the status is the index of the starred adapter, or 9 when no row has a star.
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.unchanged);
}

// A serial definition whose flash-presence test fails.
const std::string kFailingSerialCfg =
    "asic_sf 5960 FFF0 RV280-SF 0040 00000100 00000100\nrom D5BF SST39VF010 20000 0\n";

INSTANTIATE_TEST_SUITE_P(
    Listing, ListingRows,
    ::testing::Values(
        RowCase{"single_adapter_not_boot",
                {ati_device(1, 0, "0x5159", flash("SST39VF010"), kNotBoot)},
                "   0    01 00 5159 RV100             -   D5BF SST39VF010       no  yes  0x20000\n",
                9},
        RowCase{"second_adapter_active",
                {ati_device(1, 0, "0x5159", flash("SST39VF010"), kNotBoot),
                 ati_device(2, 0, "0x5159", flash("SST39VF010"))},
                "   0    01 00 5159 RV100             -   D5BF SST39VF010       no  yes  0x20000\n"
                "   1*   02 00 5159 RV100             -   D5BF SST39VF010       no  yes  0x20000\n",
                1},
        // a part that accepts plain writes is put back after its lock test
        RowCase{"parallel_unlocked",
                {ati_device(1, 0, "0x5159", flash("SST29EE512"))},
                "   0*   01 00 5159 RV100             -   5DBF SST29EE512       no   no  0x10000\n",
                0},
        // the AT29 page-write EEPROMs answer their IDs 10 ms into ID mode: without data
        // protection the lock test's writes take and are put back, with it they are refused
        RowCase{"at29_unprotected",
                {ati_device(1, 0, "0x5159", flash("AT29C512", ", \"protected\": false"))},
                "   0*   01 00 5159 RV100             -   5D1F AT29C512         no   no  0x10000\n",
                0},
        RowCase{"at29_protected",
                {ati_device(1, 0, "0x5159", flash("AT29LV512", ", \"protected\": true")),
                 ati_device(2, 0, "0x5159", flash("AT29LV010A", ", \"protected\": true"), kNotBoot)},
                "   0*   01 00 5159 RV100             -   3D1F AT29LV512        no  yes  0x10000\n"
                "   1    02 00 5159 RV100             -   351F AT29LV010A       no  yes  0x20000\n",
                0},
        RowCase{"parallel_flash_not_detected",
                {ati_device(1, 0, "0x5960", flash("SST39VF010"))},
                "   0*   01 00 5960 RV280             no    -         -         -     -    -\n",
                0},
        RowCase{"parallel_part_unknown",
                {ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"none\"}")},
                "   0*   01 00 5159 RV100             -   FFFF unknown          -     -    -\n",
                0},
        // first type field 0: the second one says serial; no pair runs on code 0
        RowCase{"type_from_second_field",
                {ati_device(1, 0, "0x5960", "\"rom_type\": 0, \"rom_type_secondary\": 12, " + flash("M25P05-A"))},
                "   0*   01 00 5960 RV280-SF          -    -   ST M25P05        -    no  0x10000\n",
                0},
        // the answers name the part, whatever the code says
        RowCase{"serial_identified_by_answers",
                {ati_device(1, 0, "0x5960", "\"rom_type\": 6, " + flash("AT25F512")),
                 ati_device(2, 0, "0x5960", "\"rom_type\": 6, " + flash("SST25VF010"), kNotBoot),
                 ati_device(3, 0, "0x5960", "\"rom_type\": 5, " + flash("M25P05-A"), kNotBoot)},
                "   0*   01 00 5960 RV280-SF          -    -   AT25F512         -    no  0x10000\n"
                "   1    02 00 5960 RV280-SF          -    -   SST 25VF512      -   yes  0x10000\n"
                "   2    03 00 5960 RV280-SF          -    -   ATMEL            -    no  0x20000\n",
                0},
        // a PMC part with a device byte no row knows
        RowCase{"pmc_unknown_device",
                {ati_device(1, 0, "0x4150",
                            "\"rom_type\": 10, " + flash("Pm25LV512", ", \"variant\": {\"id\": [\"0x9D\", \"0x7E\"]}"))},
                "   0*   01 00 4150 RV350-SF          -    -   No ROM           -     -  0\n",
                0},
        // the lock test writes over the whole window and is put back over it,
        // through the driver of the part the answers name
        RowCase{"writable_128k_part_on_a_64k_code",
                {ati_device(1, 0, "0x5960",
                            "\"rom_type\": 12, " + flash("M25P10-A", ", \"protected\": false", "big.rom"))},
                "   0*   01 00 5960 RV280-SF          -    -   ST M25P05        -    no  0x10000\n",
                0},
        // a part its answers do not name is not written to: its lock state is unknown
        RowCase{"writable_part_nothing_names",
                {ati_device(1, 0, "0x5960",
                            "\"rom_type\": 7, " +
                                flash("Pm25LV512", ", \"protected\": false, \"variant\": {\"id\": [\"0x9D\", \"0x00\"]}"))},
                "   0*   01 00 5960 RV280-SF          -    -   No ROM           -     -  0\n",
                0},
        // no definition of its kind: said above the row, no session opened
        RowCase{"serial_without_definition",
                {ati_device(1, 0, "0x5159", "\"rom_type\": 12, " + flash("M25P05-A"))},
                "Adapter 0: no ASIC definition of its ROM kind in tarnex.cfg.\n"
                "   0*   01 00 5159                   -    -   ST M25P05        -    no  0x10000\n",
                0},
        // no identification without a session; the lock check says why above the row
        RowCase{"serial_session_fails",
                {ati_device(1, 0, "0x5960", "\"rom_type\": 6, " + flash("M25P05-A"))},
                "Flash not detected.\n"
                "   0*   01 00 5960 RV280-SF          -    -   ST M25P05        -    no  0x10000\n",
                0, kFailingSerialCfg}),
    [](const auto& info) { return std::string(info.param.name); });

// The first probe goes out with straight tables: on a remapped board those are
// plain writes, which an unprotected page-write EEPROM takes.
TEST_F(ListingTest, ProbeWithTheWrongWiringLeavesAnUnprotectedEepromAsItWas) {
  const Listing r = list({ati_device(1, 0, "0x5159", flash("SST29EE512", ", \"wiring\": \"remapped\""))});
  EXPECT_EQ(r.out, kHeader + "   0*   01 00 5159 RV100             -   5DBF SST29EE512      yes   no  0x10000\n" +
                       kNote);
  // This is the check that matters here: the row would look the same if the probe had left its
  // bytes in the EEPROM.
  EXPECT_TRUE(r.unchanged);
}

// Both boards are inverted but the remark is expected once, after the last row. FCE0 is the
// complement of 031F, as 2A40 is of D5BF.
TEST_F(ListingTest, InvertedRemarkOnceForSeveralBoards) {
  const Listing r = list({ati_device(1, 0, "0x514C", flash("SST39VF010", ", \"wiring\": \"inverted\"")),
                          ati_device(2, 0, "0x514C", flash("AT49F512", ", \"wiring\": \"inverted\""), kNotBoot)});
  EXPECT_EQ(r.out, kHeader +
                       "   0*   01 00 514C R200              -   2A40 SST39VF010-inv   no  yes  0x20000\n"
                       "   1    02 00 514C R200              -   FCE0 AT49F512-inv     no  yes  0x10000\n" +
                       kInverted + kNote);
  EXPECT_EQ(r.status, 0);
}

// Nothing answers on SO: the status byte reads busy for good. The listing
// stops there, without the row or the remark.
TEST_F(ListingTest, SerialPartBusyForFiveSecondsEndsTheListing) {
  // The silent part sits between two working ones. The first row shows that earlier output is
  // kept, and the missing third row shows that the listing does not go on to the next adapter.
  const Listing r = list({ati_device(1, 0, "0x5159", flash("SST39VF010")),
                          ati_device(2, 0, "0x5960", "\"rom_type\": 6, \"flash\": {\"part\": \"none\"}", kNotBoot),
                          ati_device(3, 0, "0x5159", flash("SST39VF010"), kNotBoot)});
  EXPECT_EQ(r.out, kHeader + "   0*   01 00 5159 RV100             -   D5BF SST39VF010       no  yes  0x20000\n");
  // The active adapter is number 0, so this 1 comes from the listing breaking off and is not an
  // index.
  EXPECT_EQ(r.status, 1);
}

// Takes the same path as a user would: the definitions come from a file and the banner is printed
// first. The machine matches the single_adapter_not_boot case, so the row and the status 9 must
// match it too.
TEST_F(ListingTest, CommandLineListsAndEndsWithTheActiveAdapter) {
  write_file("tarnex.cfg", example_cfg());
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", flash("SST39VF010"), kNotBoot)}));
  RunResult r = run(*m, {"-i"});
  EXPECT_EQ(r.out, banner() + kHeader + "   0    01 00 5159 RV100             -   D5BF SST39VF010       no  yes  0x20000\n" +
                       kNote);
  EXPECT_EQ(r.status, 9);
}

// With no adapter to list, the message stands alone, without header or note, and the status is 1.
TEST_F(ListingTest, NoAtiAdapter) {
  const Listing r =
      list({"{\"bus\": 1, \"device\": 0, \"kind\": \"other\", \"vendor\": \"0x8086\", \"device_id\": \"0x1234\"}"});
  EXPECT_EQ(r.out, "ATI video adapter not found.\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace tarnex::test
