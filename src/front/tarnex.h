#pragma once
// The entry module: program entry, global options, command dispatch, the
// error-ID screen and family detection; the run's flags (settings/options.h)
// and the definition file (settings/tarnex_config.h) lie below the families.
#include <cstdint>

#include "platform/types.h"
#include "settings/options.h"
#include "settings/tarnex_config.h"

namespace tarnex {

constexpr const char* kRevision = "V1.8";

// Family codes of CheckVGABIOS.
constexpr int kFamilyATI = 0;
constexpr int kFamilyNVIDIA = 1;
constexpr int kFamilyST = 2;
constexpr int kFamilySiS = 3;
constexpr int kFamilyUnknown = 9;

// Host-clock list: 160 NVIDIA IDs, (device << 16) | 10DEh, then -1.
constexpr int kHostClkEntries = 161;
extern const std::int32_t host_clk_override[kHostClkEntries];

// ---- Entry -------------------------------------------------------------------
// The program's entry; ends through platform_exit with the exit status.
int main(int argc, char** argv);
// Puts every module's run state back to what a fresh program start has.
void reset_run_state();
void printhelp();
// The error-ID screen; returns the exit status it was entered with.
int error_id_screen(int status, const char* error_id, bool error_file, bool no_wait);

// ---- Family detection --------------------------------------------------------
int CheckVGABIOS();

}  // namespace tarnex
