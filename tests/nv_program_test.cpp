// Erase and the write methods on the simulated NVIDIA boards: every method
// programs and verifies a 48 KB image on each catalogue part that uses it,
// with its dots, notices and tones, and the faults reach their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nv/eeprom.h"
#include "nv/qorlin.h"
#include "nv_board.h"
#include "nv_rom.h"

namespace tarnex::test {
namespace {

constexpr const char* kWriteNotice = "\nThe screen will go *BLANK* for several seconds during EEPROM write.\n";
constexpr DWORD kImage = 0xC000;

std::size_t count_of(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// The progress dots: the dots outside the notices' sentences.
std::size_t dots(std::string s) {
  for (const char* line : {kWriteNotice, "\nThe screen will go *BLANK* for about 10 seconds during software EEPROM erase\n",
                           "\nSoftware EEPROM erase finished.\n", "Software EEPROM erase unnecessary.\n"})
    for (std::size_t at = s.find(line); at != std::string::npos; at = s.find(line)) s.erase(at, std::strlen(line));
  return count_of(s, ".");
}

bool starts_with(const Bytes& flash, const Bytes& image) {
  return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

// A mapped board with the part, its type identified over the real bus.
struct Rig {
  explicit Rig(sim::NvConfig config) : bench{{0x0322, 1, std::move(config)}} {
    bench.map();
    eeprom_engine_reset();
    chip_flag = (bench.gpu().reg(kNvRegStrap) & kNvStrapSerialRom) ? 1 : 0;
    captured([&] { checkFOR_EEPROM(bench.chip, &type); });
  }
  NvBench bench;
  TX_EEPROM_ID type = EEPROM_ID_unknown;
  sim::Machine& m() { return *bench.machine; }
};

Bytes old_image() { return nv_rom({.seed = 3}); }
Bytes new_image() { return nv_rom({.seed = 4}); }

struct MethodCase {
  const char* part;
  bool serial;
  TX_EEPROM_ID id;
  const char* method;
  std::size_t notices;
  std::size_t dots;
  bool identified = true;  // false: the part never shows its codes in time; its row is given
};

class NvWriteMethod : public testing::TestWithParam<MethodCase> {};

TEST_P(NvWriteMethod, ProgramsA48KImageAndReadsItBack) {
  const MethodCase& c = GetParam();
  Rig r(c.serial ? nv_serial(c.part, old_image()) : nv_parallel(c.part, old_image()));
  if (c.identified) {
    ASSERT_EQ(r.type, c.id);
  }
  r.type = c.id;
  const Bytes image = new_image();
  TX_NVBOOL erased = NVBOOL_False;
  DWORD count = 0;
  const std::size_t tones_before = r.m().tones().size();
  std::string out = captured([&] {
    erased = chip_erase(r.type, r.bench.chip);
    count = QorLin_ProgramBuffer(r.type, r.bench.chip, image.data(), 0, kImage);
  });
  EXPECT_EQ(erased, NVBOOL_True);
  EXPECT_EQ(count, kImage) << out;
  EXPECT_TRUE(starts_with(r.bench.gpu().host_view(), image)) << c.method;
  EXPECT_FALSE(r.bench.gpu().prom_open());
  // the erase's own notice and ten dots, where the part takes a JEDEC erase
  const bool jedec_erase = out.find("software EEPROM erase\n") != std::string::npos;
  EXPECT_EQ(count_of(out, kWriteNotice), c.notices);
  EXPECT_EQ(dots(out), c.dots + (jedec_erase ? 10 : 0)) << out;
  std::size_t long_tones = 0;
  for (std::size_t i = tones_before; i < r.m().tones().size(); ++i)
    if (r.m().tones()[i].length_ns == 60 * sim::kNsPerMs) ++long_tones;
  EXPECT_EQ(long_tones, c.notices + (jedec_erase ? 1 : 0));
}

// 384 pages or 49,152 bytes: a dot per 16 pages or 2048 bytes.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, NvWriteMethod,
    testing::Values(MethodCase{"SST29EE512", false, EEPROM_ID_SST_29EE512, "page write", 2, 24},
                    MethodCase{"SST29LE512", false, EEPROM_ID_SST_29LE_VE512, "page write", 2, 24},
                    MethodCase{"SST29VE512", false, EEPROM_ID_SST_29LE_VE512, "page write", 2, 24},
                    MethodCase{"SST29EE010", false, EEPROM_ID_SST_29EE010, "page write", 2, 24},
                    MethodCase{"SST29LE010", false, EEPROM_ID_SST_29LE_VE010, "page write", 2, 24},
                    MethodCase{"SST29VE010", false, EEPROM_ID_SST_29LE_VE010, "page write", 2, 24},
                    MethodCase{"W29C011A", false, EEPROM_ID_WINBOND_W29C011A_W29EE011, "page write", 2, 24},
                    // enters ID mode only by the six-cycle sequence, which the identification does not send
                    MethodCase{"W29EE011", false, EEPROM_ID_WINBOND_W29C011A_W29EE011, "page write", 2, 24, false},
                    MethodCase{"AT29C512", false, EEPROM_ID_ATMEL_29C512, "page write", 2, 24},
                    MethodCase{"AT29LV512", false, EEPROM_ID_ATMEL_29LV512, "page write", 2, 24},
                    MethodCase{"AT29LV010A", false, EEPROM_ID_ATMEL_29LV_BV010A, "page write", 2, 24},
                    MethodCase{"SST39VF512", false, EEPROM_ID_SST_39VF512, "byte program", 1, 24},
                    MethodCase{"SST39VF010", false, EEPROM_ID_SST_39VF010, "byte program", 1, 24},
                    MethodCase{"SST39SF010", false, EEPROM_ID_SST_39SF010, "byte program", 1, 24},
                    MethodCase{"W39L010", false, EEPROM_ID_WINBOND_W39L010P, "byte program", 1, 24},
                    MethodCase{"Pm39LV010", false, EEPROM_ID_PMC_PM39LV010R, "byte program", 1, 24},
                    MethodCase{"A290011", false, EEPROM_ID_AMIC_A290011, "byte program", 1, 24},
                    MethodCase{"AT49F512", false, EEPROM_ID_ATMEL_49F512, "byte program", 1, 24},
                    MethodCase{"AT49F010", false, EEPROM_ID_ATMEL_49F010, "byte program", 1, 24},
                    MethodCase{"Am29LV010B", false, EEPROM_ID_AMD_29LV010, "byte program", 1, 24},
                    // the crossed AMD codes: each part is named by the other's result
                    MethodCase{"Am29LV001BT", false, EEPROM_ID_AMD_29LV001T, "byte program", 1, 24},
                    MethodCase{"Am29LV001BB", false, EEPROM_ID_AMD_29LV001B, "byte program", 1, 24},
                    MethodCase{"AT49F001", false, EEPROM_ID_ATMEL_49F001, "byte program", 1, 24},
                    MethodCase{"AT49F001T", false, EEPROM_ID_ATMEL_49F001T, "byte program", 1, 24},
                    MethodCase{"SST25VF512", true, EEPROM_ID_SST_25VF512, "SST auto-increment", 1, 23},
                    MethodCase{"SST25VF010", true, EEPROM_ID_SST_25VF010, "SST auto-increment", 1, 23},
                    MethodCase{"SST45LF010", true, EEPROM_ID_SST_45LF010, "SST 45-series", 1, 24},
                    MethodCase{"MX25L512", true, EEPROM_ID_MXIC_MX25L512, "SPI pages C7h", 1, 24},
                    MethodCase{"Pm25LV512", true, EEPROM_ID_PMC_PM25LV512, "SPI pages C7h", 1, 24},
                    MethodCase{"Pm25LV010", true, EEPROM_ID_PMC_PM25LV010, "SPI pages C7h", 1, 24},
                    MethodCase{"ICE25P05", true, EEPROM_ID_TENX_ICE25P05, "SPI pages C7h", 1, 24},
                    MethodCase{"M25P05-A", true, EEPROM_ID_ST_M25P05, "SPI pages C7h", 1, 24},
                    MethodCase{"M25P05", true, EEPROM_ID_ST_M25P05, "SPI pages C7h", 1, 24},
                    MethodCase{"M25P10-A", true, EEPROM_ID_ST_M25P10, "SPI pages C7h", 1, 24},
                    MethodCase{"M25P10", true, EEPROM_ID_ST_M25P10, "SPI pages C7h", 1, 24},
                    MethodCase{"AT25F512", true, EEPROM_ID_ATMEL_AT25F1024, "SPI pages 62h", 1, 24},
                    MethodCase{"AT25F1024", true, EEPROM_ID_ATMEL_AT25F1024, "SPI pages 62h", 1, 24}),
    [](const auto& info) {
      std::string n = info.param.part;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST(NvErase, EachPartKindBehavesAsItsRow) {
  {  // page-write EEPROM: nothing to erase
    Rig r(nv_parallel("SST29EE512", old_image()));
    const std::string out = captured([&] { EXPECT_EQ(chip_erase(r.type, r.bench.chip), NVBOOL_True); });
    EXPECT_EQ(out, "Software EEPROM erase unnecessary.\n");
    EXPECT_EQ(r.bench.gpu().flash_log().erases, 0u);
  }
  {  // serial part: its write method erases
    Rig r(nv_serial("Pm25LV512", old_image()));
    const std::string out = captured([&] { EXPECT_EQ(chip_erase(r.type, r.bench.chip), NVBOOL_True); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(r.bench.gpu().flash_log().erases, 0u);
  }
  {  // JEDEC flash: about 13 s, ten dots, the part erased
    Rig r(nv_parallel("SST39VF010", old_image()));
    const std::uint64_t t0 = r.m().clock.now_ns;
    const std::string out = captured([&] { EXPECT_EQ(chip_erase(r.type, r.bench.chip), NVBOOL_True); });
    const double seconds = static_cast<double>(r.m().clock.now_ns - t0) / 1e9;
    EXPECT_GT(seconds, 12.9);
    EXPECT_LT(seconds, 13.3);
    EXPECT_EQ(out,
              "\nThe screen will go *BLANK* for about 10 seconds during software EEPROM erase\n..........\n"
              "Software EEPROM erase finished.\n");
    EXPECT_EQ(r.bench.gpu().flash_log().erases, 1u);
    // the notice's 60 ms tone, then one of 5 ms with each dot
    std::vector<std::uint64_t> tones;
    for (const sim::Tone& t : r.m().tones()) tones.push_back(t.length_ns / sim::kNsPerMs);
    EXPECT_EQ(tones, (std::vector<std::uint64_t>{60, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));
    const Bytes flash = r.bench.gpu().host_view();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
  }
  for (TX_EEPROM_ID id : {EEPROM_ID_unknown, static_cast<TX_EEPROM_ID>(33)}) {
    Rig r(nv_parallel("SST39VF010", old_image()));
    const std::string out = captured([&] { EXPECT_EQ(chip_erase(id, r.bench.chip), NVBOOL_False); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(r.bench.gpu().flash_log().erases, 0u);
  }
}

TEST(NvErase, SerialRowOnAParallelBoardTouchesNothing) {
  // a parallel part that never enters ID mode on the three-cycle entry reads
  // array data and falls into the MXIC serial row: the serial write could
  // never reach it, so it is not erased either
  Rig r(nv_parallel("W29EE011", old_image()));
  ASSERT_EQ(r.type, EEPROM_ID_MXIC_MX25L512);
  const std::string out = captured([&] { EXPECT_EQ(chip_erase(r.type, r.bench.chip), NVBOOL_False); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(r.bench.gpu().host_view().size() >= old_image().size(), true);
  EXPECT_TRUE(starts_with(r.bench.gpu().host_view(), old_image()));
  EXPECT_EQ(r.bench.gpu().flash_log().erases, 0u);
  EXPECT_EQ(r.bench.gpu().flash_log().program_operations, 0u);
}

TEST(NvWriteMethod, PageWriteRefusesABufferOffThePageBoundary) {
  Rig r(nv_parallel("SST29EE010", old_image()));
  const Bytes image = new_image();
  DWORD count = 99;
  const std::string out = captured([&] { count = QorLin_ProgramBuffer(r.type, r.bench.chip, image.data(), 0, 1000); });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out, std::string(kWriteNotice) + kWriteNotice +
                     "ERROR! Call to program a buffer NOT on 128 byte boundary ... Aborting.\n");
  EXPECT_EQ(r.bench.gpu().flash_log().program_operations, 0u);
  EXPECT_FALSE(r.bench.gpu().prom_open());
}

TEST(NvWriteMethod, RowsWithoutAWriteTouchNothing) {
  struct Case {
    TX_EEPROM_ID id;
    DWORD count;
  };
  for (const Case& c : {Case{EEPROM_ID_unknown, 1}}) {
    Rig r(nv_parallel("SST39VF010", old_image()));
    const Bytes image = new_image();
    DWORD count = 99;
    const std::string out = captured([&] { count = QorLin_ProgramBuffer(c.id, r.bench.chip, image.data(), 0, kImage); });
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(out, "");
    EXPECT_EQ(r.bench.gpu().flash_log().program_operations, 0u);
    EXPECT_TRUE(starts_with(r.bench.gpu().host_view(), old_image()));
    EXPECT_FALSE(r.bench.gpu().prom_open());
  }
}

TEST(NvWriteMethod, SpiPagesPadTheLastPageWithErasedBytes) {
  Rig r(nv_serial("Pm25LV512", old_image()));
  const Bytes image = new_image();
  DWORD count = 0;
  const std::string out = captured([&] { count = QorLin_ProgramBuffer(r.type, r.bench.chip, image.data(), 0, 1000); });
  EXPECT_EQ(count, 1000u) << out;
  const Bytes flash = r.bench.gpu().host_view();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1000, flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + 1000, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(out.find("Mismatch"), std::string::npos);
}

TEST(NvWriteMethod, AthirdFailedAttemptNamesEachDifferingByte) {
  sim::NvConfig c = nv_serial("Pm25LV512", old_image());
  c.flash.faults.stuck_bits.push_back({0x85, 0x01, 0x00});  // bit 0 never set... erased reads it 0
  Rig r(c);
  Bytes image = new_image();
  image[0x85] |= 0x01;
  DWORD count = 0;
  const std::string out =
      captured([&] { count = QorLin_ProgramBuffer(r.type, r.bench.chip, image.data(), 0, kImage); });
  EXPECT_EQ(count, kImage);
  EXPECT_EQ(count_of(out, "Mismatch in byte page-mode programming"), 1u);
  // the following pages carry their own data
  const Bytes flash = r.bench.gpu().host_view();
  EXPECT_TRUE(std::equal(image.begin() + 0x100, image.begin() + kImage, flash.begin() + 0x100));
  // one page written three times, every other page once: 386 attempts
  EXPECT_EQ(dots(out), 25u);
}

// The dots' pace: a run's first unit takes one for page and byte methods,
// the streaming methods take one at each 2048th byte they count, and the
// count goes on from one call to the next (the second board of two).
struct PaceCase {
  const char* name;
  const char* part;
  bool serial;
  std::vector<DWORD> calls;  // byte counts of successive writes
  std::size_t dots;
};

class NvProgressPace : public testing::TestWithParam<PaceCase> {};

TEST_P(NvProgressPace, DotsFallWhereTheCountSays) {
  const PaceCase& c = GetParam();
  Rig r(c.serial ? nv_serial(c.part) : nv_parallel(c.part));  // erased parts: no chip erase before
  const Bytes image = new_image();
  const std::string out = captured([&] {
    for (DWORD n : c.calls) EXPECT_EQ(QorLin_ProgramBuffer(r.type, r.bench.chip, image.data(), 0, n), n);
  });
  EXPECT_EQ(dots(out), c.dots) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, NvProgressPace,
    testing::Values(PaceCase{"page_first", "SST29EE010", false, {128}, 1},
                    PaceCase{"page_sixteen", "SST29EE010", false, {2048}, 1},
                    PaceCase{"page_seventeen", "SST29EE010", false, {2176}, 2},
                    PaceCase{"page_goes_on", "SST29EE010", false, {128, 128}, 1},
                    PaceCase{"byte_first", "SST39VF010", false, {1}, 1},
                    PaceCase{"byte_2048", "SST39VF010", false, {2048}, 1},
                    PaceCase{"byte_2049", "SST39VF010", false, {2049}, 2},
                    PaceCase{"byte_goes_on", "SST39VF010", false, {1, 1}, 1},
                    // the first byte of the auto-increment sequence is not counted
                    PaceCase{"aai_2048", "SST25VF010", true, {2048}, 0},
                    PaceCase{"aai_2049", "SST25VF010", true, {2049}, 1},
                    PaceCase{"aai_goes_on", "SST25VF010", true, {2049, 2049}, 2},
                    PaceCase{"sst45_2047", "SST45LF010", true, {2047}, 0},
                    PaceCase{"sst45_2048", "SST45LF010", true, {2048}, 1},
                    PaceCase{"spi_first", "Pm25LV512", true, {128}, 1},
                    PaceCase{"spi_seventeen", "Pm25LV512", true, {2176}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  const char* part;
  bool serial;
  sim::FlashFaults faults;
  bool prom_stuck;
  DWORD bytes;
  DWORD count;
  std::string message;  // in the console
};

class NvWriteFault : public testing::TestWithParam<FaultCase> {};

TEST_P(NvWriteFault, EndsWithItsMessage) {
  const FaultCase& c = GetParam();
  sim::NvConfig cfg = c.serial ? nv_serial(c.part, old_image()) : nv_parallel(c.part, old_image());
  Rig r(cfg);
  // the faults (and the pins) from here on: identification ran clean
  sim::NvConfig faulty = cfg;
  faulty.flash.faults = c.faults;
  faulty.prom_pins_stuck = c.prom_stuck;
  Rig f(faulty);
  const TX_EEPROM_ID type = r.type;
  const Bytes image = new_image();
  DWORD count = 12345;
  const std::string out = captured([&] {
    if (!c.prom_stuck) chip_erase(type, f.bench.chip);
    count = QorLin_ProgramBuffer(type, f.bench.chip, image.data(), 0, c.bytes);
  });
  EXPECT_EQ(count, c.count);
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
  const Bytes flash = f.bench.gpu().host_view();
  if (c.prom_stuck) {
    EXPECT_TRUE(starts_with(flash, old_image()));
  } else if (!c.serial) {  // what was counted is in the part; past the unit that failed, nothing written
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + c.count, flash.begin()));
    const DWORD past = c.count + (std::string(c.part).rfind("SST29", 0) == 0 ? 128 : 1);
    const Bytes before = f.bench.gpu().flash_log().erases > 0 ? Bytes(kImage, 0xFF) : old_image();
    EXPECT_TRUE(std::equal(before.begin() + past, before.begin() + kImage, flash.begin() + past)) << c.name;
  }
}

sim::FlashFaults stuck_at(std::uint32_t offset) {
  sim::FlashFaults f;
  f.stuck_bits.push_back({offset, 0xFF, 0x00});
  return f;
}
sim::FlashFaults busy() {
  sim::FlashFaults f;
  f.busy_forever = true;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NvWriteFault,
    testing::Values(
        FaultCase{"byte_stuck", "SST39VF010", false, stuck_at(0x123), false, kImage, 0x123,
                  "ERROR! Byte programming failed ... Aborting.\n"},
        FaultCase{"page_stuck", "SST29EE010", false, stuck_at(0x17F), false, kImage, 0x100,
                  "\nError: Exceeded Max wait time to program a single page: 195 msec\n"
                  "ERROR! 128 byte Sector programming failed ... Aborting.\n"},
        FaultCase{"page_miscompare", "SST29EE010", false, stuck_at(0x105), false, kImage, 0x100,
                  "\nError: Miscompare in 128 byte page-mode programming.\n"
                  "ERROR! 128 byte Sector programming failed ... Aborting.\n"},
        FaultCase{"page_busy", "SST29EE010", false, busy(), false, kImage, 0,
                  "\nError: Exceeded Max wait time to program a single page: 195 msec\n"},
        FaultCase{"spi_busy", "Pm25LV512", true, busy(), false, 256, 256,
                  "Exceeded maximum wait time to program a single page"},
        FaultCase{"pins_stuck", "SST39VF010", false, {}, true, kImage, 1, "Error: Could not enable the PROM pins!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NvWriteFault, ByteFailureNamesTheOffsetWritten) {
  sim::NvConfig cfg = nv_parallel("SST39VF010", old_image());
  Rig r(cfg);
  cfg.flash.faults = stuck_at(0x123);
  Rig f(cfg);
  Bytes image = new_image();
  image[0x123] = 0x5A;
  const std::string out = captured([&] {
    chip_erase(r.type, f.bench.chip);
    QorLin_ProgramBuffer(r.type, f.bench.chip, image.data(), 0, kImage);
  });
  EXPECT_NE(out.find("failure at 0x0123, expected 0x5a, got 0x00\nERROR! Byte programming failed ... Aborting.\n"),
            std::string::npos)
      << out;
}

TEST(NvErase, PinsThatWillNotOpenFailTheErase) {
  sim::NvConfig cfg = nv_parallel("SST39VF010", old_image());
  cfg.prom_pins_stuck = true;
  Rig f(cfg);
  const std::string out = captured([&] { EXPECT_EQ(chip_erase(EEPROM_ID_SST_39VF010, f.bench.chip), NVBOOL_False); });
  EXPECT_NE(out.find("Error: Could not enable the PROM pins!\n"), std::string::npos);
  EXPECT_EQ(f.bench.gpu().flash_log().erases, 0u);
}

}  // namespace
}  // namespace tarnex::test
