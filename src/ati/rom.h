#pragma once
// The parallel flash behind an ATI adapter's ROM window: identification,
// programming, comparison and the lock test. Boards that wire the part's
// lines in another order are driven through translation tables.
#include <vector>

#include "platform/platform.h"
#include "platform/types.h"
#include "settings/tarnex_config.h"

namespace tarnex {

extern WORD LoAddr[256];
extern WORD HiAddr[256];
extern BYTE WrData[256];
extern BYTE RdData[256];

// Program result: bytes written in bits 0-23, error code in bits 24-31.
constexpr DWORD kRomOk = 0x00;
constexpr DWORD kRomRetriesUsed = 0x01;
constexpr DWORD kRomEraseTimeout = 0x11;
constexpr DWORD kRomByteTimeout = 0x12;
inline DWORD rom_result_code(DWORD result) { return result >> 24; }
inline DWORD rom_result_count(DWORD result) { return result & 0x00FFFFFFu; }

void RomRemap(int remap);
WORD RomID(Window rom);
WORD RomID_invert(Window rom);
const char* RomType(WORD id);
DWORD RomSize(WORD id);
DWORD RomCompare(Window rom, const BYTE* data, DWORD len);
DWORD RomProgram(Window rom, const BYTE* data, DWORD len, WORD id, int mac, DWORD start);
int RomChecklock(Window rom, DWORD len);
// Waits, bounded, until a write cycle of the part has ended (DQ6 stops toggling).
void RomSettle(Window rom);
// The first len bytes of the window.
std::vector<BYTE> RomSnapshot(Window rom, DWORD len);
// Puts back whole 128-byte pages of the part (through the current wiring
// tables) that no longer hold what the snapshot holds, with plain writes: only
// a part that takes plain writes (a page-write EEPROM without data protection)
// can have been changed by them. Says so, naming the cause, when the ROM still
// differs.
void RomRestore(Window rom, const std::vector<BYTE>& saved, const char* cause);
// Switches ROM writes on (the definition's sequence) and identifies the part
// behind the window of the open session: straight wiring first, then the
// remapped one when no definition knows the first ID. A probe with the wrong
// wiring is plain writes to the part, which a page-write EEPROM without data
// protection takes: what it held goes back, through the wiring found (the
// straight one when neither answered). inverted: the board's inverting
// drivers need RomID_invert. *remap, if given: 1 when the remapped wiring was
// tried.
WORD identify_parallel(Window reg, Window rom, ASICINFO* info, bool inverted, int* remap);
// Byte-programs window offsets start .. start + len - 1 from data[0 ..] without an
// erase (bytes that already hold their value are skipped); result as RomProgram,
// the count being the offset reached.
DWORD RomProgramBytes(Window rom, const BYTE* data, DWORD start, DWORD len);

}  // namespace tarnex
