#pragma once
// PCI configuration access through the PCI BIOS, and the fine busy-wait on
// the refresh toggle of port 61h.
#include "platform/types.h"

namespace tarnex {

BYTE PCI_rb(BYTE bus_number, BYTE device_number, BYTE index);
WORD PCI_rw(BYTE bus_number, BYTE device_number, BYTE index);
DWORD PCI_rd(BYTE bus_number, BYTE device_number, BYTE index);
void PCI_wb(BYTE bus_number, BYTE device_number, BYTE index, BYTE byte_write);
void PCI_ww(BYTE bus_number, BYTE device_number, BYTE index, WORD word_write);
void PCI_wd(BYTE bus_number, BYTE device_number, BYTE index, DWORD dword_write);

// Waits count periods of the 15.085 us refresh toggle, after lining up with
// the next toggle.
void wait15microsec(int count);

}  // namespace tarnex
