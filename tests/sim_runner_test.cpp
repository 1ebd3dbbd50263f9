// The tarnex-sim command line: options, exit status, report, flash dumps,
// the built-in machine and repeatable runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "front/tarnex.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/machine_file.h"

namespace tarnex::test {
namespace {

using nlohmann::json;

// Runs the simulator's command line and checks its exit status, console text, JSON report and
// flash dumps. sim_run calls the runner inside the test process with its output captured, while
// binary_run starts the built program through a shell; both return an Outcome. Tests first write a
// machine file and ROM images, then run, then read back what the run left behind. Status 126 marks
// errors of the simulator itself, and other values come from the simulated program. File names are
// relative, so the tests depend on the current directory.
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
  o.status = simhost::runner_main(tarnex::main, static_cast<int>(storage.size()), argv.data(), kRevision);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// The built binary, in the current directory; stderr goes to a file.
Outcome binary_run(const std::string& args) {
  const std::string command = std::string(TARNEX_BINARY_DIR) + "/tarnex-sim " + args + " 2>stderr.txt";
  const RunResult r = run_shell(command);
  Outcome o;
  o.status = r.status;
  o.out = r.out;
  o.err = read_file("stderr.txt");
  return o;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> v(size);
  // a multiplicative hash: no period a board's line permutation could hide in
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 24);
  return v;
}

// Gives a bare member without outer braces, ready to be placed inside a device object. The
// arguments are not escaped, so they must hold no quotes or backslashes.
std::string flash_json(const std::string& part, const std::string& image, const std::string& wiring) {
  return "\"flash\": {\"part\": \"" + part + "\", \"image\": \"" + image + "\", \"wiring\": \"" + wiring + "\"}";
}

class SimRunnerTest : public ::testing::Test {
 protected:
  // dir_ is already constructed when this runs, and googletest builds a new fixture for each test.
  // A test that wants the definition file missing must remove it itself.
  void SetUp() override { write_file("tarnex.cfg", example_cfg()); }
  ScratchDir dir_;
};

constexpr const char* kSummary = "tarnex-sim: virtual time ";

TEST_F(SimRunnerTest, OptionsAndExitStatus) {
  write_file("m.json", machine_json({ati_device(1, 0, "0x5159")}));
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* out;  // fragment of the console, or "" for none at all
    const char* err;  // fragment of stderr, or "" for none at all
  };
  const std::string tarnex_version = std::string("tarnex ") + kRevision + " (build ";
  const Row rows[] = {
      {{}, 0, "Example of use: TARNEX -p BIOS.ROM", kSummary},
      {{"-x"}, 1, "Example of use", kSummary},                      // the program's status comes through
      {{"--machine", "m.json", "-x"}, 1, "This is ATi VGA card", kSummary},
      {{"--", "--help"}, 0, "Example of use", kSummary},             // after "--" it is the program's
      {{"--", "-h"}, 1, "Example of use", kSummary},                 // and so is -h
      {{"--help"}, 0, "usage: tarnex-sim [--machine FILE]", ""},
      {{"-h"}, 0, "usage: tarnex-sim [--machine FILE]", ""},         // the simulator's, on standard output
      {{"--version"}, 0, "tarnex-sim V1.8 (build ", ""},
      // tarnex's own answer, before the machine is touched (there is none to read here)
      {{"--", "--version"}, 0, tarnex_version.c_str(), ""},
      {{"--machine", "absent.json", "--", "--version"}, 0, tarnex_version.c_str(), ""},
      {{"--bogus"}, 126, "", "tarnex-sim: unknown option --bogus"},
      {{"--machine"}, 126, "", "tarnex-sim: --machine needs a value"},
      {{"--keys"}, 126, "", "tarnex-sim: --keys needs a value"},
      {{"--report"}, 126, "", "tarnex-sim: --report needs a value"},
      {{"--dump-flash"}, 126, "", "tarnex-sim: --dump-flash needs a value"},
      {{"--state"}, 126, "", "tarnex-sim: --state needs a value"},
      // a forgotten value is never the next word
      {{"--report", "--", "-c"}, 126, "", "tarnex-sim: --report needs a value"},
      {{"--report", "--machine", "m.json"}, 126, "", "tarnex-sim: --report needs a value"},
      {{"--dump-flash", "--state", "st"}, 126, "", "tarnex-sim: --dump-flash needs a value"},
      {{"--state", "", "-c"}, 126, "", "tarnex-sim: --state needs a value"},
      {{"--machine", "--keys", "y"}, 126, "", "tarnex-sim: --machine needs a value"},
      {{"--keys", "", "-c"}, 0, "ROM Check Sum", kSummary},          // an empty script is a script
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
    EXPECT_FALSE(file_exists("--"));
    EXPECT_FALSE(file_exists("--machine"));
    EXPECT_FALSE(file_exists("--state"));
  }
}

