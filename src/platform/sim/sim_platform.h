#pragma once
// The platform interface bound to a simulated PC.
#include <string>
#include <vector>

#include "sim/machine.h"

namespace tarnex::simhost {

// The machine the platform calls reach; null: none (every call is a fault).
void bind(sim::Machine* machine);
sim::Machine* bound();

// The program the simulated PC runs: a main() that ends through platform_exit
// or by returning its status. The backend knows nothing of it but this.
using Entry = int (*)(int argc, char** argv);

// Runs the program on the machine with these arguments (without the program
// name) and returns its exit status. Open mappings are released afterwards.
int run_program(Entry entry, sim::Machine& machine, const std::vector<std::string>& args);

// A signal ends the run: the program stops at its next call on the machine
// (status 128 + signal). Async-signal-safe; 0 clears it.
void request_stop(int signal);
int stop_requested();

// The tarnex-sim command line, running entry; --version shows version.
int runner_main(Entry entry, int argc, char** argv, const char* version = "");

}  // namespace tarnex::simhost
