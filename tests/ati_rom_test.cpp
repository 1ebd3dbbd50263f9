// The parallel flash driver through a real session on simulated adapters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "harness.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"

namespace tarnex::test {
namespace {

// One adapter with one part, its definitions loaded and a session open.
class RomBench {
 public:
  // The driver keeps its findings in globals (na, bus, dev, asictype), so the order is fixed: bind
  // the machine with its definitions, let FindAdapter fill the tables, then open entry 0 with
  // SetupAccess. The extra text is pasted right after the flash object's closing brace, so a
  // non-empty value has to begin with a comma.
  RomBench(const std::string& flash_json, const std::string& cfg = example_cfg(), const std::string& extra = "") {
    machine = machine_from_json(machine_json({ati_device(1, 0, "0x5159", "\"flash\": {" + flash_json + "}" + extra)}));
    bind_with_definitions(*machine, cfg);
    FindAdapter();
    EXPECT_EQ(na, 1);
    // A null result means the session opened, and reg and rom then hold the windows the tests hand
    // to the driver. This is an EXPECT because gtest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_EQ(SetupAccess(bus[0], dev[0], &asicinfo[asictype[0]], &reg, &rom, kSessionNoTest), nullptr);
    // The cast is unchecked. It holds because the device at bus 1, device 0 is the one ati_device
    // described above.
    adapter = static_cast<sim::AtiAdapter*>(machine->function_at(1, 0));
  }
  // A destructor body runs before the members are destroyed, so the machine is unbound while it
  // still exists.
  ~RomBench() {
    unbind_machine();
  }
  // Returns a fresh copy on each call. Take begin() and end() from one stored copy, not from two
  // calls.
  std::vector<std::uint8_t> flash() { return adapter->host_view(); }
  // Seconds on the simulated machine's clock, so the time limits below are measured in simulated
  // time, not in how long the test runs.
  double virtual_s() const { return static_cast<double>(machine->clock.now_ns) / 1e9; }