// The simulator's own lines show the control bytes of what it was given as
// \xNN: a name cannot clear the screen or forge a line.
TEST_F(SimRunnerTest, ErrorLinesShowControlBytesEscaped) {
  write_file("pl\ain", "x");
  const struct {
    std::vector<std::string> args;
    const char* err;  // the first line
  } cases[] = {
      {{"--bo\x1bgus"}, "tarnex-sim: unknown option --bo\\x1Bgus\n"},
      {{"--trace", "t.vcd", "--trace-window", "1\n:2"},
       "tarnex-sim: --trace-window 1\\x0A:2: wants FROM:TO, seconds of virtual time, FROM below TO\n"},
      {{"--report", "a\x1b[2J/r.json"}, "tarnex-sim: --report a\\x1B[2J/r.json: no directory a\\x1B[2J\n"},
      {{"--state", "pl\ain"}, "tarnex-sim: --state pl\\x07in: is not a directory\n"},
      {{"--machine", "m\r.json"}, "tarnex-sim: m\\x0D.json: cannot read machine file \"m\\x0D.json\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--", "-c"});
    const Outcome o = sim_run(args);
    EXPECT_EQ(o.status, 126);
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), c.err);
  }
}

TEST_F(SimRunnerTest, ProgramWithoutItsDefinitionFileFails) {
  std::remove("tarnex.cfg");
  const Outcome o = sim_run({"-s", "x.rom"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find(kNoDefinitionFile), std::string::npos);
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

// A machine file is a regular file of a bounded size: a device that never
// ends, or a FIFO no one writes, is refused before it is read.
TEST_F(SimRunnerTest, MachineFileIsARegularFileOfBoundedSize) {
  ASSERT_EQ(mkfifo("fifo.json", 0600), 0);
  write_file("big.json", "");
  std::filesystem::resize_file("big.json", (16u << 20) + 1);
  std::filesystem::create_directory("dir.json");
  const struct {
    const char* path;
    const char* err;
  } cases[] = {
      {"/dev/zero", "tarnex-sim: /dev/zero: is not a regular file\n"},
      {"fifo.json", "tarnex-sim: fifo.json: is not a regular file\n"},
      {"dir.json", "tarnex-sim: dir.json: is not a regular file\n"},
      {"big.json", "tarnex-sim: big.json: is larger than 16 MB; no machine file is near that\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome o = sim_run({"--machine", c.path, "--", "-s", "x.rom"});
    EXPECT_EQ(o.status, 126);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(file_exists("x.rom"));
  }
}

TEST_F(SimRunnerTest, ReportHoldsTheRunsFacts) {
  write_file("card.rom", pattern(0x8000, 1));
  write_file("m.json", R"({"keys": "yy", "devices": [)" +
                           ati_device(1, 0, "0x5159", flash_json("SST39VF010", "card.rom", "straight")) + "]}");
  // The script decodes to four keys: a, a zero byte, a semicolon and a newline. The zero byte must
  // not end it early, and the command-line value replaces the two keys in the file.
  const Outcome o = sim_run({"--machine", "m.json", "--report", "r.json", "--keys", "a\\x00;\\n", "--", "-s", "x.rom"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // Parsed after the status check, since a failed run may have left no report to read.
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
  // The program only saved the ROM to a file, so the report must show a flash that was neither
  // erased nor programmed.
  EXPECT_EQ(f["bytes_changed"], 0);
  EXPECT_EQ(f["events"], json::array());

  // without --keys the machine file's keys are the script; the status is recorded as returned
  const Outcome again = sim_run({"--machine", "m.json", "--report", "r.json", "-x"});
  EXPECT_EQ(again.status, 1);
  const json r2 = json::parse(read_file("r.json"));
  EXPECT_EQ(r2["exit_status"], 1);
  // Both keys from the machine file are left, because this run needs none.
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
  // The directory has to exist before the run; a dump into a missing one fails with status 126.
  std::filesystem::create_directory("out");
  // The program gets no arguments and just prints its usage, yet the dumps are still written.
  const Outcome o = sim_run({"--machine", "m.json", "--dump-flash", "out"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(read_bytes("out/b1d0.bin") == padded(pattern(0x100, 3), 0x20000));
  // Bus and device appear in decimal without padding, so bus 10, device 12 gives b10d12.
  EXPECT_TRUE(read_bytes("out/b10d12.bin") == padded(pattern(0x200, 4), 0x10000));
  EXPECT_FALSE(file_exists("out/b11d0.bin"));
}

// Two functions of one device each keep their own flash: function 0 keeps
// the plain name, another function gets its own.
TEST_F(SimRunnerTest, EachFunctionHasItsOwnFiles) {
  write_file("a.rom", pattern(0x100, 3));
  write_file("b.rom", pattern(0x200, 4));
  write_file("m.json", machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "a.rom", "straight")),
                                     ati_device(1, 0, "0x5159", flash_json("SST29EE512", "b.rom", "straight"),
                                                "\"function\": 1")}));
  const std::vector<std::uint8_t> a = padded(pattern(0x100, 3), 0x20000), b = padded(pattern(0x200, 4), 0x10000);
  for (int run = 0; run < 2; ++run) {  // the second starts from the state the first left
    SCOPED_TRACE(run);
    const Outcome o = sim_run({"--machine", "m.json", "--state", "st", "--dump-flash", "out", "--report", "r.json",
                               "--trace", "t.vcd", "--", "-i"});
    EXPECT_NE(o.status, 126) << o.err;
    EXPECT_NE(o.err.find("; b1d0 SST39VF010: erases 0,"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("; b1d0f1 SST29EE512: erases 0,"), std::string::npos) << o.err;
    for (const char* dir : {"st", "out"}) {
      EXPECT_TRUE(read_bytes(std::string(dir) + "/b1d0.bin") == a) << dir;
      EXPECT_TRUE(read_bytes(std::string(dir) + "/b1d0f1.bin") == b) << dir;
    }
    const json r = json::parse(read_file("r.json"));
    ASSERT_EQ(r["flash"].size(), 2u);
    EXPECT_EQ(r["flash"][0]["function"], 0);
    EXPECT_EQ(r["flash"][1]["function"], 1);
    EXPECT_NE(read_file("t.vcd").find("$scope module b1d0f1_SST29EE512 $end"), std::string::npos);
  }
}

// Output paths are looked at before the program runs: a refusal runs nothing
// (no console, no summary, no file saved).
TEST_F(SimRunnerTest, OutputPathsAreCheckedBeforeTheRun) {
  write_file("plain", "x");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } refused[] = {
      {{"--report", "no/such/r.json", "-s", "x.rom"}, "tarnex-sim: --report no/such/r.json: no directory no/such\n"},
      {{"--report", "plain/r.json", "-s", "x.rom"}, "tarnex-sim: --report plain/r.json: no directory plain\n"},
      {{"--report", ".", "-s", "x.rom"}, "tarnex-sim: --report .: is a directory\n"},
      {{"--dump-flash", "plain", "-s", "x.rom"}, "tarnex-sim: --dump-flash plain: is not a directory\n"},
      {{"--state", "plain/st", "-s", "x.rom"},
       "tarnex-sim: --state plain/st: cannot make the directory: Not a directory\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.err);
    const Outcome o = sim_run(r.args);
    EXPECT_EQ(o.status, 126);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, r.err);
    EXPECT_FALSE(file_exists("x.rom"));
  }

  // missing dump and state directories are made, with their parents
  const Outcome made = sim_run({"--dump-flash", "new/dump", "--state", "new/state", "--", "-s", "x.rom"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(read_bytes("new/dump/b1d0.bin") == read_bytes("new/state/b1d0.bin"));
  EXPECT_EQ(read_bytes("new/dump/b1d0.bin").size(), 0x20000u);

  // a write that still fails after the run says so, with the program's status
  std::filesystem::create_directories("out/b1d0.bin");
  const Outcome late = sim_run({"--dump-flash", "out", "-x"});
  EXPECT_EQ(late.status, 126);
  EXPECT_NE(late.err.find("tarnex-sim: cannot write out/b1d0.bin (the program ended with status 1)\n"),
            std::string::npos) << late.err;
  EXPECT_NE(late.err.find(kSummary), std::string::npos) << late.err;
}

// No output may be one of the files the machine is read from, and a refused
// run, whatever refused it, leaves an existing trace file as it was.
TEST_F(SimRunnerTest, ARefusedRunWritesNoFile) {
  const std::vector<std::uint8_t> image = pattern(0x8000, 2);
  write_file("card.rom", image);
  const std::string machine = machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "card.rom", "straight"))});
  write_file("m.json", machine);
  std::filesystem::create_symlink("card.rom", "link.rom");
  std::filesystem::create_directories("own");
  std::filesystem::create_directories("st");
  write_file("own/b1d0.bin", image);
  write_file("own/m.json", machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "b1d0.bin", "straight"))}));
  write_file("st/b1d0.bin", std::vector<std::uint8_t>(0x100, 0));
  const std::vector<std::string> m = {"--machine", "m.json"};
  const struct {
    std::vector<std::string> args;
    const char* err;
  } refused[] = {
      {{"--machine", "nosuch.json"}, "tarnex-sim: nosuch.json: cannot read machine file \"nosuch.json\"\n"},
      {{"--keys", "\\q"}, "tarnex-sim: --keys: unknown escape \\q\n"},
      {{"--state", "st"},
       "tarnex-sim: --state st: st/b1d0.bin does not hold the 131072 bytes of SST39VF010 (from another machine?)\n"},
      {{"--picture", "nodir/x.svg"}, "tarnex-sim: --picture nodir/x.svg: no directory nodir\n"},
      {{"--trace", "nodir/t.vcd"}, "tarnex-sim: --trace nodir/t.vcd: no directory nodir\n"},
      {{"--trace-window", "2:1"},
       "tarnex-sim: --trace-window 2:1: wants FROM:TO, seconds of virtual time, FROM below TO\n"},
      // the machine's own files, also through a link
      {{"--machine", "m.json", "--trace", "card.rom"},
       "tarnex-sim: --trace card.rom: is the machine's own image file; give another file\n"},
      {{"--machine", "m.json", "--picture", "m.json"}, "tarnex-sim: --picture m.json: is the machine file; give another file\n"},
      {{"--machine", "m.json", "--report", "link.rom"},
       "tarnex-sim: --report link.rom: is the machine's own image file; give another file\n"},
      {{"--machine", "own/m.json", "--dump-flash", "own"},
       "tarnex-sim: --dump-flash own: own/b1d0.bin is the machine's own image file; give another directory\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.err);
    write_file("run.vcd", "keep\n");
    std::vector<std::string> args = {"--trace", "run.vcd"};
    if (r.args[0] == "--trace") args.clear();  // the trace is the case's
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.insert(args.end(), {"--", "-s", "x.rom"});
    const Outcome o = sim_run(args);
    EXPECT_EQ(o.status, 126);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, r.err);
    EXPECT_FALSE(file_exists("x.rom"));
    EXPECT_TRUE(read_file("run.vcd") == "keep\n");
    EXPECT_TRUE(read_bytes("card.rom") == image);
    EXPECT_TRUE(read_bytes("own/b1d0.bin") == image);
    EXPECT_EQ(read_file("m.json"), machine);
    EXPECT_FALSE(file_exists("nodir"));
  }
  EXPECT_EQ(read_bytes("st/b1d0.bin").size(), 0x100u);
  // a run that passes every check writes its trace
  ASSERT_EQ(sim_run({"--machine", "m.json", "--trace", "run.vcd", "--", "-c"}).status, 0);
  EXPECT_EQ(read_file("run.vcd").rfind("$version", 0), 0u) << read_file("run.vcd").substr(0, 40);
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
    // Results of the first run are removed, so the second cannot pass by leaving old files in
    // place.
    std::filesystem::remove_all("out");
    std::filesystem::create_directory("out");
    std::remove("x.rom");
    Files f;
    // Single quotes keep the shell from touching the backslash, so the runner gets it and decodes
    // the escape. Each pass is a new process, so nothing kept in memory can make the two runs
    // agree.
    f.run = binary_run("--machine m.json --report out/r.json --dump-flash out --keys 'y\\n' -- -s x.rom");
    ASSERT_EQ(f.run.status, 0) << f.run.out << f.run.err;
    f.report = read_file("out/r.json");
    f.dump1 = read_file("out/b1d0.bin");
    f.dump2 = read_file("out/b2d0.bin");
    f.saved = read_file("x.rom");
    runs.push_back(f);
  }
  // Two empty results would also be equal, so the output and the saved ROM are first checked to
  // hold something.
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
  // The whole of stderr is compared, so the message must name the file and the path to the missing
  // field and add nothing else.
  EXPECT_EQ(bad.err, "tarnex-sim: bad.json: devices[0].device: is required\n");
}

