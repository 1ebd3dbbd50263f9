// tarnex-sim --trace and --picture: the trace of the parts' pins read back
// by the real sigrok-cli and compared with what the part models received;
// the picture rendered by the real rsvg-convert.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <tuple>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "front/tarnex.h"
#include "harness.h"
#include "nv_rom.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/nv_gpu.h"
#include "sim/report.h"
#include "sim/run_picture.h"
#include "sim/vcd_trace.h"

namespace tarnex::test {
namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

// A tool's standard output and status, its chatter on standard error dropped.
RunResult shell(const std::string& command) { return run_shell(command + " 2>/dev/null"); }

bool have(const char* tool) { return shell(std::string("command -v ") + tool).status == 0; }

// Hex bytes of each "decoder: 03 00 12 ..." line.
Frames hex_lines(const std::string& text) {
  Frames frames;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::istringstream bytes(line.substr(colon + 2));
    std::vector<std::uint8_t> frame;
    for (std::string b; bytes >> b;) frame.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    frames.push_back(frame);
  }
  return frames;
}

// The SPI frames sigrok decodes from the trace: the MOSI bytes of each CS#
// frame, and last the bytes of a frame still open when the trace ends (the
// decoder reports a transfer only when CS# rises). Long idle stretches are
// shortened on input (compress=): a program's seconds of virtual time are
// billions of 1 ns samples, and the decoder needs only the order of edges.
Frames sigrok_spi(const std::string& vcd, const char* input = "vcd:compress=4") {
  const RunResult s = shell(std::string("sigrok-cli -I ") + input + " -i " + vcd +
                        " -P spi:clk=clk:mosi=mosi:cs=cs_n -A spi=mosi-data:mosi-transfer --protocol-decoder-samplenum");
  EXPECT_EQ(s.status, 0);
  // "start-end spi-1: 03 00 ..."; a transfer line starts at CS# falling,
  // before the first of its data lines
  Frames frames;
  std::vector<std::uint8_t> open;
  unsigned long long open_start = 0;
  std::istringstream lines(s.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const unsigned long long start = std::stoull(line);
    const Frames bytes = hex_lines(line);
    if (bytes.empty()) continue;
    if (!open.empty() && start < open_start) {
      EXPECT_EQ(bytes[0], open) << line;
      frames.push_back(bytes[0]);
      open.clear();
      continue;
    }
    if (open.empty()) open_start = start;
    open.insert(open.end(), bytes[0].begin(), bytes[0].end());
  }
  if (!open.empty()) frames.push_back(open);
  return frames;
}

Frames without_empty(Frames f) {
  std::erase_if(f, [](const std::vector<std::uint8_t>& v) { return v.empty(); });
  return f;
}

// Where two frame lists first part, for a readable failure.
std::string first_difference(const Frames& got, const Frames& want) {
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
    auto show = [](const Frames& f, std::size_t k) {
      if (k >= f.size()) return std::string("(none)");
      std::string s;
      for (std::size_t j = 0; j < f[k].size() && j < 12; ++j) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X ", f[k][j]);
        s += b;
      }
      return s + (f[k].size() > 12 ? "... (" + std::to_string(f[k].size()) + " bytes)" : "");
    };
    return "frame " + std::to_string(i) + " of " + std::to_string(want.size()) + ": decoded " + show(got, i) +
           ", the part received " + show(want, i);
  }
  return "";
}

// The whole trace decoded: every frame the part received, in order.
void expect_decoded_as_received(const Frames& received) {
  const Frames decoded = sigrok_spi("run.vcd");
  const Frames want = without_empty(received);
  EXPECT_EQ(decoded.size(), want.size());
  EXPECT_EQ(first_difference(decoded, want), "");
}

// A run on the machine with the trace and the picture records on its parts,
// as the runner sets them up.
struct TracedRun {
  explicit TracedRun(const std::string& machine_json, sim::TraceWindow window = {}) {
    machine = machine_from_json(machine_json);
    file = std::fopen("run.vcd", "wb");
    trace = std::make_unique<sim::VcdTrace>(file, window, machine->clock);
    for (const auto& f : machine->flashes())
      f.view->watch(trace.get(), sim::trace_scope(sim::flash_name(f), f.view->part_name()), true);
  }
  void go(const std::vector<std::string>& args) {
    result = run(*machine, args);
    EXPECT_TRUE(trace->finish(machine->clock.now_ns));
    std::fclose(file);
  }
  std::unique_ptr<sim::Machine> machine;
  std::FILE* file = nullptr;
  std::unique_ptr<sim::VcdTrace> trace;
  RunResult result;
};

