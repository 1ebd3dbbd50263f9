// tarnex-capture: writes a machine file for the simulated PC that describes
// this machine's display adapters, so a flash can be rehearsed on a copy.
#include "capture/capture_run.h"

int main(int argc, char** argv) { return tarnex::capture::capture_main(argc, argv); }
