// The save command end to end on simulated adapters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

// The exact report text after the banner. The checksum is padded to four digits, so zero prints as
// 0x0000.
std::string saved_line(const char* file, int size, unsigned checksum) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "File '%s':\n     Size = %d Bytes      Checksum = 0x%04X\n", file, size, checksum);
  return buf;
}

// Sums the saved bytes, counts every missing byte up to 64 KB as FFh, and keeps the low 16 bits.
// With length 0 the sum is 10000h * FFh = FF0000h, which gives 0. Beyond 64 KB the padding loop
// does not run and all saved bytes count. The vector must hold at least length bytes.
unsigned checksum_of(const std::vector<std::uint8_t>& rom, std::size_t length) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += rom[i];
  for (std::size_t i = length; i < 0x10000; ++i) sum += 0xFF;
  return sum & 0xFFFF;
}

// Yields a complete flash member, braces included, ready to be passed to ati_device. The image
// names a file the test has already written.
std::string flash(const char* part, const char* image, const char* wiring = "straight") {
  return std::string("\"flash\": {\"part\": \"") + part + "\", \"image\": \"" + image + "\", \"wiring\": \"" + wiring +
         "\"}";
}

std::vector<std::uint8_t> sample_rom_image_for(std::uint32_t length) {
  return length == 0 ? std::vector<std::uint8_t>{0x55, 0xAA, 0x00} : romimage::sample_image(0x1002, 0x5159, length);
}

class SaveTest : public ::testing::Test {
 protected:
  // The scratch directory is a member and so exists before SetUp runs. A test that needs other
  // definitions overwrites this file before it calls run.
  void SetUp() override { write_file("tarnex.cfg", example_cfg()); }
  ScratchDir dir_;
};

struct SizeCase {
  const char* name;
  const char* device_id;  // 5157h and 4C57h keep HDCP data in the top 1 KB
  unsigned rom_type;
  std::uint32_t rom_length;  // what header byte 2 announces
  // Arguments placed after the file name: either nothing, so the header decides, or a size in KB.
  std::vector<std::string> args;
  std::size_t expect_length;
};

// Takes the definitions and scratch directory from SaveTest and adds the parameter, so the plain
// TEST_F cases and this table start from the same setup.
class SaveSizes : public SaveTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SaveSizes, SavesWhatTheHeaderOrTheOperatorAsks) {
  const SizeCase& c = GetParam();
  const auto image = sample_rom_image_for(c.rom_length);
  write_file("card.rom", image);
  auto m = machine_from_json(machine_json({ati_device(
      1, 0, c.device_id, "\"rom_type\": " + std::to_string(c.rom_type) + ", " + flash("SST39VF010", "card.rom"))}));
  std::vector<std::string> args = {"-s", "out.rom"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = run(*m, args);
  // The part holds 128 KB and a requested size may run past the image, so the expected contents
  // are filled up to the whole part before bytes are compared or summed.
  const auto flash_now = padded(image, 0x20000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + saved_line("out.rom", static_cast<int>(c.expect_length),
                                         checksum_of(flash_now, c.expect_length)));
  const auto saved = read_bytes("out.rom");
  // Fatal on a mismatch, because std::equal below takes its length from the saved file and would
  // read past flash_now if that file were too long.
  ASSERT_EQ(saved.size(), c.expect_length);
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), flash_now.begin()));
  // Saving must only read: the simulator's own report has to show no changed flash byte.
  EXPECT_EQ(sim::report_json(*m, r.status).find("\"bytes_changed\": 0") != std::string::npos, true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveSizes,
    ::testing::Values(
        SizeCase{"header", "0x5159", 4, 0x9000, {}, 0x9000},
        // the recovery case: a header that gives no length, a size that is given
        SizeCase{"header_zero_kb_32", "0x5159", 4, 0, {"32"}, 0x8000},
        SizeCase{"kb_200_capped", "0x5159", 4, 0x8000, {"200"}, 0x20000},
        SizeCase{"kb_64", "0x5159", 4, 0x8000, {"64"}, 0x10000},
        SizeCase{"kb_negative_is_128", "0x5159", 4, 0x8000, {"-5"}, 0x20000},
        SizeCase{"hdcp_5157_parallel_kb_64", "0x5157", 4, 0x8000, {"64"}, 0xFC00},
        SizeCase{"hdcp_4c57_parallel_kb_128", "0x4C57", 8, 0x8000, {"128"}, 0xFC00},
        SizeCase{"hdcp_parallel_short_image", "0x5157", 14, 0x8000, {}, 0x8000},
        // "No ROM" is not "Parallel": the serial-size rule applies and gives no cut
        SizeCase{"hdcp_no_rom_code_not_cut", "0x5157", 0, 0x8000, {"128"}, 0x20000}),
    [](const auto& info) { return std::string(info.param.name); });