// The summary line: the last line of every run, its numbers the report's.
TEST_F(SimRunnerTest, EveryRunEndsWithItsSummary) {
  write_file("new.rom", romimage::sample_image(0x1002, 0x4150, 0x9000));
  write_file("serial.rom", romimage::sample_image(0x1002, 0x4150, 0x200));
  write_file("serial.json", machine_json({ati_device(1, 0, "0x4150",
                                                     R"("rom_type": 6, "flash": {"part": "M25P05-A", "image": "serial.rom"})")}));
  write_file("new5159.rom", romimage::sample_image(0x1002, 0x5159, 0x9000));
  write_file("parallel.json", machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "serial.rom", "straight"))}));
  write_file("none.json", machine_json({ati_device(1, 0, "0x5159")}));  // no flash section: none listed
  const struct {
    const char* machine;
    std::vector<std::string> args;
    const char* part;  // the flash listed, or null for none
    bool written;      // the flash was erased and written
    bool pages;        // bytes written in pages, not byte by byte
  } cases[] = {
      {"serial.json", {"-p", "new.rom"}, "M25P05-A", true, true},
      {"parallel.json", {"-p", "new5159.rom"}, "SST39VF010", true, false},
      {"parallel.json", {"-c"}, "SST39VF010", false, false},
      {"none.json", {"-c"}, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.args[0]);
    std::vector<std::string> args = {"--machine", c.machine, "--report", "r.json", "--"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = sim_run(args);
    const json r = json::parse(read_file("r.json"));
    const std::uint64_t ns = r["virtual_ns"];
    char time[64];
    std::snprintf(time, sizeof time, "%.1f", static_cast<double>(ns) / 1e9);
    std::string line = std::string(kSummary) + time + " s (about as long as the real card takes)";
    if (c.part == nullptr) line += "; no flash";
    ASSERT_EQ(r["flash"].size(), c.part == nullptr ? 0u : 1u);
    for (const json& f : r["flash"]) {
      EXPECT_EQ(f["part"], c.part);
      line += "; b1d0 " + f["part"].get<std::string>() + ": erases " + std::to_string(f["erases"].get<int>()) +
              ", bytes written " + std::to_string(f["bytes_written"].get<int>()) + ", bytes changed " +
              std::to_string(f["bytes_changed"].get<int>());
      const std::uint64_t ops = f["program_operations"], written = f["bytes_written"], changed = f["bytes_changed"];
      EXPECT_EQ(f["erases"].get<int>() > 0, c.written);
      EXPECT_EQ(written > 0x8000 && changed > 0x8000, c.written) << written << " " << changed;
      // a byte program stores one byte; a page program many
      if (c.pages) EXPECT_GT(written, ops);
      else EXPECT_EQ(written, ops);
    }
    line += "\n";
    ASSERT_GE(o.err.size(), line.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - line.size()), line) << o.out;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    EXPECT_EQ(o.out.find(kSummary), std::string::npos);  // standard output stays the console
  }
}

