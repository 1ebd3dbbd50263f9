// The tarnex-sim command line: options, exit status, report, flash dumps,
// the built-in machine and repeatable runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "front/tarnex.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/machine_file.h"

namespace tarnex::test {
namespace {

using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The runner in this process, as `tarnex-sim args...`.
Outcome sim_run(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {"tarnex-sim"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.status = simhost::runner_main(tarnex::main, static_cast<int>(storage.size()), argv.data());
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// The built binary, in the current directory; stderr goes to a file.
Outcome binary_run(const std::string& args) {
  const std::string command = std::string(TARNEX_BINARY_DIR) + "/tarnex-sim " + args + " 2>stderr.txt";
  Outcome o;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  const int raw = pclose(p);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.err = read_file("stderr.txt");
  return o;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> v(size);
  // a multiplicative hash: no period a board's line permutation could hide in
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 24);
  return v;
}

std::string flash_json(const std::string& part, const std::string& image, const std::string& wiring) {
  return "\"flash\": {\"part\": \"" + part + "\", \"image\": \"" + image + "\", \"wiring\": \"" + wiring + "\"}";
}

class SimRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file("tarnex.cfg", example_cfg()); }
  ScratchDir dir_;
};

TEST_F(SimRunnerTest, OptionsAndExitStatus) {
  write_file("m.json", machine_json({ati_device(1, 0, "0x5159")}));
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* out;  // fragment of the console, or "" for none at all
    const char* err;  // fragment of stderr, or "" for none at all
  };
  const Row rows[] = {
      {{}, 0, "Example of use: TARNEX -p BIOS.ROM", ""},
      {{"-x"}, 1, "Example of use", ""},                            // the program's status comes through
      {{"--machine", "m.json", "-x"}, 1, "This is ATi VGA card", ""},
      {{"--", "--help"}, 0, "Example of use", ""},                   // after "--" it is the program's
      {{"--help"}, 0, "", "usage: tarnex-sim [--machine FILE]"},
      {{"--bogus"}, 126, "", "tarnex-sim: unknown option --bogus"},
      {{"--machine"}, 126, "", "tarnex-sim: --machine needs a value"},
      {{"--keys"}, 126, "", "tarnex-sim: --keys needs a value"},
      {{"--report"}, 126, "", "tarnex-sim: --report needs a value"},
      {{"--dump-flash"}, 126, "", "tarnex-sim: --dump-flash needs a value"},
      {{"--machine", "absent.json"}, 126, "", "tarnex-sim: absent.json: cannot read machine file"},
      {{"--keys", "y\\q"}, 126, "", "tarnex-sim: --keys: unknown escape \\q"},
  };
  for (const Row& r : rows) {
    std::string line;
    for (const std::string& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    const Outcome o = sim_run(r.args);
    EXPECT_EQ(o.status, r.status);
    if (*r.out) EXPECT_NE(o.out.find(r.out), std::string::npos) << o.out;
    else EXPECT_EQ(o.out, "");
    if (*r.err) EXPECT_NE(o.err.find(r.err), std::string::npos) << o.err;
    else EXPECT_EQ(o.err, "");
  }
}

TEST_F(SimRunnerTest, ProgramWithoutItsDefinitionFileFails) {
  std::remove("tarnex.cfg");
  const Outcome o = sim_run({"-s", "x.rom"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Error opening tarnex.cfg\n"), std::string::npos);
}

TEST_F(SimRunnerTest, BadMachineFileStopsTheRunBeforeTheProgram) {
  const struct {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"devices": [{"bus": 300, "device": 0, "kind": "ati"}]})",
       "tarnex-sim: bad.json: devices[0].bus: out of range (at most 255)\n"},
      {R"({"devices": [{"bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159",
           "ati": {"rom_type": 6, "flash": {"part": "M25P05-A", "variant": {"size": 64}}}}]})",
       "tarnex-sim: bad.json: devices[0].ati.flash.variant.size: is smaller than the part's 256-byte page\n"},
  };
  for (const auto& c : cases) {
    write_file("bad.json", c.json);
    const Outcome o = sim_run({"--machine", "bad.json", "--report", "r.json", "--dump-flash", ".", "-s", "x.rom"});
    EXPECT_EQ(o.status, 126);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(file_exists("r.json"));
    EXPECT_FALSE(file_exists("x.rom"));
  }
}