// A save of no bytes is no backup: refused with the way to give the size,
// no file made (one that was there stays as it was), nothing written to the card.
TEST_F(SaveTest, NothingToSaveIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rom;
    std::vector<std::string> args;
    std::string expect;
  };
  const std::string header_line =
      "Nothing saved: the ROM header gives a length of 0; give the size in kilobytes: tarnex -s <filename> <kbytes>\n";
  const auto no_size = [](const std::string& kb) {
    return "Nothing saved: \"" + kb + "\" is no size; give the size in kilobytes (1 to 128): tarnex -s <filename> "
           "<kbytes>\n";
  };
  const Case cases[] = {
      {"header_zero", {0x55, 0xAA, 0x00, 0x12}, {}, header_line},
      {"kb_abc", romimage::sample_image(0x1002, 0x5159, 0x8000), {"abc"}, no_size("abc")},
      {"kb_0", romimage::sample_image(0x1002, 0x5159, 0x8000), {"0"}, no_size("0")},
      {"kb_0_header_zero", {0x55, 0xAA, 0x00, 0x12}, {"0"}, no_size("0")},
      {"kb_control_bytes", romimage::sample_image(0x1002, 0x5159, 0x8000), {"\x1b[2J"}, no_size("\\x1B[2J")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("card.rom", c.rom);
    for (const bool existing : {false, true}) {
      if (existing) write_file("out.rom", std::string("old"));
      auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", flash("SST39VF010", "card.rom"))}));
      std::vector<std::string> args = {"-s", "out.rom"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = run(*m, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, banner() + c.expect);
      EXPECT_EQ(file_exists("out.rom"), existing);
      if (existing) {
        EXPECT_EQ(read_file("out.rom"), "old");
      }
      const auto report = nlohmann::json::parse(sim::report_json(*m, r.status));
      for (const auto& f : report["flash"]) {
        EXPECT_EQ(f["erases"], 0);
        EXPECT_EQ(f["program_operations"], 0);
        EXPECT_EQ(f["bytes_changed"], 0);
      }
      std::remove("out.rom");
    }
  }
}

TEST_F(SaveTest, RefusalsPrintOneLineAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string devices;  // "" = no ATI adapter the definitions know
    std::string expect;
  };
  write_file("card.rom", romimage::sample_image(0x1002, 0x5159));
  const std::string known = ati_device(1, 0, "0x5159", flash("SST39VF010", "card.rom"));
  const std::string unknown = ati_device(1, 0, "0x7777", flash("SST39VF010", "card.rom"));
  const Case cases[] = {
      {{"-s"}, known, "Format : tarnex -s <filename> [kbytes]\n"},
      {{"-s", "out.rom"}, unknown, "Adapter 0 not found.\n"},
  };
  for (const Case& c : cases) {
    auto m = machine_from_json(machine_json({c.devices}));
    RunResult r = run(*m, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner() + c.expect);
    EXPECT_FALSE(file_exists("out.rom"));
    EXPECT_EQ(m->counters.mmio, 0u) << "nothing should have been mapped and read";
  }
}

TEST_F(SaveTest, FileThatCannotBeCreatedIsReportedAfterTheSessionClosed) {
  write_file("card.rom", romimage::sample_image(0x1002, 0x5159));
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", flash("SST39VF010", "card.rom"))}));
  RunResult r = run(*m, {"-s", "no/such/dir/out.rom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"no/such/dir/out.rom\" File open error.\n"), std::string::npos);
}