// The flash contents carry over from run to run in the state directory; the
// machine's own image file is never written.
TEST_F(SimRunnerTest, StateCarriesTheFlashOver) {
  const std::vector<std::uint8_t> first = pattern(0x10000, 5);
  write_file("card.rom", first);
  for (const char* wiring : {"straight", "remapped"}) {
    SCOPED_TRACE(wiring);
    std::filesystem::remove_all("st");
    write_file("m.json", machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "card.rom", wiring)),
                                       ati_device(2, 0, "0x4150", R"("rom_type": 6, "flash": {"part": "M25P05-A"})")}));
    const std::vector<std::uint8_t> image = romimage::sample_image(0x1002, 0x5159, 0x9000);
    write_file("new.rom", image);
    ASSERT_EQ(sim_run({"--machine", "m.json", "--", "-s", "before.rom"}).status, 0);

    // a new directory: the machine's images; after the run, its flashes
    const Outcome programmed = sim_run({"--machine", "m.json", "--state", "st", "--", "-f", "-p", "new.rom"});
    ASSERT_EQ(programmed.status, 0) << programmed.out << programmed.err;
    const std::vector<std::uint8_t> want = padded(image, 0x20000);
    EXPECT_EQ(flash_diff(read_bytes("st/b1d0.bin"), want), "");
    EXPECT_TRUE(read_bytes("st/b2d0.bin") == std::vector<std::uint8_t>(0x10000, 0xFF));  // erased: no image
    EXPECT_FALSE(file_exists("st/b1d0.bin.new"));

    // the next run starts from them: the saved ROM is the programmed one, nothing changes
    const Outcome saved = sim_run({"--machine", "m.json", "--state", "st", "--", "-s", "x.rom"});
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    const std::vector<std::uint8_t> x = read_bytes("x.rom");
    EXPECT_TRUE(std::equal(x.begin(), x.end(), want.begin()));
    EXPECT_FALSE(x == read_bytes("before.rom"));
    EXPECT_NE(saved.err.find("b1d0 SST39VF010: erases 0, bytes written 0, bytes changed 0"), std::string::npos);
    const Outcome again = sim_run({"--machine", "m.json", "--state", "st", "--", "-f", "-p", "new.rom"});
    EXPECT_NE(again.out.find("Rom already programmed."), std::string::npos) << again.out;

    // without --state nothing carried over: the machine's image is as it was
    EXPECT_TRUE(read_bytes("card.rom") == first);
    sim_run({"--machine", "m.json", "--", "-s", "y.rom"});
    EXPECT_TRUE(read_bytes("y.rom") == read_bytes("before.rom"));
  }

  // a state file of another size is refused before the run; so is a state
  // directory that would write over the machine's own image
  write_file("st/b2d0.bin", std::vector<std::uint8_t>(0x8000, 0));
  const Outcome wrong = sim_run({"--machine", "m.json", "--state", "st", "--", "-s", "z.rom"});
  EXPECT_EQ(wrong.status, 126);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "tarnex-sim: --state st: st/b2d0.bin does not hold the 65536 bytes of M25P05-A (from another machine?)\n");
  EXPECT_FALSE(file_exists("z.rom"));
  std::filesystem::create_directory("own");
  write_file("own/b1d0.bin", first);
  write_file("own/m.json", machine_json({ati_device(1, 0, "0x5159", flash_json("SST39VF010", "b1d0.bin", "straight"))}));
  const Outcome own = sim_run({"--machine", "own/m.json", "--state", "own", "--", "-p", "new.rom"});
  EXPECT_EQ(own.status, 126);
  EXPECT_EQ(own.err, "tarnex-sim: --state own: own/b1d0.bin is the machine's own image file; give another directory\n");
  EXPECT_TRUE(read_bytes("own/b1d0.bin") == first);
}