TEST_F(SimRunnerTest, ReportHoldsTheRunsFacts) {
  write_file("card.rom", pattern(0x8000, 1));
  write_file("m.json", R"({"keys": "yy", "devices": [)" +
                           ati_device(1, 0, "0x5159", flash_json("SST39VF010", "card.rom", "straight")) + "]}");
  const Outcome o = sim_run({"--machine", "m.json", "--report", "r.json", "--keys", "a\\x00;\\n", "--", "-s", "x.rom"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const json r = json::parse(read_file("r.json"));
  EXPECT_EQ(r["exit_status"], 0);
  for (const char* counter : {"virtual_ns", "mmio", "port", "config"}) {
    SCOPED_TRACE(counter);
    ASSERT_TRUE(r[counter].is_number_unsigned());
    EXPECT_GT(r[counter].get<std::uint64_t>(), 0u);
  }
  EXPECT_EQ(r["tones"], json::array());
  EXPECT_EQ(r["key_waits"], 0);
  EXPECT_EQ(r["keys_left"], 4);  // --keys wins over the file's keys, escapes decoded
  EXPECT_EQ(r["screen"], json::array());
  EXPECT_EQ(r["faults"], json::array());
  ASSERT_EQ(r["flash"].size(), 1u);
  const json& f = r["flash"][0];
  EXPECT_EQ(f["bus"], 1);
  EXPECT_EQ(f["device"], 0);
  EXPECT_EQ(f["part"], "SST39VF010");
  EXPECT_EQ(f["erases"], 0);
  EXPECT_EQ(f["program_operations"], 0);
  EXPECT_EQ(f["bytes_changed"], 0);
  EXPECT_EQ(f["events"], json::array());

  // without --keys the machine file's keys are the script; the status is recorded as returned
  const Outcome again = sim_run({"--machine", "m.json", "--report", "r.json", "-x"});
  EXPECT_EQ(again.status, 1);
  const json r2 = json::parse(read_file("r.json"));
  EXPECT_EQ(r2["exit_status"], 1);
  EXPECT_EQ(r2["keys_left"], 2);
}

TEST_F(SimRunnerTest, DumpIsTheImageAsTheHostSeesIt) {
  struct Case {
    const char* part;
    const char* wiring;
    std::size_t image_size;
  };
  const Case cases[] = {
      {"SST39VF010", "straight", 40000}, {"SST39VF010", "remapped", 40000},  {"SST39VF010", "inverted", 40000},
      {"Am29LV010B", "remapped", 0x20000}, {"SST29EE512", "remapped", 0x10000}, {"SST29EE512", "inverted", 1000},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.part) + "_" + c.wiring;
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> image = pattern(c.image_size, static_cast<unsigned>(c.image_size));
    write_file(name + ".rom", image);
    const std::string machine = machine_json({ati_device(1, 0, "0x5159", flash_json(c.part, name + ".rom", c.wiring))});
    write_file(name + ".json", machine);
    const Outcome o = sim_run({"--machine", name + ".json", "--dump-flash", ".", "-s", "x.rom"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const std::vector<std::uint8_t> dump = read_bytes("b1d0.bin");
    const std::size_t size = std::string(c.part) == "SST29EE512" ? 0x10000 : 0x20000;
    EXPECT_TRUE(dump == padded(image, size)) << "dump of " << dump.size() << " bytes differs from the image";

    // the part itself holds the board's permutation of it
    std::string keys;
    auto m = sim::load_machine(machine, ".", &keys);
    ASSERT_EQ(m->function_at(1, 0)->kind_name(), "ati");
    auto* adapter = static_cast<sim::AtiAdapter*>(m->function_at(1, 0));
    const bool same = adapter->flash()->contents() == padded(image, size);
    EXPECT_EQ(same, std::string(c.wiring) == "straight");
  }
}

TEST_F(SimRunnerTest, DumpNamesEachAdapterByBusAndDevice) {
  write_file("a.rom", pattern(0x100, 3));
  write_file("b.rom", pattern(0x200, 4));
  write_file("m.json", machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "a.rom", "straight")),
                                     ati_device(10, 12, "0x5159", flash_json("SST29EE512", "b.rom", "inverted")),
                                     ati_device(11, 0, "0x5159")}));  // no flash section: nothing to dump
  std::filesystem::create_directory("out");
  const Outcome o = sim_run({"--machine", "m.json", "--dump-flash", "out"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(read_bytes("out/b1d0.bin") == padded(pattern(0x100, 3), 0x20000));
  EXPECT_TRUE(read_bytes("out/b10d12.bin") == padded(pattern(0x200, 4), 0x10000));
  EXPECT_FALSE(file_exists("out/b11d0.bin"));
}

TEST_F(SimRunnerTest, OutputsThatCannotBeWrittenAreSimulatorErrors) {
  const Outcome dump = sim_run({"--dump-flash", "no/such/dir"});
  EXPECT_EQ(dump.status, 126);
  EXPECT_NE(dump.err.find("tarnex-sim: cannot write no/such/dir/b1d0.bin"), std::string::npos) << dump.err;
  const Outcome report = sim_run({"--report", "no/such/r.json"});
  EXPECT_EQ(report.status, 126);
  EXPECT_NE(report.err.find("tarnex-sim: cannot write report no/such/r.json"), std::string::npos) << report.err;
}

TEST_F(SimRunnerTest, BuiltInMachineHoldsTheSampleBios) {
  const Outcome o = sim_run({"--report", "r.json", "--dump-flash", ".", "--", "-s", "x.rom"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("This is ATi VGA card"), std::string::npos);
  const json r = json::parse(read_file("r.json"));
  ASSERT_EQ(r["flash"].size(), 1u);
  EXPECT_EQ(r["flash"][0]["part"], "SST39VF010");
  EXPECT_EQ(r["flash"][0]["bus"], 1);
  EXPECT_TRUE(read_bytes("b1d0.bin") == padded(romimage::sample_image(0x1002, 0x5159), 0x20000));
  EXPECT_TRUE(file_exists("x.rom"));
}

TEST_F(SimRunnerTest, SameInputsGiveByteIdenticalRuns) {
  write_file("card.rom", pattern(0x9000, 7));
  write_file("m.json", machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "card.rom", "inverted")),
                                     ati_device(2, 0, "0x5960", flash_json("Am29LV010B", "card.rom", "remapped"))}));
  struct Files {
    Outcome run;
    std::string report, dump1, dump2, saved;
  };
  std::vector<Files> runs;
  for (int i = 0; i < 2; ++i) {
    std::filesystem::remove_all("out");
    std::filesystem::create_directory("out");
    std::remove("x.rom");
    Files f;
    f.run = binary_run("--machine m.json --report out/r.json --dump-flash out --keys 'y\\n' -- -s x.rom");
    ASSERT_EQ(f.run.status, 0) << f.run.out << f.run.err;
    f.report = read_file("out/r.json");
    f.dump1 = read_file("out/b1d0.bin");
    f.dump2 = read_file("out/b2d0.bin");
    f.saved = read_file("x.rom");
    runs.push_back(f);
  }
  EXPECT_FALSE(runs[0].run.out.empty());
  EXPECT_FALSE(runs[0].saved.empty());
  EXPECT_EQ(runs[0].run.out, runs[1].run.out);
  EXPECT_EQ(runs[0].run.err, runs[1].run.err);
  EXPECT_EQ(runs[0].report, runs[1].report);
  EXPECT_TRUE(runs[0].dump1 == runs[1].dump1);
  EXPECT_TRUE(runs[0].dump2 == runs[1].dump2);
  EXPECT_TRUE(runs[0].saved == runs[1].saved);
}

TEST_F(SimRunnerTest, BinaryPassesTheStatusThrough) {
  write_file("bad.json", R"({"devices": [{"bus": 1}]})");
  const Outcome help = binary_run("");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Example of use"), std::string::npos);
  EXPECT_EQ(binary_run("-x").status, 1);
  const Outcome bad = binary_run("--machine bad.json");
  EXPECT_EQ(bad.status, 126);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "tarnex-sim: bad.json: devices[0].device: is required\n");
}

}  // namespace
}  // namespace tarnex::test
