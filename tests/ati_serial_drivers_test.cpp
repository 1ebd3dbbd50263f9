// The serial flash drivers on the simulated serial-EEPROM engine, through a
// real session on one adapter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ati/aticmd.h"
#include "ati/serial_flash_drivers.h"
#include "harness.h"
#include "platform/sim/sim_platform.h"
#include "sim/ati_adapter.h"

namespace tarnex::test {
namespace {

// A value of seprom_cntl2 that carries no instruction: every driver must
// leave it there, and keep its low half in every override it places.
constexpr DWORD kSavedCntl2 = 0x00005A3C;

// One RV280 with a serial part, its definitions loaded and a session open.
class SerialBench {
 public:
  // The drivers never look at the ROM type code; 12 makes the adapter serial.
  explicit SerialBench(const std::string& flash_json) {
    machine = machine_from_json(
        machine_json({ati_device(1, 0, "0x5960", "\"rom_type\": 12, \"flash\": {" + flash_json + "}")}));
    bind_with_definitions(*machine, example_cfg());
    FindAdapter();
    EXPECT_EQ(na, 1);
    EXPECT_EQ(SetupAccess(bus[0], dev[0], &asicinfo[asictype[0]], &reg, &rom, kSessionFlashTest), nullptr);
    adapter = static_cast<sim::AtiAdapter*>(machine->function_at(1, 0));
    reg_write(reg, kRegSepromCntl2, kSavedCntl2);
  }
  ~SerialBench() {
    unbind_machine();
  }
  std::vector<std::uint8_t> flash() { return adapter->host_view(); }
  double seconds() const { return static_cast<double>(machine->clock.now_ns) / 1e9; }
  DWORD cntl1() { return reg_read(reg, kRegSepromCntl1) & ~kSepromBusy; }
  DWORD cntl2() { return reg_read(reg, kRegSepromCntl2); }
  // The part's status register, as the ATMEL-type drivers read it.
  BYTE part_status() {
    reg_write(reg, kRegSepromCntl1, kSepromReadStatus);
    reg_write(reg, kRegSepromCntl2, sf_instruction(kSavedCntl2, kSpiReadStatus));
    const BYTE s = mmio_read8(rom, 0);
    reg_write(reg, kRegSepromCntl2, kSavedCntl2);
    reg_write(reg, kRegSepromCntl1, kSepromIdle);
    return s;
  }
  void write_enable() {
    reg_write(reg, kRegSepromCntl1, kSepromWriteEnable);
    mmio_write8(rom, 0, 0);
    for (int polls = 0; polls < 1000 && (reg_read(reg, kRegSepromCntl1) & kSepromBusy); ++polls) {
    }
    reg_write(reg, kRegSepromCntl1, kSepromIdle);
  }
  std::string events() {
    std::string s;
    for (const auto& e : adapter->flash_log().events) s += e + "\n";
    return s;
  }

