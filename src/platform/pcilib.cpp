/*
 * Wraps the PCI BIOS calls so that callers get the value instead of a status: a failed read
 * becomes all ones and a failed write goes unnoticed. Word and dword indexes are first rounded
 * down to their natural boundary, so a dword read at 3Fh returns the one at 3Ch. The busy-wait
 * polls the refresh toggle through port_in8 and moves on only when the bit changes.
 */
#include "platform/pcilib.h"

#include "platform/platform.h"

namespace tarnex {

namespace {
constexpr WORD kRefreshPort = 0x61;
constexpr BYTE kRefreshToggle = 0x10;  // bit 4: memory refresh request
}  // namespace

BYTE PCI_rb(BYTE bus_number, BYTE device_number, BYTE index) {
  BYTE value = 0;
  if (pcibios_read_byte(bus_number, device_number, index, &value) != kPciSuccessful) return 0xFF;
  return value;
}

WORD PCI_rw(BYTE bus_number, BYTE device_number, BYTE index) {
  WORD value = 0;
  if (pcibios_read_word(bus_number, device_number, index & 0xFE, &value) != kPciSuccessful)
    return 0xFFFF;
  return value;
}

DWORD PCI_rd(BYTE bus_number, BYTE device_number, BYTE index) {
  DWORD value = 0;
  if (pcibios_read_dword(bus_number, device_number, index & 0xFC, &value) != kPciSuccessful)
    return 0xFFFFFFFFu;
  return value;
}

void PCI_wb(BYTE bus_number, BYTE device_number, BYTE index, BYTE byte_write) {
  pcibios_write_byte(bus_number, device_number, index, byte_write);
}

void PCI_ww(BYTE bus_number, BYTE device_number, BYTE index, WORD word_write) {
  pcibios_write_word(bus_number, device_number, index & 0xFE, word_write);
}

void PCI_wd(BYTE bus_number, BYTE device_number, BYTE index, DWORD dword_write) {
  pcibios_write_dword(bus_number, device_number, index & 0xFC, dword_write);
}

void wait15microsec(int count) {
  // Uses up the phase already under way so that counting starts on a change; this happens even for
  // a count of zero.
  BYTE last = port_in8(kRefreshPort) & kRefreshToggle;
  while ((port_in8(kRefreshPort) & kRefreshToggle) == last) {
  }
  while (count > 0) {  // a negative count never waits for ever
    last = port_in8(kRefreshPort) & kRefreshToggle;
    while ((port_in8(kRefreshPort) & kRefreshToggle) == last) {
    }
    --count;
  }
}

}  // namespace tarnex
