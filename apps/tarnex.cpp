// tarnex on Linux, for real cards: the system bound to the Linux backend.
#include "front/tarnex.h"
#include "platform/linux/linux_host.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  tarnex::linuxhost::startup();
  tarnex::platform_exit(tarnex::main(argc, argv));
}
