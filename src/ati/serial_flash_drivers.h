#pragma once
// Serial (SPI) flash behind the ASIC's serial-EEPROM engine: the engine's
// commands and the per-vendor drivers. The drivers belong to the serial flash
// flows; they are declared here for those flows and for the tests.
//
// reg32 is the register window of an open session, rom its ROM window. Each
// driver returns null on success or the text of the failure.
#include "flash/flashcmd.h"
#include "platform/platform.h"
#include "platform/types.h"

namespace tarnex {

// seprom_cntl1 (1C0h) commands; bits 24-31 always hold 9.
constexpr DWORD kSepromIdle = 0x09000000;          // window reads flash, a stored byte is programmed
constexpr DWORD kSepromWriteEnable = 0x09000001;   // or the instruction placed in seprom_cntl2
constexpr DWORD kSepromWriteDisable = 0x09000002;
constexpr DWORD kSepromWriteStatus = 0x09000008;
constexpr DWORD kSepromReadStatus = 0x09000010;    // next read of byte 0 is the status or reply
constexpr DWORD kSepromPage256 = 0x09FF0200;       // next 256 stored bytes go out as one page
constexpr DWORD kSepromPage128 = 0x097F0200;       // next 128 stored bytes go out as one page
constexpr DWORD kSepromBusy = 0x1100;              // engine still shifting

// Instructions (flash/flashcmd.h) go in bits 16-23 of seprom_cntl2 (1C4h);
// the part's status register reads through the RDSR override.

// The engine's own status byte (no override).
constexpr BYTE kSfEngineWel = 0x10;
constexpr BYTE kSfEngineBusy = 0x80;

// seprom_cntl2 carrying one instruction; the saved value's low half is kept.
inline DWORD sf_instruction(DWORD saved, BYTE instruction) {
  return (saved & 0xFFFFu) | (static_cast<DWORD>(instruction) << 16);
}

void SFReadEnable(Window reg32);

const char* SFWriteDisableISSI(Window reg32, Window rom);
const char* SFWriteDisableSST(Window reg32, Window rom);
const char* SFWriteDisableATMEL(Window reg32, Window rom);
const char* SFWriteDisableST(Window reg32, Window rom);

// Whole pages are stored and compared: data must reach the next page boundary
// past len (256 bytes for ISSI, 128 for the ATMEL family).
const char* SFWriteISSI(Window reg32, Window rom, const BYTE* data, DWORD len);
const char* SFWriteSST(Window reg32, Window rom, const BYTE* data, DWORD len);
const char* SFWriteATMEL(Window reg32, Window rom, const BYTE* data, DWORD len);
const char* SFWriteST(Window reg32, Window rom, const BYTE* data, DWORD len);
const char* SFWritePMC(Window reg32, Window rom, const BYTE* data, DWORD len);

// data: a copy of the ROM's first len bytes. Null when the part kept them
// under complemented writes (locked).
const char* SFCheckLockISSI(Window reg32, Window rom, const BYTE* data, DWORD len);
const char* SFCheckLockATMEL(Window reg32, Window rom, const BYTE* data, DWORD len);

}  // namespace tarnex
