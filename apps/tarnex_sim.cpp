/*
 * Enters the simulated host's runner and returns its exit code.
 */
#include "platform/sim/sim_platform.h"

int main(int argc, char** argv) { return tarnex::simhost::runner_main(argc, argv); }
