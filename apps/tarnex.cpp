// tarnex on Linux, for real cards: the system bound to the Linux backend.
#include <cstring>

#include "build_revision.h"
#include "front/tarnex.h"
#include "platform/linux/linux_host.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Only the version asked for: answer before anything touches the machine.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    tarnex::print_version("tarnex", tarnex::kRevision);
    return 0;
  }
  tarnex::linuxhost::startup();
  tarnex::platform_exit(tarnex::main(argc, argv));
}
