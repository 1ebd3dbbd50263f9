#pragma once
// The NVIDIA command module: operator signals (console text and speaker
// tones) for the NVIDIA side.
#include "platform/types.h"

namespace tarnex {

enum TX_USERSIGNAL { US_init = 0, US_update = 1, US_deinit = 2 };

// All tones sound at this pitch.
constexpr unsigned kNvTonePitch = 4000;

void display_title();
void display_warning();
void display_usage();
void user_signal(TX_USERSIGNAL sig);
void beep(DWORD duration_msecs);
void beep_progress(DWORD duration_msecs);
void multibeep_err(WORD numbeeps, DWORD duration_msecs, DWORD separation_msecs);

// Progress print: the formatted text on standard output; returns the number
// of characters written. A text longer than a screen line is written whole.
WORD QORLIN_PRINTF(const char* msg, ...) __attribute__((format(printf, 1, 2)));

// Puts the NVIDIA side's run state back to a fresh start.
void nv_reset();

}  // namespace tarnex

// ---- The NVIDIA command line ----------------------------------------------------
namespace tarnex {

// Runs one NVIDIA command from the process's arguments: 0 success, 1 failure
// or the usage text.
int qorlin(int count, char** arguments);

// The NVIDIA side's whole run state (commands, ROM engine, device access)
// back to a fresh start.
void qorlin_reset();

}  // namespace tarnex