// A run ended by a signal: the program stops at its next call on the machine,
// the flash as it is then is saved, the summary printed, and the signal ends
// tarnex-sim as it would have without it.
int program_then_terminate(int argc, char** argv) {
  try {
    tarnex::main(argc, argv);
  } catch (const sim::ProgramExit&) {
  }
  std::raise(SIGTERM);
  delay_ms(1);  // stopped here
  std::printf("not reached\n");
  return 0;
}

TEST_F(SimRunnerTest, StateIsSavedWhenASignalEndsTheRun) {
  // the child is forked (the default style): it runs in this scratch directory
  const std::vector<std::uint8_t> image = romimage::sample_image(0x1002, 0x5159, 0x9000);
  write_file("new.rom", image);
  const auto run = [] {
    std::vector<std::string> storage = {"tarnex-sim", "--state", "st", "--report", "r.json", "--", "-p", "new.rom"};
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    simhost::runner_main(program_then_terminate, static_cast<int>(storage.size()), argv.data());
  };
  EXPECT_EXIT(run(), testing::KilledBySignal(SIGTERM),
              "tarnex-sim: virtual time [0-9]+\\.[0-9] s \\(about as long as the real card takes\\); "
              "b1d0 SST39VF010: erases 1, bytes written [0-9]+, bytes changed [0-9]+\n$");
  EXPECT_EQ(flash_diff(read_bytes("st/b1d0.bin"), padded(image, 0x20000)), "");
  EXPECT_EQ(json::parse(read_file("r.json"))["exit_status"], 128 + SIGTERM);
  const Outcome next = sim_run({"--state", "st", "--", "-s", "x.rom"});
  const std::vector<std::uint8_t> x = read_bytes("x.rom"), want = padded(image, 0x20000);
  EXPECT_TRUE(x.size() >= image.size() && std::equal(x.begin(), x.end(), want.begin()));
}

