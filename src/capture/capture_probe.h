#pragma once
// Asking a serial part behind an ATI ASIC's serial-EEPROM engine who it is,
// with read-only identification instructions only (no write enable, no
// status write, nothing that programs or erases). Platform accessors only,
// so the simulated PC runs it as a card would.
#include <array>
#include <vector>

#include "capture/capture.h"
#include "platform/platform.h"

namespace tarnex::capture {

// The instructions asked, in this order: 9Fh, ABh, 15h, 90h.
extern const std::array<BYTE, 4> kSerialIdInstructions;

// One answer per instruction. seprom_cntl1 and seprom_cntl2 (1C0h, 1C4h)
// hold their old values again afterwards. reg32: the register window, rom:
// the ROM window with ROM decoding on.
std::vector<SerialAnswer> ask_ati_serial_part(Window reg32, Window rom);

// The same on an NVIDIA board's serial ROM: the lines of register 1204h
// driven bit by bit through open PROM pins. Registers 200h, 1204h and 1850h
// hold their old values again afterwards. bar0: the register window, at
// least to 1850h. No answers when the PROM pins do not open.
std::vector<SerialAnswer> ask_nv_serial_part(Window bar0);

}  // namespace tarnex::capture
