// The NVIDIA board's ROM part: identification of every catalogue part over
// the real buses (the PROM window for parallel parts, the bit-banged lines
// for serial ones), the PROM pins, and the serial transport itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv_board.h"
#include "platform/platform.h"
#include "sim/serial_flash.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Identified {
  TX_NVBOOL result;
  TX_EEPROM_ID id;
  std::string out;
};

Identified identify(NvBench& b) {
  b.map();
  chip_flag = (b.gpu().reg(kNvRegStrap) & kNvStrapSerialRom) ? 1 : 0;
  Identified r{};
  testing::internal::CaptureStdout();
  r.result = checkFOR_EEPROM(b.chip, &r.id);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

struct PartCase {
  const char* part;
  const char* codes;  // as the codes line shows them
  const char* text;   // the part's line, or "" when none is supported
  TX_EEPROM_ID id;
};

std::string expected_output(const PartCase& c) {
  return std::string("EEPROM man.ID,devcode ") + c.codes + " : " +
         (c.id == EEPROM_ID_unknown ? "Supported EEPROM not found.\n" : c.text);
}

// The part identified on a board with a ROM image in it, nothing written,
// the PROM pins closed again and the serial lines left idle.
void expect_identified(const PartCase& c, sim::NvConfig config) {
  const bool serial = config.flash.serial.has_value();
  NvBench b{{0x0322, 1, std::move(config)}};
  const Identified r = identify(b);
  EXPECT_EQ(r.result, NVBOOL_True);
  EXPECT_EQ(r.out, expected_output(c));
  EXPECT_EQ(r.id, c.id);
  EXPECT_FALSE(b.gpu().prom_open());
  // bypass off, part released, clock low; untouched on a parallel board
  EXPECT_EQ(b.gpu().reg(kNvRegRomControl) & 0x07u, serial ? 0x02u : 0x00u);
  EXPECT_EQ(b.gpu().spi().bits_pending(), 0u);
  EXPECT_EQ(b.gpu().flash_log().program_operations, 0u);
  EXPECT_EQ(b.gpu().flash_log().erases, 0u);
}

class ParallelIdentification : public testing::TestWithParam<PartCase> {};

TEST_P(ParallelIdentification, ThroughThePromWindow) {
  expect_identified(GetParam(), nv_parallel(GetParam().part, {0x55, 0xAA}));
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, ParallelIdentification,
    testing::Values(
        PartCase{"SST29EE512", "(BF,5D)", "SST 5.0V-only 29EE512 Page Mode EEPROM\n", EEPROM_ID_SST_29EE512},
        PartCase{"SST29LE512", "(BF,3D)", "SST 2.9/2.7V 29LE/VE512 Page Mode EEPROM\n", EEPROM_ID_SST_29LE_VE512},
        PartCase{"SST29VE512", "(BF,3D)", "SST 2.9/2.7V 29LE/VE512 Page Mode EEPROM\n", EEPROM_ID_SST_29LE_VE512},
        PartCase{"SST29EE010", "(BF,07)", "SST 5.0V-only 29EE010 Page Mode EEPROM\n", EEPROM_ID_SST_29EE010},
        PartCase{"SST29LE010", "(BF,08)", "SST 2.9/2.7V 29LE/VE010 Page Mode EEPROM\n", EEPROM_ID_SST_29LE_VE010},
        PartCase{"SST29VE010", "(BF,08)", "SST 2.9/2.7V 29LE/VE010 Page Mode EEPROM\n", EEPROM_ID_SST_29LE_VE010},
        PartCase{"SST39VF512", "(BF,D4)", "SST 2.7-3.6V 39VF512 Flash EEPROM\n", EEPROM_ID_SST_39VF512},
        PartCase{"SST39VF010", "(BF,D5)", "SST 2.7-3.6V 39VF010 Flash EEPROM\n", EEPROM_ID_SST_39VF010},
        PartCase{"SST39SF010", "(BF,B5)", "SST 2.7-3.6V 39SF010 Flash EEPROM\n", EEPROM_ID_SST_39SF010},
        PartCase{"W29C011A", "(DA,C1)", "WINBOND 5V W29C011A/W29EE011 Flash EEPROM\n",
                 EEPROM_ID_WINBOND_W29C011A_W29EE011},
        // parts that do not answer the three-cycle ID entry within the wait read as data (the image's 55 AA)
        // and fall into the MXIC row: this one takes only the six-cycle entry
        PartCase{"W29EE011", "(55,AA)", "MXIC 3.3V MX25L512 Flash EEPROM\n", EEPROM_ID_MXIC_MX25L512},
        PartCase{"W39L010", "(DA,31)", "WINBOND 3.3V W39L010P Flash EEPROM\n", EEPROM_ID_WINBOND_W39L010P},
        PartCase{"Pm39LV010", "(9D,1C)", "PMC 3.3V Pm39LV010R EEPROM\n", EEPROM_ID_PMC_PM39LV010R},
        PartCase{"A290011", "(37,A1)", "AMIC 5V A290011 Flash EEPROM\n", EEPROM_ID_AMIC_A290011},
        // the AT29 parts answer IDs 10 ms after the entry, and the identification waits that long
        PartCase{"AT29C512", "(1F,5D)", "Atmel 5.0,3.0,2.7V 29C512 Flash ROM\n", EEPROM_ID_ATMEL_29C512},
        PartCase{"AT29LV512", "(1F,3D)", "Atmel 3.0V 29LV512 Flash ROM\n", EEPROM_ID_ATMEL_29LV512},
        PartCase{"AT29LV010A", "(1F,35)", "Atmel 3.0V 29LV/BV010A Flash ROM\n", EEPROM_ID_ATMEL_29LV_BV010A},
        PartCase{"AT49F512", "(1F,03)", "Atmel 5.0,3.0,2.7V 49F/BV512 Flash ROM\n", EEPROM_ID_ATMEL_49F512},
        PartCase{"AT49F001", "(1F,05)", "Atmel 5.0V-only 49F001 Flash ROM\n", EEPROM_ID_ATMEL_49F001},
        PartCase{"AT49F001T", "(1F,04)", "Atmel 5.0V-only 49F001T Flash ROM\n", EEPROM_ID_ATMEL_49F001T},
        PartCase{"AT49F010", "(1F,17)", "Atmel 5.0/3.0/2.7V 49F/LV/BV010 Flash ROM\n", EEPROM_ID_ATMEL_49F010},
        PartCase{"Am29LV010B", "(01,6E)", "AMD 2.7V-only 29LV010 Page Mode EEPROM\n", EEPROM_ID_AMD_29LV010},
        // the two AMD codes cross over: ED gives 31, 6D gives 32
        PartCase{"Am29LV001BT", "(01,ED)", "AMD 2.7V-only 29LV001BB Page Mode EEPROM\n", EEPROM_ID_AMD_29LV001T},
        PartCase{"Am29LV001BB", "(01,6D)", "AMD 2.7V-only 29LV001BT Page Mode EEPROM\n", EEPROM_ID_AMD_29LV001B}),
    [](const auto& info) { return std::string(info.param.part); });

class SerialIdentification : public testing::TestWithParam<PartCase> {};

TEST_P(SerialIdentification, OverTheBitBangedLines) {
  expect_identified(GetParam(), nv_serial(GetParam().part, {0x55, 0xAA}));
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, SerialIdentification,
    testing::Values(
        // ABh is SST's ID read
        PartCase{"SST25VF512", "(BF,48)", "SST 2.7-3.6V 25VF512 Flash EEPROM\n", EEPROM_ID_SST_25VF512},
        PartCase{"SST25VF010", "(BF,49)", "SST 2.7-3.6V 25VF010 Flash EEPROM\n", EEPROM_ID_SST_25VF010},
        PartCase{"SST45LF010", "(BF,42)", "SST 2.7-3.6V 45LF010 Flash EEPROM\n", EEPROM_ID_SST_45LF010},
        // signature 05 05, then the 90h query names MXIC
        PartCase{"MX25L512", "(C2,05)", "MXIC 3.3V MX25L512 Flash EEPROM\n", EEPROM_ID_MXIC_MX25L512},
        PartCase{"Pm25LV512", "(9D,7B)", "PMC 3.3V Pm25LV512 Flash EEPROM\n", EEPROM_ID_PMC_PM25LV512},
        PartCase{"Pm25LV010", "(9D,7C)", "PMC 3.3V Pm25LV010 Flash EEPROM\n", EEPROM_ID_PMC_PM25LV010},
        // a signature alone is filed under 20h
        PartCase{"ICE25P05", "(20,01)", "TENX 3.3V ICE25P05 EEPROM\n", EEPROM_ID_TENX_ICE25P05},
        // signature 05 05 and no answer to 90h: the signature stands
        PartCase{"M25P05", "(20,05)", "ST M25P05 Flash EEPROM\n", EEPROM_ID_ST_M25P05},
        PartCase{"M25P05-A", "(20,05)", "ST M25P05 Flash EEPROM\n", EEPROM_ID_ST_M25P05},
        PartCase{"M25P10", "(20,10)", "ST M25P10 Flash EEPROM\n", EEPROM_ID_ST_M25P10},
        PartCase{"M25P10-A", "(20,10)", "ST M25P10 Flash EEPROM\n", EEPROM_ID_ST_M25P10},
        // 15h answered by 1Fh: Atmel's codes as sent (the AT25F512 answers like an AT25F1024)
        PartCase{"AT25F512", "(1F,60)", "Atmel S2.7-3.6V AT25F1024 Flash EEPROM\n", EEPROM_ID_ATMEL_AT25F1024},
        PartCase{"AT25F1024", "(1F,60)", "Atmel S2.7-3.6V AT25F1024 Flash EEPROM\n", EEPROM_ID_ATMEL_AT25F1024},
        // a device code the 20h group does not know
        PartCase{"25LC1024", "(20,29)", "", EEPROM_ID_unknown}),
    [](const auto& info) {
      std::string n = info.param.part;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// A relabelled serial part with its own answer to one instruction.
sim::NvConfig answering(const char* part, std::uint8_t opcode, const Bytes& answer) {
  sim::NvConfig c = nv_serial(part);
  EXPECT_EQ(sim::set_answer(*c.flash.serial, opcode, answer), nullptr);
  return c;
}

TEST(NvIdentification, OddAnswersAndEmptySockets) {
  struct Case {
    const char* what;
    sim::NvConfig config;
    const char* out;
    TX_EEPROM_ID id;
  };
  sim::NvConfig pull_low = nv_serial("M25P05");
  pull_low.flash.serial.reset();
  pull_low.data_pull_high = false;
  sim::NvConfig empty_serial = nv_serial("M25P05");
  empty_serial.flash.serial.reset();
  sim::NvConfig mxic_parallel = nv_parallel("SST39VF010");
  mxic_parallel.flash.parallel->manufacturer = 0xC2;
  mxic_parallel.flash.parallel->device = 0x4F;
  sim::NvConfig unknown_sst = nv_parallel("SST39VF010");
  unknown_sst.flash.parallel->device = 0x99;
  Case cases[] = {
      // the two bytes right after the continuation code name the part
      {"continuation", answering("Pm25LV010", 0x15, {0x7F, 0x9D, 0x7C}),
       "EEPROM man.ID,devcode (9D,7C) : PMC 3.3V Pm25LV010 Flash EEPROM\n", EEPROM_ID_PMC_PM25LV010},
      // the signature is ignored when the 90h query names the maker
      {"REMS after 05 05", answering("M25P05", 0x90, {0xBF, 0x48}),
       "EEPROM man.ID,devcode (BF,48) : SST 2.7-3.6V 25VF512 Flash EEPROM\n", EEPROM_ID_SST_25VF512},
      // no signature: the 90h answer read one bit late, BF 48 BF 48 -> 7E 91
      {"one bit late", answering("SST25VF512", 0xAB, {0xFF}),
       "EEPROM man.ID,devcode (20,91) : Supported EEPROM not found.\n", EEPROM_ID_unknown},
      {"one bit late, 00", answering("SST25VF512", 0xAB, {0x00}),
       "EEPROM man.ID,devcode (20,91) : Supported EEPROM not found.\n", EEPROM_ID_unknown},
      {"empty serial socket", empty_serial, "EEPROM man.ID,devcode (20,FF) : Supported EEPROM not found.\n",
       EEPROM_ID_unknown},
      {"empty serial socket, pull low", pull_low,
       "EEPROM man.ID,devcode (20,00) : Supported EEPROM not found.\n", EEPROM_ID_unknown},
      {"empty parallel socket", {}, "EEPROM man.ID,devcode (FF,FF) : MXIC 3.3V MX25L512 Flash EEPROM\n",
       EEPROM_ID_MXIC_MX25L512},
      {"another maker", mxic_parallel, "EEPROM man.ID,devcode (C2,4F) : MXIC 3.3V MX25L512 Flash EEPROM\n",
       EEPROM_ID_MXIC_MX25L512},
      {"unknown device of a known maker", unknown_sst,
       "EEPROM man.ID,devcode (BF,99) : Supported EEPROM not found.\n", EEPROM_ID_unknown},
  };
  for (Case& c : cases) {
    NvBench b{{0x0322, 1, c.config}};
    const Identified r = identify(b);
    EXPECT_EQ(r.result, NVBOOL_True) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.id, c.id) << c.what;
  }
}

TEST(NvIdentification, PromPinsThatWillNotOpen) {
  sim::NvConfig c = nv_parallel("SST39VF010");
  c.prom_pins_stuck = true;
  NvBench b{{0x0322, 1, c}};
  b.map();
  const std::uint64_t before = b.machine->counters.mmio;
  TX_EEPROM_ID id = EEPROM_ID_SST_29EE512;
  testing::internal::CaptureStdout();
  EXPECT_EQ(checkFOR_EEPROM(b.chip, &id), NVBOOL_False);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Could not enable the PROM pins!\n");
  EXPECT_EQ(id, EEPROM_ID_unknown);
  EXPECT_EQ(b.machine->counters.mmio - before, 2u);  // the pin register written and read, nothing else
  testing::internal::CaptureStdout();
  EXPECT_EQ(disable_prom(b.chip), NVBOOL_True);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- The serial transport ------------------------------------------------------

struct Transport {
  explicit Transport(sim::NvConfig config = nv_serial("M25P05-A")) : b{{0x0322, 1, std::move(config)}} {
    b.map();
    testing::internal::CaptureStdout();
    enable_prom(b.chip);
    testing::internal::GetCapturedStdout();
  }
  std::uint64_t mmio() const { return b.machine->counters.mmio; }
  std::string wait(void (*f)(int, int), int initial, int poll, std::uint64_t* ns) {
    const std::uint64_t t0 = b.machine->clock.now_ns;
    testing::internal::CaptureStdout();
    f(initial, poll);
    *ns = b.machine->clock.now_ns - t0;
    return testing::internal::GetCapturedStdout();
  }
  NvBench b;
};

TEST(NvTransport, BytesGoOutMostSignificantBitFirstAtThePrescribedCost) {
  Transport t;
  std::vector<std::uint8_t> trace;
  BypassEnable();
  AssertChipSelect();
  t.b.gpu().spi().trace(&trace);
  const std::uint64_t pulses = t.b.gpu().spi().clock_pulses();
  std::uint64_t before = t.mmio();
  SendSerialData(0xA5);
  EXPECT_EQ(t.mmio() - before, 80u);
  EXPECT_EQ(trace, (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(t.b.gpu().spi().clock_pulses() - pulses, 8u);
  DeassertChipSelect();

  AssertChipSelect();
  SendSerialData(0x9F);
  before = t.mmio();
  EXPECT_EQ(ReceiveSerialData(), 0x20);
  EXPECT_EQ(t.mmio() - before, 64u);
  EXPECT_EQ(ReceiveSerialData(), 0x20);
  EXPECT_EQ(ReceiveSerialData(), 0x10);
  DeassertChipSelect();
  BypassDisable();
  EXPECT_EQ(t.b.gpu().reg(kNvRegRomControl) & 0x01u, 0u);
  t.b.gpu().spi().trace(nullptr);
}

TEST(NvTransport, BypassEnableReleasesThePartAndLowersTheClock) {
  Transport t;
  mmio_write32(nv_base, kNvRegRomControl, 0xABCD0004);  // clock high, part selected, bypass off
  BypassEnable();
  EXPECT_EQ(t.b.gpu().reg(kNvRegRomControl) & ~0x10u, 0xABCD0003u);
  EXPECT_EQ(m_dwControl & ~0x10u, 0xABCD0003u);
}

TEST(NvTransport, APartHoldingDataInHighReadsFF) {
  sim::NvConfig empty = nv_serial("M25P05-A");
  empty.flash.serial.reset();
  Transport t(empty);
  BypassEnable();
  AssertChipSelect();
  SendSerialData(0x03);
  EXPECT_EQ(ReceiveSerialData(), 0xFF);
  DeassertChipSelect();
  BypassDisable();
}

// Sets the part busy for ever: write enable, then a page program.
void start_program() {
  BypassEnable();
  AssertChipSelect();
  SendSerialData(0x06);
  DeassertChipSelect();
  AssertChipSelect();
  for (BYTE v : {0x02, 0x00, 0x00, 0x00, 0x12}) SendSerialData(v);
  DeassertChipSelect();
}

TEST(NvTransport, WaitForReadyReturnsOnceReadyAndGivesUpAfter1000Polls) {
  {
    Transport t;
    start_program();
    std::uint64_t ns;
    EXPECT_EQ(t.wait(WaitForReady, 5000, 2000, &ns), "");
    EXPECT_EQ(byStatusRegister & 1, 0);
    EXPECT_EQ(t.b.gpu().serial_flash()->peek(0), 0x12);
  }
  sim::NvConfig stuck = nv_serial("M25P05-A");
  stuck.flash.faults.busy_forever = true;
  struct Case {
    int initial, poll;
    std::uint64_t delays_ns;  // what the delays alone add up to
  };
  const std::uint64_t period = 15085;  // the refresh toggle
  const Case cases[] = {
      {5000, 2000, (5000 / 15 + 999 * (2000 / 15)) * period},
      {50000, 30000, (50000 / 15 + 999 * (30000 / 15)) * period},
      {20, 2, 0},
  };
  for (const Case& c : cases) {
    Transport t(stuck);
    start_program();
    const std::uint64_t before = t.mmio();
    std::uint64_t ns;
    EXPECT_EQ(t.wait(WaitForReady, c.initial, c.poll, &ns), "Exceeded maximum wait time to program a single page");
    EXPECT_NE(byStatusRegister & 1, 0);
    // each poll: select (3 accesses), 05h out (80), the status in (64), release (3)
    EXPECT_EQ(t.mmio() - before, 1000u * (3 + 80 + 64 + 3));
    EXPECT_GE(ns, c.delays_ns);
    // the polls themselves cost their accesses and bus delays, the timer waits up to a period more
    const std::uint64_t polls_ns = 1000 * (150 * 500 + 3 * 1000);
    EXPECT_LE(ns, c.delays_ns + polls_ns + 1000 * 2 * period + (c.poll == 2 ? 2000 * 1000 + 20 * 1000 : 0));
  }
}

TEST(NvTransport, WaitForReady1StreamsTheStatusUntilItsReadyBitIsSet) {
  {
    Transport t(nv_serial("SST45LF010"));
    std::uint64_t ns;
    EXPECT_EQ(t.wait(WaitForReady1, 0, 0, &ns), "");
    EXPECT_EQ(byStatusRegister & 1, 1);
  }
  sim::NvConfig stuck = nv_serial("SST45LF010");
  stuck.flash.faults.busy_forever = true;
  Transport t(stuck);
  // a byte program (10h, address, data) that never finishes
  BypassEnable();
  AssertChipSelect();
  for (BYTE v : {0x10, 0x00, 0x00, 0x00, 0x12}) SendSerialData(v);
  DeassertChipSelect();
  const std::uint64_t before = t.mmio();
  std::uint64_t ns;
  EXPECT_EQ(t.wait(WaitForReady1, 5000, 2000, &ns), "Exceeded maximum wait time to program a single page");
  EXPECT_EQ(byStatusRegister & 1, 0);
  EXPECT_EQ(t.mmio() - before, 3 + 80 + 1000u * 64 + 3);
  EXPECT_GE(ns, 1001 * 15085u);
  EXPECT_LE(ns, 1001 * 2 * 15085u + (150 + 1000 * 64) * 500u + 3000);
}

}  // namespace
}  // namespace tarnex::test
