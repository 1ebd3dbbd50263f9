// tarnex-sim: runs tarnex on a simulated PC.
#include <stdio_ext.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "build_revision.h"
#include "files/printable.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"
#include "sim/report.h"
#include "sim/run_picture.h"
#include "sim/vcd_trace.h"

namespace tarnex::simhost {

namespace {

namespace fs = std::filesystem;

// The same number that a platform call without a machine exits with.
constexpr int kStatusSimulatorError = 126;

constexpr const char* kUsage =
    "usage: tarnex-sim [--machine FILE] [--keys TEXT] [--state DIR] [--report FILE] [--dump-flash DIR]\n"
    "                  [--trace FILE.vcd [--trace-window FROM:TO]] [--picture FILE.svg] [--] [tarnex arguments]\n"
    "       tarnex-sim --help | -h | --version\n"
    "Runs tarnex on a simulated PC (the built-in machine without --machine).\n"
    "  --machine FILE    the PC to run on: a machine file (JSON) of its cards, flash parts and images\n"
    "  --keys TEXT       the keys the operator presses, in order (\\\\ \\n \\r \\xNN); replaces the machine file's\n"
    "  --state DIR       flash contents kept in DIR from run to run (DIR/b<bus>d<device>[f<fn>].bin)\n"
    "  --report FILE     the run report (JSON)\n"
    "  --dump-flash DIR  each flash after the run, DIR/b<bus>d<device>[f<fn>].bin\n"
    "  --trace FILE.vcd  what the flash parts' pins saw (Value Change Dump, virtual time)\n"
    "  --trace-window FROM:TO  with --trace: only from FROM to TO seconds of virtual time (0:0.25)\n"
    "  --picture FILE.svg  each flash's cells and the work it saw over virtual time\n"
    "Standard output is tarnex's console; the run's last line on standard error gives the\n"
    "virtual time and, per flash, erases, bytes written and bytes changed.\n";

// The signals that end a run early; the flash contents are saved first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_ending_signal(int sig) {
  if (stop_requested() == 0) request_stop(sig);
}

// The handlers of one run, put back as they were when it is over.
class SignalScope {
 public:
  SignalScope() {
    request_stop(0);
    struct sigaction sa = {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &sa, &old_[i]);
    // As on a real card, a reader of the console that goes away (| head)
    // does not end the run: the writes fail, the run and its files go on.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
  ~SignalScope() {
    // console bytes no reader took are dropped, or the exit's flush would
    // raise the signal after all
    std::fflush(stdout);
    if (std::ferror(stdout)) __fpurge(stdout);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &old_[i], nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  struct sigaction old_[std::size(kEndingSignals)] = {};
  struct sigaction old_pipe_ = {};
};

// One line of the simulator's on standard error. Names and values from the
// command line or a machine file are shown with their control bytes escaped.
void say(const std::string& line) { std::fprintf(stderr, "tarnex-sim: %s\n", printable(line).c_str()); }

int refuse(const std::string& line) {
  say(line);
  return kStatusSimulatorError;
}

// Before anything runs: a file's directory must exist; the dump and state
// directories are made when missing (once every check has passed).
bool check_output_file(const char* option, const std::string& path, std::string* error) {
  std::error_code ec;
  const fs::path file(path);
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!fs::is_directory(dir, ec)) {
    *error = std::string(option) + " " + path + ": no directory " + dir.string();
    return false;
  }
  if (fs::is_directory(file, ec)) {
    *error = std::string(option) + " " + path + ": is a directory";
    return false;
  }
  return true;
}

bool check_output_dir(const char* option, const std::string& dir, std::string* error) {
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    *error = std::string(option) + " " + dir + ": is not a directory";
    return false;
  }
  return true;
}

bool make_output_dir(const char* option, const std::string& dir, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = std::string(option) + " " + dir + ": cannot make the directory: " + ec.message();
    return false;
  }
  return true;
}

// Each flash whose file is in the state directory starts from it; the others
// start from the machine's images (check_own_files has seen that no state
// file is one of them).
bool load_state(sim::Machine& machine, const std::string& dir, std::string* error) {
  for (const auto& f : machine.flashes()) {
    const std::string path = sim::flash_file(dir, f);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    if (!fs::is_regular_file(path, ec)) {
      *error = "--state " + dir + ": " + path + " is not a regular file";
      return false;
    }
    const std::size_t size = f.view->initial_host_view.size();
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(size + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad() || bytes.size() != size) {
      *error = "--state " + dir + ": " + path + " does not hold the " + std::to_string(size) + " bytes of " +
               f.view->part_name() + " (from another machine?)";
      return false;
    }
    f.view->load_host_view(bytes);
  }
  return true;
}