  std::unique_ptr<sim::Machine> machine;
  sim::AtiAdapter* adapter = nullptr;
  Window reg = nullptr;
  Window rom = nullptr;
};

// An image whose every byte differs from its neighbours and from the old
// contents, with the ROM signature at the front (byte 0 is 55h).
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
  v[0] = 0x55;
  v[1] = 0xAA;
  return v;
}

std::string flash_with_image(const char* part, const char* more = "") {
  return std::string("\"part\": \"") + part + "\", \"image\": \"old.rom\"" + more;
}

using WriteDriver = const char* (*)(Window, Window, const BYTE*, DWORD);
using DisableDriver = const char* (*)(Window, Window);

struct WriteCase {
  const char* name;
  const char* part;
  std::uint32_t size;
  WriteDriver write;
  DisableDriver disable;
  std::uint64_t erases;
  const char* more = "";
};

class SFDriverWrite : public ::testing::TestWithParam<WriteCase> {};

// The whole part is replaced by the image, the part ends write-disabled and
// the engine idle, and seprom_cntl2 is what it was.
TEST_P(SFDriverWrite, ReplacesThePartAndLeavesTheEngineAsFound) {
  ScratchDir dir;
  const WriteCase& c = GetParam();
  write_file("old.rom", pattern(c.size, 1));
  SerialBench b(flash_with_image(c.part, c.more));
  std::vector<std::uint8_t> image = pattern(c.size, 2);
  image.resize(0x20000, 0xFF);

  EXPECT_EQ(c.write(b.reg, b.rom, image.data(), c.size), nullptr);
  EXPECT_EQ(b.cntl2(), kSavedCntl2);
  EXPECT_EQ(c.disable(b.reg, b.rom), nullptr);
  EXPECT_EQ(b.cntl2(), kSavedCntl2);
  SFReadEnable(b.reg);
  EXPECT_EQ(b.cntl1(), kSepromIdle);

  image.resize(c.size);
  EXPECT_EQ(flash_diff(b.flash(), image), "");  // byte 0 too: nothing stray was programmed there
  EXPECT_EQ(b.adapter->flash_log().erases, c.erases);
  EXPECT_EQ(b.part_status() & kSpiStatusWel, 0);
  EXPECT_EQ(b.events().find("without write enable"), std::string::npos) << b.events();
}

INSTANTIATE_TEST_SUITE_P(
    SFDriver, SFDriverWrite,
    ::testing::Values(WriteCase{"st_m25p05a", "M25P05-A", 0x10000, SFWriteST, SFWriteDisableST, 1},
                      WriteCase{"st_m25p05_128_byte_pages", "M25P05", 0x10000, SFWriteST, SFWriteDisableST, 1},
                      WriteCase{"atmel_at25f512", "AT25F512", 0x10000, SFWriteATMEL, SFWriteDisableATMEL, 1},
                      WriteCase{"atmel_at25f1024", "AT25F1024", 0x20000, SFWriteATMEL, SFWriteDisableATMEL, 1},
                      WriteCase{"pmc_pm25lv010", "Pm25LV010", 0x20000, SFWritePMC, SFWriteDisableST, 1},
                      // powers up with its block protection set: EWSR and WRSR come first
                      WriteCase{"sst_protected", "SST25VF512", 0x10000, SFWriteSST, SFWriteDisableSST, 1},
                      WriteCase{"sst_unprotected", "SST25VF512", 0x10000, SFWriteSST, SFWriteDisableSST, 1,
                                ", \"protected\": false"},
                      WriteCase{"issi_eeprom", "25LC1024", 0x20000, SFWriteISSI, SFWriteDisableISSI, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SFDriverZeroLength, OnlyErasesWhereTheDriverErases) {
  ScratchDir dir;
  write_file("old.rom", pattern(0x10000, 1));
  {
    SerialBench b(flash_with_image("M25P05-A"));
    const std::vector<std::uint8_t> image(0x100, 0x00);
    EXPECT_EQ(SFWriteST(b.reg, b.rom, image.data(), 0), nullptr);
    EXPECT_EQ(flash_diff(b.flash(), std::vector<std::uint8_t>(0x10000, 0xFF)), "");
    EXPECT_EQ(b.adapter->flash_log().program_operations, 0u);
  }
  {
    SerialBench b(flash_with_image("25LC1024"));
    const std::vector<std::uint8_t> image(0x100, 0x00);
    const auto before = b.flash();
    EXPECT_EQ(SFWriteISSI(b.reg, b.rom, image.data(), 0), nullptr);
    EXPECT_EQ(flash_diff(b.flash(), before), "");
    EXPECT_EQ(b.adapter->flash_log().program_operations, 0u);
  }
}

struct VerifyCase {
  const char* name;
  const char* part;
  WriteDriver write;
  std::uint64_t programs;  // the units before the bad one, then eleven tries of it
};

class SFDriverVerify : public ::testing::TestWithParam<VerifyCase> {};

// A bit that never clears: ten failed compares are tolerated, the eleventh
// ends the write at the offset of the difference.
TEST_P(SFDriverVerify, EleventhFailedCompareEndsTheWrite) {
  ScratchDir dir;
  const VerifyCase& c = GetParam();
  SerialBench b(std::string("\"part\": \"") + c.part +
                "\", \"faults\": {\"stuck_bits\": [{\"offset\": \"0x321\", \"mask\": \"0x01\", "
                "\"value\": \"0x01\"}]}");
  const std::vector<std::uint8_t> image(0x20000, 0x00);
  EXPECT_STREQ(c.write(b.reg, b.rom, image.data(), 0x10000), "write error at 801");
  EXPECT_EQ(b.cntl2(), kSavedCntl2);
  EXPECT_EQ(b.adapter->flash_log().program_operations, c.programs);
}

INSTANTIATE_TEST_SUITE_P(SFDriver, SFDriverVerify,
                         ::testing::Values(VerifyCase{"st_pages", "M25P05-A", SFWriteST, 6 + 11},
                                           VerifyCase{"sst_bytes", "SST25VF512", SFWriteSST, 0x321 + 11},
                                           VerifyCase{"issi_pages", "25LC1024", SFWriteISSI, 3 + 11}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlankCase {
  const char* name;
  const char* part;
  WriteDriver write;
  const char* stuck_at;  // a bit that stays 0 through the erase
  DWORD len;
  const char* expect;
};

class SFDriverBlankCheck : public ::testing::TestWithParam<BlankCase> {};

// After the erase every byte below len must read FFh, before anything is
// programmed; a byte past len is not looked at.
TEST_P(SFDriverBlankCheck, ChecksTheErasedRangeBeforeProgramming) {
  ScratchDir dir;
  const BlankCase& c = GetParam();
  SerialBench b(std::string("\"part\": \"") + c.part + "\", \"faults\": {\"stuck_bits\": [{\"offset\": \"" +
                c.stuck_at + "\", \"mask\": \"0x01\", \"value\": \"0x00\"}]}");
  const std::vector<std::uint8_t> image(0x20000, 0xFF);
  const char* result = c.write(b.reg, b.rom, image.data(), c.len);
  if (c.expect) {
    EXPECT_STREQ(result, c.expect);
    EXPECT_EQ(b.adapter->flash_log().program_operations, 0u);
  } else {
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_EQ(b.adapter->flash_log().erases, 1u);
  EXPECT_EQ(b.cntl2(), kSavedCntl2);
}

INSTANTIATE_TEST_SUITE_P(
    SFDriver, SFDriverBlankCheck,
    ::testing::Values(BlankCase{"st_last_byte", "M25P05-A", SFWriteST, "0xFFFF", 0x10000, "data not erased"},
                      BlankCase{"atmel", "AT25F512", SFWriteATMEL, "0x4000", 0x10000, "data not erased"},
                      BlankCase{"pmc", "Pm25LV010", SFWritePMC, "0x1FFFF", 0x20000, "data not erased"},
                      BlankCase{"sst", "SST25VF512", SFWriteSST, "0x0000", 0x10000, "data not erased"},
                      BlankCase{"st_past_len", "M25P05-A", SFWriteST, "0x8000", 0x8000, nullptr},
                      BlankCase{"sst_past_len", "SST25VF512", SFWriteSST, "0x8000", 0x8000, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeoutCase {
  const char* name;
  const char* part;
  WriteDriver write;
  const char* message;
  double seconds;  // the limit the wait ran into
};

class SFDriverTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// A part that never finishes: the wait gives up at its limit, with its text.
TEST_P(SFDriverTimeout, GivesUpAtTheLimit) {
  ScratchDir dir;
  const TimeoutCase& c = GetParam();
  SerialBench b(std::string("\"part\": \"") + c.part + "\", \"faults\": {\"busy_forever\": true}");
  const std::vector<std::uint8_t> image(0x20000, 0x00);
  const double t0 = b.seconds();
  EXPECT_STREQ(c.write(b.reg, b.rom, image.data(), 0x10000), c.message);
  const double waited = b.seconds() - t0;
  EXPECT_GT(waited, c.seconds);
  EXPECT_LT(waited, c.seconds + 0.5);
  EXPECT_EQ(b.cntl2(), kSavedCntl2);
}

INSTANTIATE_TEST_SUITE_P(
    SFDriver, SFDriverTimeout,
    ::testing::Values(TimeoutCase{"issi_page", "25LC1024", SFWriteISSI, "timeout : rom not idle after rom write", 2.0},
                      TimeoutCase{"sst_erase", "SST25VF512", SFWriteSST, "timeout: poll rom idle after bulk erase",
                                  10.0},
                      TimeoutCase{"issi_lock_check", "25LC1024", SFCheckLockISSI,
                                  "timeout : rom not idle after rom write", 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

using LockDriver = const char* (*)(Window, Window, const BYTE*, DWORD);

struct LockCase {
  const char* name;
  const char* part;
  LockDriver check;
  DisableDriver disable;
  bool write_enabled;  // the latch is set before the check
  const char* expect;
  bool changed;
  const char* more = "";
};

class SFDriverLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(SFDriverLock, ReportsWhetherTheComplementTook) {
  ScratchDir dir;
  const LockCase& c = GetParam();
  write_file("old.rom", pattern(0x10000, 3));
  SerialBench b(flash_with_image(c.part, c.more));
  if (c.write_enabled) b.write_enable();
  std::vector<std::uint8_t> copy = b.flash();
  copy.resize(0x20000, 0xFF);
  const auto before = b.flash();

  const char* result = c.check(b.reg, b.rom, copy.data(), 0x10000);
  if (c.expect) EXPECT_STREQ(result, c.expect);
  else EXPECT_EQ(result, nullptr);
  EXPECT_EQ(b.cntl2(), kSavedCntl2);
  EXPECT_EQ(b.flash() != before, c.changed);
  // the write-disable that follows leaves the latch clear in every case
  EXPECT_EQ(c.disable(b.reg, b.rom), nullptr);
  SFReadEnable(b.reg);
  EXPECT_EQ(b.part_status() & kSpiStatusWel, 0);
}

INSTANTIATE_TEST_SUITE_P(
    SFDriver, SFDriverLock,
    ::testing::Values(
        LockCase{"atmel_protected", "M25P05-A", SFCheckLockATMEL, SFWriteDisableATMEL, false, nullptr, false,
                 ", \"protected\": true"},
        LockCase{"atmel_writable", "M25P05-A", SFCheckLockATMEL, SFWriteDisableATMEL, false,
                 "Serial Flash ROM is not locked.", true},
        LockCase{"atmel_latch_set", "AT25F512", SFCheckLockATMEL, SFWriteDisableATMEL, true,
                 "write is not disabled.", false},
        LockCase{"issi_sst_powers_up_protected", "SST25VF512", SFCheckLockISSI, SFWriteDisableISSI, false, nullptr,
                 false},
        LockCase{"issi_pmc_writable", "Pm25LV512", SFCheckLockISSI, SFWriteDisableISSI, false,
                 "Serial Flash ROM is not locked.", true},
        LockCase{"issi_latch_set", "Pm25LV512", SFCheckLockISSI, SFWriteDisableISSI, true,
                 "write is not disabled.", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnex::test
