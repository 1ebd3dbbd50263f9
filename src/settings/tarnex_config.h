#pragma once
// The ASIC and flash-chip definitions of tarnex.cfg: the records, the tables
// that hold them for the run, and the reader that fills them.
#include <cstdio>
#include <string>

#include "platform/types.h"

namespace tarnex {

// The current directory's file comes first, then the one the package installs.
constexpr const char* kConfigName = "tarnex.cfg";
constexpr const char* kConfigSystemName = "/etc/tarnex/tarnex.cfg";
extern const char* config_system_path;  // kConfigSystemName; tests point it elsewhere

// The file names the registers and values a run writes: when running as root
// it is read only when it is a regular file root owns that no one else may
// write. A device or a pipe is never read, as no one would mean it.
enum class DefinitionOpen {
  kOpened,
  kMissing,     // neither file exists
  kUnreadable,  // cannot be opened, or refused
};
// The open file, or nullptr with *why the one line to print (no newline).
std::FILE* open_definition_file(DefinitionOpen* result, std::string* why);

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

// The ROM window every part is seen through: a part must fit in it.
constexpr DWORD kWindowSize = 0x20000;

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

// ---- Reader ------------------------------------------------------------------
int readconfig(std::FILE* fp);
int nextword(std::FILE* fp);
void nextline(std::FILE* fp);

}  // namespace tarnex