  std::unique_ptr<sim::Machine> machine;
  sim::AtiAdapter* adapter = nullptr;
  Window reg = nullptr;
  Window rom = nullptr;
};

// Builds the inside of the flash object without its braces, which RomBench adds. Text passed as
// more follows the wiring value directly and so must start with a comma.
std::string part(const char* name, const char* wiring = "straight", const char* more = "") {
  return std::string("\"part\": \"") + name + "\", \"wiring\": \"" + wiring + "\"" + more;
}

TEST(RomRemap, RemappedTablesPutTheUnlockWhereTheBoardWiresIt) {
  RomRemap(1);
  // Each address is looked up as a low byte and a high byte, and the two results are ORed. The
  // JEDEC unlock address 5555h (55h, 55h) must come out as 2DAAh, and 2AAAh (AAh, 2Ah) as C255h.
  EXPECT_EQ(LoAddr[0x55] | HiAddr[0x55], 0x2DAA);
  EXPECT_EQ(LoAddr[0xAA] | HiAddr[0x2A], 0xC255);
  // A single address line shows the permutation most plainly: bit 0 comes out as bit 10.
  EXPECT_EQ(LoAddr[0x01] | HiAddr[0x00], 0x0400);
  EXPECT_EQ(WrData[0xAA], 0xD2);
  // RdData has to undo WrData for all 256 values, which also proves that no two bytes share a
  // remapped value.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(RdData[WrData[i]], i);
  // The tables are global, so going back to straight wiring must rewrite every entry and not only
  // those that differ.
  RomRemap(0);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(LoAddr[i], i);
    EXPECT_EQ(HiAddr[i], i << 8);
    EXPECT_EQ(WrData[i], i);
    EXPECT_EQ(RdData[i], i);
  }
}

struct IdCase {
  const char* part;
  const char* wiring;
  WORD id;  // as the driver reads it: through inverting drivers, both bytes complemented
  const char* more = "";
};

class RomIdentify : public ::testing::TestWithParam<IdCase> {};

// The caller's order: straight wiring first, remapped when the ID is unknown;
// inverted boards use the complemented protocol.
TEST_P(RomIdentify, ReadsTheDatasheetId) {
  ScratchDir dir;
  const IdCase& c = GetParam();
  write_file("card.rom", romimage::sample_image(0x1002, 0x5159));
  RomBench b(part(c.part, c.wiring, (std::string(", \"image\": \"card.rom\"") + c.more).c_str()));
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  RomRemap(0);
  const bool inverted = std::strcmp(c.wiring, "inverted") == 0;
  WORD id = inverted ? RomID_invert(b.rom) : RomID(b.rom);
  if (!inverted && RomSize(id) == 0) {
    EXPECT_STREQ(c.wiring, "remapped") << "straight wiring must identify at once";
    RomRemap(1);
    id = RomID(b.rom);
  }
  EXPECT_EQ(id, c.id);
  RomWriteDisable(b.reg, &asicinfo[asictype[0]]);
  // identification leaves the part in read-array mode and its contents alone
  auto expect = romimage::sample_image(0x1002, 0x5159);
  expect.resize(b.flash().size(), 0xFF);
  EXPECT_EQ(b.flash(), expect);
  EXPECT_EQ(mmio_read8(b.rom, 0), 0x55);
}

INSTANTIATE_TEST_SUITE_P(Parts, RomIdentify,
                         ::testing::Values(IdCase{"SST39VF010", "straight", 0xD5BF},
                                           IdCase{"SST39VF010", "remapped", 0xD5BF},
                                           IdCase{"SST39VF010", "inverted", 0x2A40},
                                           IdCase{"Am29LV001BT", "straight", 0xED01},
                                           IdCase{"Am29LV001BT", "remapped", 0xED01},
                                           IdCase{"SST29EE512", "straight", 0x5DBF},
                                           // protected: the probe with the wrong wiring is no write to it
                                           IdCase{"SST29EE512", "remapped", 0x5DBF, ", \"protected\": true"},
                                           IdCase{"AT49F512", "inverted", 0xFCE0},
                                           IdCase{"W29C011A", "straight", 0xC1DA}),
                         [](const auto& info) {
                           return std::string(info.param.part) + "_" + info.param.wiring;
                         });

TEST(RomProgram, ByteProgrammingWritesA64KImageIntoJedecFlash) {
  ScratchDir dir;
  write_file("old.rom", romimage::sample_image(0x1002, 0x5159, 0x10000));
  RomBench b(part("SST39VF512", "straight", ", \"image\": \"old.rom\""));
  auto image = romimage::sample_image(0x1002, 0x5960, 0x10000);
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  RomRemap(0);
  testing::internal::CaptureStdout();
  const DWORD result = RomProgram(b.rom, image.data(), 0x10000, 0xD4BF, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, 0x10000u);
  EXPECT_EQ(b.flash(), image);
  EXPECT_EQ(RomCompare(b.rom, image.data(), 0x10000), 0x10000u);
  EXPECT_EQ(b.adapter->flash_log().erases, 1u);
  // only bytes that are not FFh after the erase cost a program operation
  std::uint64_t non_ff = 0;
  for (auto v : image) non_ff += v != 0xFF;
  EXPECT_EQ(b.adapter->flash_log().program_operations, non_ff);
}

TEST(RomProgram, SectorProgrammingWritesA64KImageIntoAPageWriteEeprom) {
  ScratchDir dir;
  write_file("old.rom", romimage::sample_image(0x1002, 0x5159, 0x10000));
  RomBench b(part("SST29EE512", "straight", ", \"image\": \"old.rom\""));
  auto image = romimage::sample_image(0x1002, 0x5960, 0x10000);
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  RomRemap(0);
  testing::internal::CaptureStdout();
  const DWORD result = RomProgram(b.rom, image.data(), 0x10000, 0x5DBF, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "THIS IS SEGMENT PROGRAM");
  EXPECT_EQ(result, 0x10000u);
  EXPECT_EQ(b.flash(), image);
  EXPECT_EQ(b.adapter->flash_log().program_operations, 512u);  // one write cycle per 128-byte page
}

struct PageCase {
  const char* part;
  WORD id;
  const char* more = "";
};

class RomPageRewrite : public ::testing::TestWithParam<PageCase> {};

// An update that changes a few sectors of the installed image: each changed
// sector follows an unchanged one, more often than the shipped `repeat` 3
// would survive if an unchanged sector cost a time-out.
TEST_P(RomPageRewrite, UnchangedSectorsBetweenChangedOnesLeaveTheWholeImage) {
  ScratchDir dir;
  const PageCase& c = GetParam();
  const auto old = romimage::sample_image(0x1002, 0x5159, 0x10000);
  write_file("old.rom", old);
  RomBench b(part(c.part, "straight", (std::string(", \"image\": \"old.rom\"") + c.more).c_str()));
  ASSERT_EQ(errorcount, 3);
  auto image = old;
  constexpr int kChanged = 8;
  for (int k = 1; k <= kChanged; ++k) image[k * 0x1000 + 0x10] ^= 0x5A;
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  RomRemap(0);
  testing::internal::CaptureStdout();
  const double t0 = b.virtual_s();
  const DWORD result = RomProgram(b.rom, image.data(), 0x10000, c.id, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "THIS IS SEGMENT PROGRAM");
  EXPECT_EQ(result, 0x10000u);
  EXPECT_LT(b.virtual_s() - t0, 1.0) << "no sector may wait for a time-out";
  const auto flash = b.flash();
  EXPECT_EQ(flash_diff(flash, padded(image, flash.size())), "");
  EXPECT_EQ(RomCompare(b.rom, image.data(), 0x10000), 0x10000u);
  // only the changed sectors cost the part a write cycle
  EXPECT_EQ(b.adapter->flash_log().program_operations, static_cast<std::uint64_t>(kChanged));
}

INSTANTIATE_TEST_SUITE_P(Parts, RomPageRewrite,
                         ::testing::Values(PageCase{"SST29EE512", 0x5DBF}, PageCase{"SST29EE010", 0x07BF},
                                           PageCase{"SST29EE010", 0x07BF, ", \"timing_class\": \"max\""},
                                           PageCase{"W29C011A", 0xC1DA}, PageCase{"AT29C512", 0x5D1F},
                                           PageCase{"AT29LV010A", 0x351F}),
                         [](const auto& info) {
                           return std::string(info.param.part) + (*info.param.more ? "_max" : "");
                         });

// Sector programming stays inside the window whatever a record says.
TEST(RomProgram, SectorsNeverReachPastTheWindow) {
  ScratchDir dir;
  write_file("old.rom", romimage::sample_image(0x1002, 0x5159, 0x10000));
  RomBench b(part("SST29EE512", "straight", ", \"image\": \"old.rom\""));
  ROMINFO* r = nullptr;
  for (int i = 0; i < nrom; ++i)
    if (rominfo[i].id == 0x5DBF) r = &rominfo[i];
  ASSERT_NE(r, nullptr);
  const auto image = romimage::sample_image(0x1002, 0x5960, 0x10000);
  for (const DWORD segsize : {0x30000u, 0xFFFFFF80u}) {
    r->segsize = segsize;
    RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
    RomRemap(0);
    testing::internal::CaptureStdout();
    RomProgram(b.rom, image.data(), 0x10000, 0x5DBF, 0, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(b.machine->faults().empty()) << std::hex << segsize << ": " << b.machine->faults().front();
  }
}

TEST(RomProgram, UnknownIdProgramsNothing) {
  ScratchDir dir;
  RomBench b(part("SST39VF010"));
  std::vector<std::uint8_t> image(0x100, 0x00);
  // The ID argument alone decides this: the part is a known one, but 1234h has no definition. The
  // result is a plain count of 0, not a failure code.
  EXPECT_EQ(RomProgram(b.rom, image.data(), 0x100, 0x1234, 0, 0), 0u);
  EXPECT_EQ(b.adapter->flash_log().erases, 0u);
  EXPECT_EQ(b.adapter->flash_log().program_operations, 0u);
}

TEST(RomProgram, EraseThatNeverFinishesGivesCode11AfterTenSeconds) {
  ScratchDir dir;
  RomBench b(part("SST39VF010", "straight", ", \"faults\": {\"busy_forever\": true}"));
  std::vector<std::uint8_t> image(0x1000, 0x00);
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  RomRemap(0);
  const double t0 = b.virtual_s();
  const DWORD result = RomProgram(b.rom, image.data(), 0x1000, 0xD5BF, 0, 0);
  // Code 11h in the top byte with offset 0, since the failure comes before any byte is programmed.
  EXPECT_EQ(result, 0x11000000u);
  const double waited = b.virtual_s() - t0;
  EXPECT_GT(waited, 10.0);
  EXPECT_LT(waited, 11.0);
}

TEST(RomProgram, ByteThatNeverReadsBackGivesCode12AtItsOffset) {
  ScratchDir dir;
  RomBench b(part("SST39VF010", "straight",
                  ", \"faults\": {\"stuck_bits\": [{\"offset\": \"0x1234\", \"mask\": \"0x01\", \"value\": \"0x01\"}]}"));
  // All zeros makes every byte need programming. The stuck bit reads 1, just as an erased cell
  // does, so the erase passes and the first mismatch is 01h against 00h at 1234h.
  std::vector<std::uint8_t> image(0x2000, 0x00);
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  RomRemap(0);
  const double t0 = b.virtual_s();
  EXPECT_EQ(RomProgram(b.rom, image.data(), 0x2000, 0xD5BF, 0, 0), 0x12001234u);
  EXPECT_GT(b.virtual_s() - t0, 0.5);  // the erase wait, then about 15 ms on the stuck byte
}

TEST(RomProgram, SectorTimeoutsShareOneRetryBudget) {
  // a page that never verifies: its stuck bit keeps reading 1 where the image has 0
  for (int repeat : {1, 2}) {
    ScratchDir dir;
    // The repeat line sets errorcount, the number of sector timeouts the whole run may use up.
    const std::string cfg = example_cfg() + "repeat " + std::to_string(repeat) + "\n";
    RomBench b(part("SST29EE512", "straight",
                    ", \"faults\": {\"stuck_bits\": [{\"offset\": \"0x280\", \"mask\": \"0x01\", \"value\": \"0x01\"}]}"),
               cfg);
    ASSERT_EQ(errorcount, repeat);
    std::vector<std::uint8_t> image(0x10000, 0x00);
    RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
    RomRemap(0);
    testing::internal::CaptureStdout();
    const double t0 = b.virtual_s();
    // Sector 5 starts at 5 * 80h = 280h, and the expected result joins that offset with code 01h
    // in the top byte.
    const DWORD result = RomProgram(b.rom, image.data(), 0x10000, 0x5DBF, 0, 0);
    // The text is dropped because only the result and timing matter, but the capture must still be
    // ended: gtest allows one at a time, and the next pass starts another.
    testing::internal::GetCapturedStdout();
    // five 128-byte sectors were done before the one holding 280h
    EXPECT_EQ(result, 0x01000280u) << "repeat " << repeat;
    // Each timeout lasts about one second, so repeat 1 must end between 1.0 and 1.5 s and repeat 2
    // between 2.0 and 2.5 s.
    EXPECT_GT(b.virtual_s() - t0, 1.0 * repeat);
    EXPECT_LT(b.virtual_s() - t0, 1.0 * repeat + 0.5);
  }
}

TEST(RomProgram, PartA137ErasesBlindWithTenDots) {
  ScratchDir dir;
  RomBench b(part("A290011"));
  std::vector<std::uint8_t> image(0x100, 0x5A);
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  RomRemap(0);
  // The ID selects the blind erase, so the test stops here if the part does not really answer with
  // the value passed below.
  ASSERT_EQ(RomID(b.rom), 0xA137);
  const double t0 = b.virtual_s();
  testing::internal::CaptureStdout();
  const DWORD result = RomProgram(b.rom, image.data(), 0x100, 0xA137, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please wait ..........\n");
  EXPECT_EQ(result, 0x100u);
  const double waited = b.virtual_s() - t0;
  EXPECT_GT(waited, 13.0);  // about 3 s before the erase, ten dots about 1 s apart
  EXPECT_LT(waited, 13.5);
  // the part's 7 s chip erase finished within the dots, so the bytes took
  std::vector<std::uint8_t> now = b.flash();
  // The three-iterator form compares only the 100h image bytes and ignores the rest of the larger
  // part.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), now.begin()));
}

struct LockCase {
  const char* name;
  const char* flash;
  // The expected return value, 1 for locked. The jedec_flash case sets no protection and is still
  // expected to report 1.
  int locked;
};

class RomLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(RomLock, ReportsTheLockAndLeavesTheRomAsItWas) {
  ScratchDir dir;
  write_file("card.rom", romimage::sample_image(0x1002, 0x5159, 0x10000));
  RomBench b(GetParam().flash);
  const auto before = b.flash();
  RomWriteEnable(b.reg, &asicinfo[asictype[0]]);
  const double t0 = b.virtual_s();
  testing::internal::CaptureStdout();
  const int locked = RomChecklock(b.rom, 0x10000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  RomWriteDisable(b.reg, &asicinfo[asictype[0]]);
  EXPECT_EQ(locked, GetParam().locked);
  if (locked) {
    EXPECT_NEAR(b.virtual_s() - t0, 0.6, 0.15);  // two comparisons, 600 ms of waits
  }
  EXPECT_EQ(b.flash(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, RomLock,
    ::testing::Values(
        LockCase{"jedec_flash", "\"part\": \"SST39VF512\", \"image\": \"card.rom\"", 1},
        LockCase{"protected_eeprom", "\"part\": \"SST29EE512\", \"image\": \"card.rom\", \"protected\": true", 1},
        LockCase{"unprotected_eeprom", "\"part\": \"SST29EE512\", \"image\": \"card.rom\"", 0},
        LockCase{"unprotected_winbond", "\"part\": \"W29EE011\", \"image\": \"card.rom\"", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnex::test
