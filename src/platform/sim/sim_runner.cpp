// tarnex-sim: runs tarnex on a simulated PC.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "build_revision.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"
#include "sim/report.h"

namespace tarnex::simhost {

namespace {

constexpr int kStatusSimulatorError = 126;

void usage() {
  std::fprintf(stderr,
               "usage: tarnex-sim [--machine FILE] [--keys TEXT] [--report FILE] [--dump-flash DIR] [--] "
               "[tarnex arguments]\n"
               "       tarnex-sim --help | --version\n"
               "Runs tarnex on a simulated PC (the built-in machine without --machine).\n");
}

}  // namespace

int runner_main(Entry entry, int argc, char** argv, const char* version) {
  std::string machine_path, keys_text, report_path, dump_dir;
  bool have_keys = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tarnex-sim: %s needs a value\n", a.c_str());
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
      if (!value(&keys_text)) return kStatusSimulatorError;
      have_keys = true;
    } else if (a == "--report") {
      if (!value(&report_path)) return kStatusSimulatorError;
    } else if (a == "--dump-flash") {
      if (!value(&dump_dir)) return kStatusSimulatorError;
    } else if (a == "--help") {
      usage();
      return 0;
    } else if (a == "--version") {
      print_version("tarnex-sim", version);
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "tarnex-sim: unknown option %s\n", a.c_str());
      usage();
      return kStatusSimulatorError;
    } else {
      break;  // the program's own arguments begin
    }
  }
  std::vector<std::string> args(argv + i, argv + argc);

  std::unique_ptr<sim::Machine> machine;
  std::string keys;
  try {
    machine = machine_path.empty() ? sim::default_machine(&keys) : sim::load_machine_file(machine_path, &keys);
  } catch (const sim::MachineError& e) {
    std::fprintf(stderr, "tarnex-sim: %s%s%s\n", machine_path.empty() ? "" : machine_path.c_str(),
                 machine_path.empty() ? "" : ": ", e.what());
    return kStatusSimulatorError;
  }
  if (have_keys) {
    try {
      keys = sim::decode_keys(keys_text);
    } catch (const sim::MachineError& e) {
      std::fprintf(stderr, "tarnex-sim: --%s\n", e.what());  // "--keys: unknown escape ..."
      return kStatusSimulatorError;
    }
  }
  machine->set_keys(keys);
  for (const std::string& line : machine->not_captured)
    std::fprintf(stderr, "tarnex-sim: %s: not captured: %s\n", machine_path.c_str(), line.c_str());

  const int status = run_program(entry, *machine, args);

  if (!report_path.empty()) {
    std::ofstream out(report_path, std::ios::trunc);
    out << sim::report_json(*machine, status);
    if (!out) {
      std::fprintf(stderr, "tarnex-sim: cannot write report %s\n", report_path.c_str());
      return kStatusSimulatorError;
    }
  }
  if (!dump_dir.empty()) {
    std::string error;
    if (!sim::dump_flash(*machine, dump_dir, &error)) {
      std::fprintf(stderr, "tarnex-sim: %s\n", error.c_str());
      return kStatusSimulatorError;
    }
  }
  return status;
}

}  // namespace tarnex::simhost