std::string nv_serial_machine(const char* part) {
  return machine_json({std::string("{\"bus\": 1, \"device\": 0, \"kind\": \"nvidia\", \"vendor\": \"0x10de\", "
                                   "\"device_id\": \"0x0141\", \"nvidia\": {\"strap\": \"0x60000000\", "
                                   "\"registers\": {\"0xC040\": \"0x3F000001\"}, \"flash\": {\"part\": \"") +
                       part + "\", \"image\": \"old.rom\"}}}"});
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("sigrok-cli")) FAIL() << "sigrok-cli is not installed: tools/install-deps.sh installs it";
  }
  ScratchDir dir_;
};

// A 64 KB program on an NVIDIA board's bit-banged serial part: every frame
// the part received (the host's on register 1204h, and the GPU ROM engine's
// reads of the PROM window) is what the decoder reads, byte for byte.
TEST_F(TraceTest, NvidiaSerialProgramDecodesAsThePartReceivedIt) {
  write_file("old.rom", nv_rom({.length = 0x10000, .device = 0x0141, .seed = 3}));
  write_file("new.rom", nv_rom({.length = 0x10000, .device = 0x0141, .seed = 4}));
  TracedRun r(nv_serial_machine("Pm25LV512"));
  auto* gpu = static_cast<sim::NvGpu*>(r.machine->function_at(1, 0));
  Frames received;
  gpu->serial_flash()->log_frames(&received);
  r.go({"-p", "new.rom"});
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  ASSERT_GT(gpu->flash_log().program_operations, 0u);

  expect_decoded_as_received(received);
}

// The same decoder with its plain input, on a window of the run: the
// identification at the start, frame for frame.
TEST_F(TraceTest, PlainDecoderReadsAWindowOfTheRun) {
  write_file("old.rom", nv_rom({.length = 0x10000, .device = 0x0141, .seed = 3}));
  write_file("new.rom", nv_rom({.length = 0x10000, .device = 0x0141, .seed = 4}));
  TracedRun r(nv_serial_machine("Pm25LV512"), {.from_ns = 0, .to_ns = 10 * sim::kNsPerMs});
  auto* gpu = static_cast<sim::NvGpu*>(r.machine->function_at(1, 0));
  Frames received;
  gpu->serial_flash()->log_frames(&received);
  r.go({"-p", "new.rom"});
  ASSERT_EQ(r.result.status, 0) << r.result.out;

  const Frames decoded = sigrok_spi("run.vcd", "vcd");
  ASSERT_FALSE(decoded.empty());
  // the window ends inside a frame or between two: all before it are whole
  const Frames want = without_empty(received);
  ASSERT_LE(decoded.size(), want.size());
  bool identification = false;
  for (std::size_t i = 0; i + 1 < decoded.size(); ++i) {
    EXPECT_EQ(decoded[i], want[i]) << "frame " << i;
    identification |= decoded[i][0] == 0xAB || decoded[i][0] == 0x9F || decoded[i][0] == 0x15;
  }
  EXPECT_TRUE(identification);
}

// An ATI serial program: the engine's frames as the part clocked them in.
TEST_F(TraceTest, AtiSerialProgramDecodesAsThePartReceivedIt) {
  write_file("tarnex.cfg", example_cfg());
  romimage::ImageDescription old_image, new_image;
  old_image.device = new_image.device = 0x4150;
  old_image.seed = 3;
  new_image.seed = 4;
  write_file("old.rom", romimage::build_image(old_image));
  write_file("new.rom", romimage::build_image(new_image));
  // a slow host bus: the driver's busy polls come a few microseconds apart, not one
  TracedRun r("{\"timing\": {\"mmio_ns\": 8000}, " +
              machine_json({ati_device(
                               1, 0, "0x4150",
                               "\"rom_type\": 10, \"flash\": {\"part\": \"Pm25LV512\", \"image\": \"old.rom\"}")})
                  .substr(1));
  auto* ati = static_cast<sim::AtiAdapter*>(r.machine->function_at(1, 0));
  Frames received;
  ati->serial_flash()->log_frames(&received);
  r.go({"-p", "new.rom"});
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  ASSERT_GT(ati->flash_log().program_operations, 0u);

  expect_decoded_as_received(received);
}

