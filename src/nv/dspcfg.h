#pragma once
// NVIDIA boards: the result type of the NVIDIA side and the places in the
// GPU's register window (BAR0) that the ROM work uses.
#include "platform/types.h"

namespace tarnex {

// Success is 0.
enum TX_NVBOOL { NVBOOL_True = 0, NVBOOL_False = 1 };

// The register window as mapped: 32 MB from BAR0.
constexpr DWORD kNvWindowSize = 0x2000000;

// Byte offsets of 32-bit registers in the window.
constexpr DWORD kNvRegPmcEnable = 0x200;     // engine enables; also read as a bus delay
constexpr DWORD kNvPmcEnableRom = 0x100000;  // bit 20: switched on before ROM work
constexpr DWORD kNvRegRomControl = 0x1204;   // serial ROM lines
constexpr DWORD kNvRomControlBypass = 0x01;  // bit 0: the program drives the lines
constexpr DWORD kNvRegPromPins = 0x1850;     // 0 opens the PROM pins, 1 closes them
constexpr DWORD kNvRegHostClock = 0xC040;
constexpr DWORD kNvRegStrap = 0x101000;
constexpr DWORD kNvStrapSerialRom = 0x60000000;  // bits 29-30: the ROM is serial

// The PROM window: PROM offset n is window byte kNvPromWindow + n.
constexpr DWORD kNvPromWindow = 0x300000;

}  // namespace tarnex
