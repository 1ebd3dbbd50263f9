// What the simulated PC lets the run do: it is the whole machine, so BARs may
// move, and no kernel driver can take a card in the middle of a run.
#include "platform/platform.h"

namespace tarnex {

bool bar_relocation_allowed() { return true; }

std::string pci_driver_holding(BYTE, BYTE) { return ""; }  // no operating system, no drivers

void flash_checkpoint() {}

// A simulated run always reaches its own close, or ends with the machine.
void mmio_restore_at_exit(Window, DWORD, DWORD, DWORD) {}

}  // namespace tarnex