// A file the run writes that is one of the files the machine was read from
// would be truncated before the run or overwritten after it: refused, with a
// name as the user gave it. Links are followed; a file not made yet is none.
struct Output {
  const char* option;
  std::string value;
  std::string path;
};

bool check_own_files(const sim::Machine& machine, const std::string& machine_path, const std::vector<Output>& outputs,
                     std::string* error) {
  std::vector<std::pair<std::string, const char*>> inputs;
  if (!machine_path.empty()) inputs.emplace_back(machine_path, "the machine file");
  for (const auto& f : machine.flashes())
    if (!f.view->image_file.empty()) inputs.emplace_back(f.view->image_file, "the machine's own image file");
  for (const Output& out : outputs) {
    for (const auto& [input, what] : inputs) {
      std::error_code ec;
      if (!fs::equivalent(out.path, input, ec)) continue;
      const bool dir = out.path != out.value;
      *error = std::string(out.option) + " " + out.value + ": " + (dir ? out.path + " " : "") + "is " + what +
               "; give another " + (dir ? "directory" : "file");
      return false;
    }
  }
  return true;
}

// Each file is written beside its place and renamed onto it, so that a state
// file is always a whole flash, the old one or the new one.
bool save_state(sim::Machine& machine, const std::string& dir, std::string* error) {
  for (const auto& f : machine.flashes()) {
    const std::string path = sim::flash_file(dir, f);
    const std::string temporary = path + ".new";
    const std::vector<std::uint8_t> data = f.view->host_view();
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      out.flush();
      if (!out) {
        *error = "cannot write " + temporary;
        std::remove(temporary.c_str());
        return false;
      }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
      *error = "cannot write " + path + ": " + ec.message();
      std::remove(temporary.c_str());
      return false;
    }
  }
  return true;
}

// "FROM:TO", seconds of virtual time, FROM below TO.
bool parse_window(const std::string& text, sim::TraceWindow* window) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  double bounds[2];
  const std::string parts[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int k = 0; k < 2; ++k) {
    char* end = nullptr;
    bounds[k] = std::strtod(parts[k].c_str(), &end);
    // plain decimals only: no sign, no hex, no inf or nan, and at most a day
    if (parts[k].empty() || *end != '\0' || parts[k].find_first_not_of("0123456789.") != std::string::npos ||
        !(bounds[k] <= 86400))
      return false;
  }
  if (!(bounds[0] < bounds[1])) return false;
  window->from_ns = static_cast<std::uint64_t>(bounds[0] * 1e9);
  window->to_ns = static_cast<std::uint64_t>(bounds[1] * 1e9);
  return true;
}

}  // namespace