// A parallel part's identification on a board that remaps the lines: the
// parallel decoder, clocked by we_n (writes) and oe_n (reads), reads the data
// and the part's own address lines of every cycle the part latched.
TEST_F(TraceTest, ParallelIdentificationShowsEachCycleWhereThePartLatchedIt) {
  write_file("tarnex.cfg", example_cfg());
  romimage::ImageDescription image;
  image.device = 0x5960;
  write_file("old.rom", romimage::build_image(image));
  TracedRun r(machine_json({ati_device(1, 0, "0x5960",
                                       "\"rom_type\": 8, \"registers\": {\"0x0040\": \"0x00000100\"}, "
                                       "\"flash\": {\"part\": \"Am29LV010B\", \"image\": \"old.rom\", "
                                       "\"wiring\": \"remapped\"}")}));
  auto* ati = static_cast<sim::AtiAdapter*>(r.machine->function_at(1, 0));
  std::vector<sim::ParallelFlash::Cycle> received;
  ati->flash()->log_cycles(&received);
  r.go({"-i"});
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  ASSERT_NE(r.result.out.find("Am29LV010B"), std::string::npos) << r.result.out;

  // The decoder reports a cycle at the next edge of its clock: one more
  // strobe of each kind after the run's end lets it report the last one.
  std::string vcd = read_file("run.vcd");
  std::map<std::string, std::string> code;  // wire name -> identifier
  std::istringstream header(vcd.substr(0, vcd.find("$enddefinitions")));
  for (std::string line; std::getline(header, line);) {
    std::istringstream w(line);
    std::string var, kind, width, id, name;
    if (w >> var >> kind >> width >> id >> name && var == "$var") code[name] = id;
  }
  const std::size_t last = vcd.rfind('#');
  const unsigned long long end = std::stoull(vcd.substr(last + 1));
  const std::string we = code["we_n"], oe = code["oe_n"];
  vcd += "#" + std::to_string(end + 100) + "\n";
  vcd += "0" + we + "\n0" + oe + "\n";
  vcd += "#" + std::to_string(end + 200) + "\n";
  vcd += "1" + we + "\n1" + oe + "\n";
  vcd += "#" + std::to_string(end + 300) + "\n";
  write_file("closed.vcd", vcd);

  // The decoder takes eight lines: four of them on one clock read the data,
  // then the address a byte at a time.
  auto decode = [&](const char* clock) {
    std::string cmd = "sigrok-cli -I vcd:compress=4 -i closed.vcd";
    for (const auto& [wire, first, count] : {std::tuple{"data", 0, 8}, {"addr", 0, 8}, {"addr", 8, 8}, {"addr", 16, 1}}) {
      cmd += std::string(" -P parallel:clk=") + clock;
      for (int k = 0; k < count; ++k) cmd += ":d" + std::to_string(k) + "=" + wire + "[" + std::to_string(first + k) + "]";
    }
    // Debian's decoder library aborts as Python shuts down, after its output: the output is what counts
    const RunResult s = shell(cmd + " -A parallel=items");
    std::vector<std::vector<unsigned>> values(4);  // per decoder instance, "parallel-N: value"
    std::istringstream lines(s.out);
    for (std::string line; std::getline(lines, line);) {
      unsigned instance = 0, value = 0;
      if (std::sscanf(line.c_str(), "parallel-%u: %x", &instance, &value) == 2 && instance >= 1 && instance <= 4)
        values[instance - 1].push_back(value);
    }
    return values;
  };
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "writes" : "reads");
    const auto v = decode(write ? "we_n" : "oe_n");
    const std::vector<unsigned>&data = v[0], &a0 = v[1], &a1 = v[2], &a2 = v[3];
    std::vector<sim::ParallelFlash::Cycle> want;
    for (const auto& c : received)
      if (c.write == write) want.push_back(c);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(data.size(), want.size());
    ASSERT_EQ(a0.size(), want.size());
    ASSERT_EQ(a1.size(), want.size());
    ASSERT_EQ(a2.size(), want.size());
    std::size_t commands = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::uint32_t address = a0[i] | a1[i] << 8 | a2[i] << 16;
      ASSERT_EQ(address, want[i].address) << "cycle " << i;
      ASSERT_EQ(data[i], want[i].data) << "cycle " << i;
      commands += write && (address & 0x7FF) == 0x555 && data[i] == 0xAA;
    }
    if (write) {
      EXPECT_GT(commands, 0u);  // the unlock cycles of the ID entry are among them
    }
  }
}

