// tarnex on the simulated PC: the system bound to the simulator backend.
#include "front/tarnex.h"
#include "platform/sim/sim_platform.h"

int main(int argc, char** argv) { return tarnex::simhost::runner_main(tarnex::main, argc, argv, tarnex::kRevision); }