TEST_F(SaveTest, AdapterZeroIsTheFirstInBusOrderAndHighBusesAreNeverListed) {
  // an adapter on bus 8 (never scanned) and two known ones listed out of order
  write_file("a.rom", romimage::sample_image(0x1002, 0x514C, 0x1000));
  write_file("b.rom", romimage::sample_image(0x1002, 0x5159, 0x2000));
  write_file("c.rom", romimage::sample_image(0x1002, 0x5159, 0x3000));
  auto m = machine_from_json(machine_json({
      ati_device(3, 0, "0x5159", flash("SST39VF010", "c.rom")),
      ati_device(8, 0, "0x5159", flash("SST39VF010", "a.rom")),
      ati_device(2, 5, "0x514C", flash("SST39VF010", "b.rom")),
  }));
  RunResult r = run(*m, {"-s", "out.rom"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_bytes("out.rom"), romimage::sample_image(0x1002, 0x5159, 0x2000));
}

TEST_F(SaveTest, RomBarWithoutSignatureIsMovedOntoTheFrameBufferAndPutBack) {
  write_file("card.rom", romimage::sample_image(0x1002, 0x5159, 0x4000));
  // ROM BAR left at 0 by the BIOS: nothing answers 55h AAh there
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", flash("SST39VF010", "card.rom"),
                                                      "\"bars\": {\"0x10\": \"0xD8000008\", \"0x30\": \"0x0\"}")}));
  sim::PciDevice* d = m->function_at(1, 0);
  const std::uint32_t before[] = {d->config32(0x04) & 0xFFFF, d->config32(0x10), d->config32(0x18), d->config32(0x30)};
  RunResult r = run(*m, {"-s", "out.rom"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_bytes("out.rom"), romimage::sample_image(0x1002, 0x5159, 0x4000));
  const std::uint32_t after[] = {d->config32(0x04) & 0xFFFF, d->config32(0x10), d->config32(0x18), d->config32(0x30)};
  EXPECT_EQ(std::vector<std::uint32_t>(std::begin(before), std::end(before)),
            std::vector<std::uint32_t>(std::begin(after), std::end(after)));
}

TEST_F(SaveTest, EveryWiringSavesTheHostView) {
  for (const char* wiring : {"straight", "remapped", "inverted"}) {
    write_file("card.rom", romimage::sample_image(0x1002, 0x5159, 0x8000));
    auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", flash("AT49F512", "card.rom", wiring))}));
    RunResult r = run(*m, {"-s", "out.rom"});
    EXPECT_EQ(r.status, 0) << wiring;
    EXPECT_EQ(read_bytes("out.rom"), romimage::sample_image(0x1002, 0x5159, 0x8000)) << wiring;
  }
}

TEST_F(SaveTest, SerialAdapterWithoutSerialRecordIsRefused) {
  // a serial type code, and a definition file that knows the chip only as "asic"
  write_file("tarnex.cfg", "asic 5159 FFFF RV100 FFFF 0 0\nrom D5BF SST39VF010 20000 0\n");
  // No flash part is described, since the refusal depends only on the type code and the kind of
  // definition record.
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", "\"rom_type\": 9")}));
  RunResult r = run(*m, {"-s", "out.rom"});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so no save report may follow the refusal.
  EXPECT_EQ(r.out, banner() + "Adapter 0: no ASIC definition of its ROM kind in tarnex.cfg.\n");
  EXPECT_FALSE(file_exists("out.rom"));
}

TEST_F(SaveTest, SecondaryTypeCodeCLetsASerialAdapterUseItsParallelRecordForReading) {
  write_file("tarnex.cfg", "asic 5159 FFFF RV100 FFFF 0 0\nrom D5BF SST39VF010 20000 0\n");
  // The definitions are the same as in the refused case above. What differs is the type codes: 0
  // in the first field and 12, which is Ch, in the second.
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", "\"rom_type\": 0, \"rom_type_secondary\": 12")}));
  // An explicit size of 1 KB keeps the result independent of a ROM header, as no image is
  // supplied. Only the length, 1024 bytes, is checked.
  RunResult r = run(*m, {"-s", "out.rom", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_bytes("out.rom").size(), 1024u);
}

}  // namespace
}  // namespace tarnex::test
