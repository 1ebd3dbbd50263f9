// The ATI commands the VM cases call directly (QEMU's cards stop tarnex's own
// command line at the family line), as one program built twice: on the Linux
// backend for the card in the VM, on the simulated PC for its captured copy.
//   tarnex-atirun save ADAPTER FILE | checksum | info | listing | program ADAPTER FILE
//   | interrupt-group (SIGINT to its own process group)
// Runs in the current directory, with its tarnex.cfg. On the card also
//   tarnex-atirun capture-signal SIGNAL [tarnex-capture arguments]
// tarnex-capture itself, the signal raised as its first card work begins, and
//   tarnex-atirun capture-as UID [tarnex-capture arguments]
// tarnex-capture run by that user.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "front/tarnex.h"
#include "platform/platform.h"
#include "settings/options.h"
#include "settings/tarnex_config.h"
#include <signal.h>

#ifdef TARNEX_ATIRUN_SIM
#include "platform/sim/sim_platform.h"
#else
#include <unistd.h>

#include "capture/capture_run.h"
#include "capture/rehearse_linux.h"
#include "platform/linux/linux_host.h"
#endif

namespace {

using namespace tarnex;

int usage() {
  std::fprintf(stderr, "usage: tarnex-atirun save ADAPTER FILE | checksum | info | listing | program ADAPTER FILE\n");
  return 2;
}

int atirun(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // fresh run state and the definitions, as the program's entry sets them up
  reset_run_state();
  asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
  rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
  if (std::FILE* f = std::fopen("tarnex.cfg", "r")) {
    readconfig(f);
    std::fclose(f);
  }
  rFlag = command == "program" ? 0 : 1;
  if (command == "save" && argc == 4) return ComLnSave(argv[2], argv[3], nullptr);
  if (command == "checksum" && argc == 2) {
    ComKVChecksum();
    return 0;
  }
  if (command == "info" && argc == 2) {
    ComKVInfo();
    return 0;
  }
  if (command == "listing" && argc == 2) return ComLnInfo();
  if (command == "program" && argc == 4) return ComLnProgram(argv[2], argv[3], nullptr, 0);
  // Ctrl-C as a terminal sends it, to the whole process group: rehearsed, it
  // reaches the rehearsal while the copy runs.
  if (command == "interrupt-group" && argc == 2) return kill(0, SIGINT) == 0 ? 0 : 2;
  return usage();
}

#ifndef TARNEX_ATIRUN_SIM
int g_signal = 0;
void raise_at_card_work(linuxhost::GuardEvent event, unsigned) {
  if (event == linuxhost::GuardEvent::kCardWorkBegins) raise(g_signal);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef TARNEX_ATIRUN_SIM
  return simhost::runner_main(atirun, argc, argv, kRevision);
#else
  if (argc >= 3 && std::strcmp(argv[1], "capture-signal") == 0) {
    g_signal = std::strcmp(argv[2], "TERM") == 0 ? SIGTERM : std::strcmp(argv[2], "HUP") == 0 ? SIGHUP : SIGINT;
    linuxhost::guard_hook = raise_at_card_work;
    argv[2] = argv[0];
    return capture::capture_main(argc - 2, argv + 2);
  }
  if (argc >= 3 && std::strcmp(argv[1], "capture-as") == 0) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setgid(uid) != 0 || setuid(uid) != 0) {
      std::perror("tarnex-atirun: setuid");
      return 2;
    }
    argv[2] = argv[0];
    return capture::capture_main(argc - 2, argv + 2);
  }
  // --rehearse: as tarnex's, with this program's simulated twin.
  capture::rehearse_main("tarnex-atirun-sim", atirun, argc, argv,
                         [](const std::vector<std::string>& args, bool) { return args.size() > 1 && args[1] == "program"; });
#endif
}