// The run's picture: plain SVG a renderer takes, not blank, with every
// fate of a cell and every kind of work the part saw.
TEST(PictureTest, ProgramRunRendersWithItsCellsAndPhases) {
  ScratchDir dir;
  write_file("old.rom", nv_rom({.length = 0x10000, .device = 0x0141, .seed = 3}));
  write_file("new.rom", nv_rom({.length = 0xC000, .device = 0x0141, .seed = 4}));
  auto machine = machine_from_json(nv_serial_machine("Pm25LV512"));
  for (const auto& f : machine->flashes()) f.view->watch(nullptr, "", true);
  const RunResult result = run(*machine, {"-p", "new.rom"});
  ASSERT_EQ(result.status, 0) << result.out;

  sim::FlashView& part = *machine->flashes().at(0).view;
  const sim::FlashHistory& h = part.flash_log().history;
  const std::vector<std::uint8_t> contents = part.part_contents();
  // 48 KB written, the rest of the chip erase left as it was
  EXPECT_EQ(sim::cell_fate(h, contents, 0), sim::CellFate::Written);
  EXPECT_EQ(sim::cell_fate(h, contents, 0xB000), sim::CellFate::Written);
  EXPECT_EQ(sim::cell_fate(h, contents, 0xC000), sim::CellFate::Erased);
  bool seen[sim::kPhaseKinds] = {};
  for (const sim::PhaseSpan& s : h.spans) seen[static_cast<int>(s.phase)] = true;
  for (sim::Phase p : {sim::Phase::Identification, sim::Phase::Erase, sim::Phase::Write, sim::Phase::Verify})
    EXPECT_TRUE(seen[static_cast<int>(p)]) << static_cast<int>(p);
  // the phases come in the order the part saw them
  auto first = [&](sim::Phase p) {
    for (const sim::PhaseSpan& s : h.spans)
      if (s.phase == p) return s.start_ns;
    return std::uint64_t{0};
  };
  EXPECT_LT(first(sim::Phase::Identification), first(sim::Phase::Erase));
  EXPECT_LT(first(sim::Phase::Erase), first(sim::Phase::Write));

  const std::string svg = sim::run_picture_svg(*machine);
  write_file("run.svg", svg);
  for (const char* text : {"Pm25LV512", "identification", "erase", "write", "verify", "unchanged",
                           "written, equal to the image", "different from the image", "virtual time (s)"})
    EXPECT_NE(svg.find(text), std::string::npos) << text;

  ASSERT_TRUE(have("rsvg-convert")) << "rsvg-convert is not installed: tools/install-deps.sh installs it";
  ASSERT_EQ(shell("rsvg-convert -f png -o run.png run.svg").status, 0);
  // not blank: the rendered picture holds far more than one colour
  const RunResult colours = shell("rsvg-convert -f png run.svg | od -An -v -tx1 | tr -s ' ' '\\n' | sort -u | wc -l");
  EXPECT_GT(std::stoi(colours.out), 50);
  EXPECT_GT(read_bytes("run.png").size(), 5000u);
}

// The runner's options: what a bad one says, and a good run's files.
TEST(TraceOptions, Runner) {
  ScratchDir dir;
  write_file("tarnex.cfg", example_cfg());
  auto sim_run = [](std::vector<std::string> args, std::string* err) {
    args.insert(args.begin(), "tarnex-sim");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = simhost::runner_main(tarnex::main, static_cast<int>(args.size()), argv.data());
    testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return status;
  };
  const struct {
    std::vector<std::string> args;
    const char* err;
  } bad[] = {
      {{"--trace"}, "tarnex-sim: --trace needs a value\n"},
      {{"--picture"}, "tarnex-sim: --picture needs a value\n"},
      {{"--trace-window", "0:1", "--", "-c"}, "tarnex-sim: --trace-window 0:1: goes with --trace\n"},
      {{"--trace", "t.vcd", "--trace-window", "2:1"},
       "tarnex-sim: --trace-window 2:1: wants FROM:TO, seconds of virtual time, FROM below TO\n"},
      {{"--trace", "t.vcd", "--trace-window", "-1:1"},
       "tarnex-sim: --trace-window -1:1: wants FROM:TO, seconds of virtual time, FROM below TO\n"},
      {{"--trace", "t.vcd", "--trace-window", "0:inf"},
       "tarnex-sim: --trace-window 0:inf: wants FROM:TO, seconds of virtual time, FROM below TO\n"},
      {{"--trace", "t.vcd", "--trace-window", "1"},
       "tarnex-sim: --trace-window 1: wants FROM:TO, seconds of virtual time, FROM below TO\n"},
      {{"--trace", "absent/t.vcd", "--", "-c"}, "tarnex-sim: --trace absent/t.vcd: no directory absent\n"},
      {{"--picture", "absent/p.svg", "--", "-c"}, "tarnex-sim: --picture absent/p.svg: no directory absent\n"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.err);
    std::string err;
    EXPECT_EQ(sim_run(b.args, &err), 126);
    EXPECT_EQ(err, b.err);
  }
  EXPECT_FALSE(file_exists("t.vcd"));  // a refused window opened nothing

  // the built-in machine's parallel part, the first millisecond of a checksum run
  std::string err;
  ASSERT_EQ(sim_run({"--trace", "t.vcd", "--trace-window", "0.0005:0.001", "--picture", "p.svg", "--", "-c"}, &err), 0)
      << err;
  const std::string vcd = read_file("t.vcd");
  EXPECT_NE(vcd.find("$scope module b1d0_SST39VF010 $end"), std::string::npos);
  for (const char* wire : {" we_n $end", " oe_n $end", " data[7] $end", " addr[16] $end"})
    EXPECT_NE(vcd.find(wire), std::string::npos) << wire;
  // the dump opens with the levels at the window's start and ends with it
  EXPECT_NE(vcd.find("#500000\n$dumpvars\n"), std::string::npos);
  const std::size_t last = vcd.rfind('#');
  EXPECT_EQ(vcd.substr(last), "#1000000\n");
  EXPECT_NE(read_file("p.svg").find("SST39VF010"), std::string::npos);
}

