#pragma once
// ATI adapters: discovery, the register and ROM access session, and the
// commands that work on them.
#include "front/tarnex.h"
#include "platform/platform.h"
#include "platform/types.h"

namespace tarnex {

// ---- Adapter table -----------------------------------------------------------
constexpr int kMaxAdapters = 32;
extern WORD na;
extern BYTE bus[kMaxAdapters];
extern BYTE dev[kMaxAdapters];
extern WORD asictype[kMaxAdapters];

// ROM kind: 1 parallel, 0 serial flash (latest CheckParSer).
extern int rtype;
extern BYTE rx13or16;

// ROM type codes 0..15 and their names.
extern const char* const SRomType[16];
bool romid_is_parallel(unsigned romid);

// Chip identity.
extern WORD device_id;
extern WORD chip_type;
extern WORD chip_version;
extern WORD chip_minor;
extern WORD chip_privateid;
extern WORD chip_foundary;

void FindAdapter();
int CheckParSer(BYTE bn, BYTE dn);
BYTE find_active_device(BYTE bn, BYTE dn);
void read_hwchipid(BYTE bn, BYTE dn);
// The adapter's ASIC record, or null with a message when it has none of its kind.
ASICINFO* adapter_record(int adapter);

// ---- Access session ------------------------------------------------------------
constexpr DWORD kSessionClose = 0;
constexpr DWORD kSessionFlashTest = 1;
constexpr DWORD kSessionNoTest = 2;
constexpr DWORD kWindowSize = 0x20000;

// Register window offsets.
constexpr DWORD kRegRomCntl = 0x30;      // bit 7: ROM write enable
constexpr DWORD kRomWriteEnableBit = 0x80;
constexpr DWORD kRegRomType = 0xE4;      // bits 20-23: ROM type, bits 4-7: secondary type
constexpr DWORD kRegVippadMask = 0x198;
constexpr DWORD kRegVippadA = 0x19C;
constexpr DWORD kRegVippadEn = 0x1A0;
constexpr DWORD kRegSepromCntl1 = 0x1C0;
constexpr DWORD kRegSepromCntl2 = 0x1C4;

// Registers are 32-bit words at a byte offset with its two low bits cleared.
inline DWORD reg_read(Window reg, DWORD offset) { return mmio_read32(reg, offset & ~3u); }
inline void reg_write(Window reg, DWORD offset, DWORD value) { mmio_write32(reg, offset & ~3u, value); }
// One step of a register sequence: AND mask 0 writes the OR value as it is.
void reg_apply(Window reg, DWORD offset, DWORD andmask, DWORD orvalue);

const char* SetupAccess(BYTE bn, BYTE dn, ASICINFO* info, Window* reg, Window* rom, DWORD flag);
Window RomMap(DWORD addr);
int RomUnmap(Window rom);
void RomWriteEnable(Window reg, ASICINFO* info);
void RomWriteDisable(Window reg, ASICINFO* info);
DWORD Get_RomSFSize(WORD romid);
void session_reset();
// The windows of the open session; false when none is open.
bool session_windows(BYTE* bn, BYTE* dn, Window* reg, Window* rom);

// ---- Commands ------------------------------------------------------------------
int ComLnSave(const char* num, const char* fn, const char* kb);
int ComLnProgram(const char* num, const char* fn, const char* rb, int mac);

// Serial flash programming and lock check, and the adapter listing.
// ComSFProgram: 0 programmed and verified, 1 failed, 2 the ROM already held
// the image, 3 no serial flash detected. SFRomCheckLock: 1 locked, 0 not
// locked or not checked (rom only receives the window of its own session).
// ComLnInfo: the number of the active adapter, 9 when none is.
int ComSFProgram(int anum, char* fn, int mac);
int SFRomCheckLock(BYTE bn, BYTE dn, WORD idx, Window rom);
int ComLnInfo();

// Run state back to a fresh start (adapter table, session, flags).
void aticmd_reset();

}  // namespace tarnex
