// tarnex on Linux, for real cards: the system bound to the Linux backend.
#include <cstring>

#include "build_revision.h"
#include "capture/rehearse_linux.h"
#include "front/tarnex.h"

int main(int argc, char** argv) {
  // Only the version asked for: answer before anything touches the machine.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    tarnex::print_version("tarnex", tarnex::kRevision);
    return 0;
  }
  // --rehearse: the line runs on a simulated copy of the cards first.
  tarnex::capture::rehearse_main("tarnex-sim", tarnex::main, argc, argv);
}