// Every wire the dump changes is declared in its header, whatever level a
// part's lines rest at: a serial board whose data line is pulled low, set up
// before another flash, once wrote the header before the second scope was
// named.
TEST(TraceHeader, DeclaresEveryScopeWhateverTheLinesRestAt) {
  ScratchDir dir;
  write_file("tarnex.cfg", example_cfg());
  write_file("old.rom", nv_rom({.length = 0x10000, .device = 0x0141, .seed = 3}));
  auto gpu = [](int bus, const char* pull) {
    return std::string("{\"bus\": ") + std::to_string(bus) +
           ", \"device\": 0, \"kind\": \"nvidia\", \"vendor\": \"0x10de\", \"device_id\": \"0x0141\", "
           "\"nvidia\": {\"strap\": \"0x60000000\", \"data_pull\": \"" +
           pull + "\", \"flash\": {\"part\": \"Pm25LV512\", \"image\": \"old.rom\"}}}";
  };
  TracedRun r(machine_json({gpu(1, "low"), gpu(2, "high")}));
  r.go({"-s", "saved.rom"});
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  const std::string vcd = read_file("run.vcd");
  const std::size_t body = vcd.find("$enddefinitions $end");
  ASSERT_NE(body, std::string::npos);
  std::set<std::string> declared;
  for (std::size_t at = vcd.find("$var wire 1 "); at < body; at = vcd.find("$var wire 1 ", at + 1))
    declared.insert(vcd.substr(at + 12, vcd.find(' ', at + 12) - (at + 12)));
  EXPECT_EQ(declared.size(), 8u);  // cs_n, clk, mosi, miso of each part
  std::size_t changes = 0;
  for (std::size_t at = vcd.find('\n', body); at != std::string::npos && at + 1 < vcd.size();
       at = vcd.find('\n', at + 1)) {
    const char c = vcd[at + 1];
    if (c != '0' && c != '1') continue;
    const std::string code = vcd.substr(at + 2, vcd.find('\n', at + 1) - (at + 2));
    EXPECT_EQ(declared.count(code), 1u) << "wire " << code << " is not declared";
    ++changes;
  }
  EXPECT_GT(changes, 0u);
}

// A cell's fate, from the part's own records.
TEST(PictureTest, CellFates) {
  sim::FlashHistory h;
  std::vector<std::uint8_t> contents(4 * sim::kPictureCellBytes, 0x55);
  h.start(contents);
  const std::uint32_t cell = sim::kPictureCellBytes;
  // cell 1 erased; cell 2 erased and one byte programmed; cell 3 programmed, a bit stuck
  h.erase(cell, 2 * cell);
  for (std::uint32_t a = cell; a < 3 * cell; ++a) contents[a] = 0xFF;
  h.program(2 * cell + 5, 0x12);
  contents[2 * cell + 5] = 0x12;
  h.program(3 * cell, 0x0F);
  contents[3 * cell] = 0x1F;
  EXPECT_EQ(sim::cell_fate(h, contents, 0), sim::CellFate::Unchanged);
  EXPECT_EQ(sim::cell_fate(h, contents, cell), sim::CellFate::Erased);
  EXPECT_EQ(sim::cell_fate(h, contents, 2 * cell), sim::CellFate::Written);
  EXPECT_EQ(sim::cell_fate(h, contents, 3 * cell), sim::CellFate::Different);
  contents[cell + 9] = 0xFE;  // an erased byte that does not read FFh
  EXPECT_EQ(sim::cell_fate(h, contents, cell), sim::CellFate::Different);
}

}  // namespace
}  // namespace tarnex::test