int runner_main(Entry entry, int argc, char** argv, const char* version) {
  std::string machine_path, keys_text, report_path, dump_dir, state_dir, trace_path, window_text, picture_path;
  bool have_keys = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // An option's value is never the next option, nor "--": a forgotten value
    // must not turn into a file name.
    auto value = [&](std::string* out, bool may_be_empty = false) {
      const bool missing = i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0 ||
                           (!may_be_empty && argv[i + 1][0] == '\0');
      if (missing) {
        say(a + " needs a value");
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--machine") {
      if (!value(&machine_path)) return kStatusSimulatorError;
    } else if (a == "--keys") {
      if (!value(&keys_text, true)) return kStatusSimulatorError;
      have_keys = true;
    } else if (a == "--report") {
      if (!value(&report_path)) return kStatusSimulatorError;
    } else if (a == "--dump-flash") {
      if (!value(&dump_dir)) return kStatusSimulatorError;
    } else if (a == "--state") {
      if (!value(&state_dir)) return kStatusSimulatorError;
    } else if (a == "--trace" || a == "--trace-window" || a == "--picture") {
      if (!value(a == "--trace" ? &trace_path : a == "--picture" ? &picture_path : &window_text))
        return kStatusSimulatorError;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      print_version("tarnex-sim", version);
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      say("unknown option " + a);
      std::fputs(kUsage, stderr);
      return kStatusSimulatorError;
    } else {
      break;  // the program's own arguments begin
    }
  }
  std::vector<std::string> args(argv + i, argv + argc);
  // tarnex's own answer, before any machine is built
  if (args.size() == 1 && args[0] == "--version") {
    print_version("tarnex", version);
    return 0;
  }

  // Everything is checked before anything is written: a refused run leaves
  // every file as it was, the trace's too.
  std::string error;
  sim::TraceWindow window;
  if (!window_text.empty() && (trace_path.empty() || !parse_window(window_text, &window)))
    return refuse("--trace-window " + window_text + ": " +
                  (trace_path.empty() ? "goes with --trace" : "wants FROM:TO, seconds of virtual time, FROM below TO"));
  const std::pair<const char*, const std::string&> output_files[] = {
      {"--report", report_path}, {"--trace", trace_path}, {"--picture", picture_path}};
  for (const auto& [option, path] : output_files)
    if (!path.empty() && !check_output_file(option, path, &error)) return refuse(error);
  if (!dump_dir.empty() && !check_output_dir("--dump-flash", dump_dir, &error)) return refuse(error);
  if (!state_dir.empty() && !check_output_dir("--state", state_dir, &error)) return refuse(error);

  std::unique_ptr<sim::Machine> machine;
  std::string keys;
  try {
    machine = machine_path.empty() ? sim::default_machine(&keys) : sim::load_machine_file(machine_path, &keys);
  } catch (const sim::MachineError& e) {
    return refuse((machine_path.empty() ? "" : machine_path + ": ") + e.what());
  }
  if (have_keys) {
    try {
      keys = sim::decode_keys(keys_text);
    } catch (const sim::MachineError& e) {
      return refuse(std::string("--") + e.what());  // "--keys: unknown escape ..."
    }
  }
  machine->set_keys(keys);
  for (const std::string& line : machine->not_captured)
    say(machine_path + ": not captured: " + line);

  std::vector<Output> outputs;
  for (const auto& [option, path] : output_files)
    if (!path.empty()) outputs.push_back({option, path, path});
  for (const auto& f : machine->flashes()) {
    if (!dump_dir.empty()) outputs.push_back({"--dump-flash", dump_dir, sim::flash_file(dump_dir, f)});
    if (!state_dir.empty()) {
      outputs.push_back({"--state", state_dir, sim::flash_file(state_dir, f)});
      outputs.push_back({"--state", state_dir, sim::flash_file(state_dir, f) + ".new"});
    }
  }
  if (!check_own_files(*machine, machine_path, outputs, &error)) return refuse(error);
  if (!state_dir.empty() && !load_state(*machine, state_dir, &error)) return refuse(error);
  if (!dump_dir.empty() && !make_output_dir("--dump-flash", dump_dir, &error)) return refuse(error);
  if (!state_dir.empty() && !make_output_dir("--state", state_dir, &error)) return refuse(error);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, std::fclose);
  if (!trace_path.empty()) {
    trace_file.reset(std::fopen(trace_path.c_str(), "wb"));
    if (!trace_file) return refuse("cannot write trace " + trace_path);
  }

  int status;
  int signal_seen;
  std::vector<std::string> errors;
  {
    const SignalScope signals;
    // the analyzer and the picture's records are on the parts before the program starts
    std::unique_ptr<sim::VcdTrace> trace;
    if (trace_file) trace = std::make_unique<sim::VcdTrace>(trace_file.get(), window, machine->clock);
    if (trace || !picture_path.empty())
      for (const auto& f : machine->flashes())
        f.view->watch(trace.get(), sim::trace_scope(sim::flash_name(f), f.view->part_name()),
                      !picture_path.empty());

    status = run_program(entry, *machine, args);

    if (trace && (!trace->finish(machine->clock.now_ns) || std::fclose(trace_file.release()) != 0))
      errors.push_back("cannot write trace " + trace_path);
    if (!picture_path.empty()) {
      std::ofstream out(picture_path, std::ios::trunc);
      out << sim::run_picture_svg(*machine);
      out.flush();
      if (!out) errors.push_back("cannot write picture " + picture_path);
    }

    if (!report_path.empty()) {
      std::ofstream out(report_path, std::ios::trunc);
      out << sim::report_json(*machine, status);
      out.flush();
      if (!out) errors.push_back("cannot write report " + report_path);
    }
    if (!dump_dir.empty() && !sim::dump_flash(*machine, dump_dir, &error)) errors.push_back(error);
    if (!state_dir.empty() && !save_state(*machine, state_dir, &error)) errors.push_back(error);
    for (const std::string& e : errors)
      say(e + " (the program ended with status " + std::to_string(status) + ")");
    // on a terminal that shows both, the line starts a line of its own
    if (isatty(STDERR_FILENO) && isatty(STDOUT_FILENO) && machine->console_ends_mid_line()) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s\n", sim::summary_line(*machine).c_str());
    std::fflush(stderr);
    signal_seen = stop_requested();
  }
  if (signal_seen != 0) {
    // ended as the signal's default action ends a program
    std::signal(signal_seen, SIG_DFL);
    std::raise(signal_seen);
    return 128 + signal_seen;
  }
  return errors.empty() ? status : kStatusSimulatorError;
}

}  // namespace tarnex::simhost
