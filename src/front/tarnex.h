#pragma once
// The entry module: program entry, global options, command dispatch, the
// error-ID screen, family detection and the ASIC / flash-chip definition file.
#include <cstdio>

#include "platform/types.h"

namespace tarnex {

// ---- Global option flags and detection results -----------------------------
extern int force;
extern int uncheck;
extern int debugMode;
extern BYTE rFlag;
extern char ch;
extern int DualVGA;
extern BYTE host_clk_override_flag;
extern std::int32_t ID;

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

// ---- Definition file records -----------------------------------------------
constexpr int kMaxAsic = 64;
constexpr int kMaxRom = 256;
constexpr int kMaxInit = 16;
constexpr int kMaxEnd = 16;
constexpr int kMaxEnable = 8;
constexpr int kMaxDisable = 8;
constexpr int kLineBufSize = 128;

struct ASICINFO {
  char ref[8];
  WORD id;
  WORD idmask;
  char desc[16];
  WORD flreg;
  DWORD flmask;
  DWORD flval;
  WORD ninit;
  WORD nres;
  WORD nend;
  WORD nenable;
  WORD ndisable;
  WORD initreg[kMaxInit];
  DWORD initand[kMaxInit];
  DWORD initor[kMaxInit];
  DWORD initval[kMaxInit];
  DWORD initand2[kMaxInit];
  DWORD initor2[kMaxInit];
  WORD endreg[kMaxEnd];
  DWORD endand[kMaxEnd];
  DWORD endor[kMaxEnd];
  WORD enreg[kMaxEnable];
  DWORD enand[kMaxEnable];
  DWORD enor[kMaxEnable];
  WORD disreg[kMaxDisable];
  DWORD disand[kMaxDisable];
  DWORD disor[kMaxDisable];
  WORD romenreg;
  DWORD romenand;
  DWORD romenor;
  WORD romdisreg;
  DWORD romdisand;
  DWORD romdisor;
};

struct ROMINFO {
  WORD id;
  char desc[16];
  DWORD size;
  DWORD segsize;
};

extern ASICINFO* asicinfo;
extern WORD nasic;
extern ROMINFO* rominfo;
extern WORD nrom;
extern WORD delaycount;
extern WORD errorcount;
extern char linebuf[kLineBufSize];

// ---- Entry -------------------------------------------------------------------
// The program's entry; ends through platform_exit with the exit status.
int main(int argc, char** argv);
// Puts every module's run state back to what a fresh program start has.
void reset_run_state();
void dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printhelp();
// The error-ID screen; returns the exit status it was entered with.
int error_id_screen(int status, const char* error_id, bool error_file, bool no_wait);

// ---- Family detection --------------------------------------------------------
int CheckVGABIOS();

// ---- Definition file ---------------------------------------------------------
int readconfig(std::FILE* fp);
int nextword(std::FILE* fp);
void nextline(std::FILE* fp);

}  // namespace tarnex
