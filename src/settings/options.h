#pragma once
// The run's option flags and detection results: the entry sets them, every
// family reads them. Below the families, it includes nothing of them nor of
// the entry; the debug print and its flag are the shared layer's
// (image/debug.h).
#include <cstdint>

#include "image/debug.h"
#include "platform/types.h"

namespace tarnex {

extern int force;                     // "-f": lift the refusals that suggest it
extern int uncheck;                   // skip card matching ("u", or the NVIDIA force prompt)
extern BYTE rFlag;                    // the current command only reads the ROM
extern char ch;                       // the key typed at a force prompt
extern int DualVGA;                   // a second display adapter on AGP or PCI Express
extern BYTE host_clk_override_flag;   // the NVIDIA device is on the host-clock list
extern std::int32_t ID;               // configuration dword 0 of the NVIDIA device

}  // namespace tarnex
