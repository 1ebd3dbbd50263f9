#pragma once
// The platform interface bound to a simulated PC.
#include <string>
#include <vector>

#include "sim/machine.h"

namespace tarnex::simhost {

// The machine the platform calls reach; null: none (every call is a fault).
void bind(sim::Machine* machine);
sim::Machine* bound();

// Runs tarnex on the machine with these arguments (without the program name)
// and returns its exit status. Open mappings are released afterwards.
int run_program(sim::Machine& machine, const std::vector<std::string>& args);

// The tarnex-sim command line.
int runner_main(int argc, char** argv);

}  // namespace tarnex::simhost