// The built binary with its standard output a pipe no one reads any more
// (a `| head` that has quit); stderr goes to a file.
int run_with_closed_stdout(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> storage = {std::string(TARNEX_BINARY_DIR) + "/tarnex-sim"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  int raw = 0;
  if (spawned != 0 || waitpid(pid, &raw, 0) != pid) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// A reader of the console that goes away ends nothing: the run goes on to
// its end, as tarnex's on a real card does, and its files are written.
TEST_F(SimRunnerTest, AClosedConsoleEndsNoRun) {
  const std::vector<std::uint8_t> image = romimage::sample_image(0x1002, 0x5159, 0x9000);
  write_file("new.rom", image);
  EXPECT_EQ(run_with_closed_stdout({"--state", "st", "--report", "r.json", "--", "-p", "new.rom"}), 0);
  EXPECT_EQ(flash_diff(read_bytes("st/b1d0.bin"), padded(image, 0x20000)), "");
  EXPECT_EQ(json::parse(read_file("r.json"))["exit_status"], 0);
  const std::string err = read_file("stderr.txt");
  EXPECT_EQ(err.rfind(kSummary, 0), 0u) << err;  // the summary, the only line
  EXPECT_NE(err.find("b1d0 SST39VF010: erases 1,"), std::string::npos) << err;
}

TEST_F(SimRunnerTest, AnEmptyKeyScriptNamesThePromptThatWaited) {
  write_file("a.rom", romimage::sample_image(0x1002, 0x5159));
  const Outcome o = sim_run({"--report", "r.json", "--", "-u", "a.rom"});
  EXPECT_EQ(o.status, 125);
  EXPECT_NE(o.err.find("tarnex-sim: the program waits for a key at \"WARNING !!! Are you sure to force "
                       "flashing?(y/n)\" and the key script is empty; give the answer with --keys\n"),
            std::string::npos) << o.err;
  EXPECT_EQ(o.out.substr(o.out.size() - 6), "(y/n) ");  // the console is passed through unchanged
  EXPECT_EQ(json::parse(read_file("r.json"))["exit_status"], 125);
}

// Help asked for goes to standard output, status 0, in all four programs
// (tarnex prints its usage text without a command).
TEST_F(SimRunnerTest, HelpGoesToStandardOutput) {
  const std::string bin = TARNEX_BINARY_DIR;
  const struct {
    std::string command;
    const char* first;
  } programs[] = {
      {bin + "/tarnex-sim --help", "usage: tarnex-sim"},
      {bin + "/tarnex-sim -h", "usage: tarnex-sim"},
      {bin + "/tarnex-sim --", "\nKorvalen Flash Utility"},
      {bin + "/tarnex-mkrom --help", "usage: tarnex-mkrom"},
      {bin + "/tarnex-mkrom -h", "usage: tarnex-mkrom"},
      {bin + "/tarnex-capture --help", "usage: tarnex-capture"},
      {bin + "/tarnex-capture -h", "usage: tarnex-capture"},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.command);
    std::FILE* f = popen((p.command + " 2>stderr.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int raw = pclose(f);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    EXPECT_EQ(out.rfind(p.first, 0), 0u) << out;
    const std::string err = read_file("stderr.txt");
    EXPECT_TRUE(err.empty() || err.rfind(kSummary, 0) == 0) << err;
  }
}

}  // namespace
}  // namespace tarnex::test
