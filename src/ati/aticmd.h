#pragma once
// ATI adapters: discovery, the register and ROM access session, and the
// commands that work on them.
#include <cstdio>
#include <string>
#include <vector>

#include "ati/romtype.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "settings/options.h"
#include "settings/tarnex_config.h"

namespace tarnex {

// ---- Configuration space and chips ---------------------------------------------
constexpr BYTE kCfgVendor = 0x00;
constexpr BYTE kCfgDevice = 0x02;
constexpr BYTE kCfgCommand = 0x04;
constexpr BYTE kCfgRevision = 0x08;
constexpr BYTE kCfgSubClass = 0x0A;
constexpr BYTE kCfgBaseClass = 0x0B;
constexpr BYTE kCfgBar0 = 0x10;     // frame-buffer aperture
constexpr BYTE kCfgIoBase = 0x14;   // I/O aperture
constexpr BYTE kCfgRegBase = 0x18;  // register aperture
constexpr BYTE kCfgRomBase = 0x30;  // expansion ROM
constexpr WORD kCommandIo = 0x0001;
constexpr WORD kCommandMemory = 0x0002;

// These two keep HDCP data in the top 1 KB of the ROM.
constexpr WORD kChipHdcpA = 0x5157;
constexpr WORD kChipHdcpB = 0x4C57;
constexpr DWORD kHdcp64 = 0xFC00;    // a 64 KB ROM without its top 1 KB
constexpr DWORD kHdcp128 = 0x1FC00;  // a 128 KB one
// TVO/DVO boards of this chip wire the parallel ROM through inverters.
constexpr WORD kChipR200 = 0x514C;

// ---- Adapter table -----------------------------------------------------------
constexpr int kMaxAdapters = 32;
extern WORD na;
extern BYTE bus[kMaxAdapters];
extern BYTE dev[kMaxAdapters];
extern WORD asictype[kMaxAdapters];

// Adapters a kernel driver holds, passed over by the latest FindAdapter (the
// table then lists the free ones only). When every adapter is held none is
// passed over, and the first access to one meets the driver.
struct HeldAdapter {
  BYTE bus;
  BYTE dev;
  std::string driver;
};
extern std::vector<HeldAdapter> held_adapters;

// ROM kind: 1 parallel, 0 serial flash (latest CheckParSer).
extern int rtype;
extern BYTE rx13or16;

// A code served as a parallel ROM ("No ROM" or "Parallel").
bool romid_is_parallel(unsigned romid);

// Chip identity.
extern WORD device_id;
extern WORD chip_type;
extern WORD chip_version;
extern WORD chip_minor;
extern WORD chip_privateid;
extern WORD chip_foundary;

void FindAdapter();
// The ROM type code by a short look at the register window: bits 20-23 of
// E4h, or bits 4-7 when those read 0 (then *secondary is set, if given).
unsigned rom_type_code(BYTE bn, BYTE dn, bool* secondary);
// Bits 20-23 of E4h through the register window of the open session.
unsigned rom_type_register(Window reg);
// chip_type is one of the two HDCP chips.
bool hdcp_chip();
// A PCI device ID of one of them.
bool hdcp_device(WORD device);
int CheckParSer(BYTE bn, BYTE dn);
BYTE find_active_device(BYTE bn, BYTE dn);
void read_hwchipid(BYTE bn, BYTE dn);
// read_hwchipid and its debug line.
void read_chip_identity(BYTE bn, BYTE dn);
// The boot-card guard of the program flows: the active adapter among several
// is refused unless forced, with its two lines. Leaves device_id.
bool refuse_boot_card(BYTE bn, BYTE dn);
constexpr const char* kMsgFileOpenError = "\"%s\" File open error.\n";
// The adapter's ASIC record, or null with a message when it has none of its kind.
ASICINFO* adapter_record(int adapter);
constexpr const char* kMsgAdapterNotFound = "Adapter %d not found.\n";
// Adapter n is in the table, else "Adapter %d not found.\n".
bool adapter_listed(int n);

// ---- Access session ------------------------------------------------------------
constexpr DWORD kSessionClose = 0;
constexpr DWORD kSessionFlashTest = 1;
constexpr DWORD kSessionNoTest = 2;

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
// SetupAccess with the failure text printed as "%s.\n"; false then.
bool open_session(BYTE bn, BYTE dn, ASICINFO* info, DWORD flag, Window* reg, Window* rom);
// Picks adapter n of the table and opens its session, saying why when it
// cannot: not listed, no definition of its kind, or the session's failure.
enum AdapterOpen { kAdapterOpened, kAdapterNotListed, kAdapterNoRecord, kAdapterNotOpened };
AdapterOpen open_adapter(int n, DWORD flag, Window* reg, Window* rom);
void close_session();
Window RomMap(DWORD addr);
int RomUnmap(Window rom);
void RomWriteEnable(Window reg, ASICINFO* info);
void RomWriteDisable(Window reg, ASICINFO* info);
DWORD Get_RomSFSize(WORD romid);
void session_reset();
// The windows of the open session; false when none is open.
bool session_windows(BYTE* bn, BYTE* dn, Window* reg, Window* rom);

// ---- BIOS image rules on ATI adapters (image_ati.cpp) -------------------------
// The installed card is adapter 0; its ROM is read through a session with
// flag 2.
constexpr const char* kMsgInverted = "R200 Parallel ROM: TVO/DVO inverted.\n";
constexpr const char* kMsgUseInverted = "Use '-pi' option to write inverted BIOS image.\n";

// Reads the header of the file (positioned at its start), selects the image
// that belongs to the card and gives its offset, length and verdict. Ends
// the program with status 1 when the buffer cannot be had or the file is
// neither a plain image nor a vendor file (and when CheckCardNo does).
void GetFileInfo(DWORD* ptr, int* size, BYTE* card_no, std::FILE* fp);
// Card matching of one file image against the ROM of adapter 0; stores and
// returns the verdict, 0 belongs, 1 does not. Prints nothing, but ends the
// program with status 1 when adapter 0 cannot be opened. A parallel ROM's
// session stays open for the caller's later work; a serial one is closed.
int CheckCardNo(const BYTE* buf, DWORD available, BYTE* CardNo);
// Model name, BIOS version and sign-on or part-number text of adapter 0.
void ComKVInfo();
// "\nROM Check Sum (fill unused with ffh) = %04X\n" of adapter 0's ROM.
void ComKVChecksum();
// The image checks' device-ID mask: the first definition's.
WORD device_id_mask();
// 1 for an R200 (chip 514Ch, private ID 0) with a "Parallel" ROM type code:
// its ROM is wired through inverting drivers.
int InvertedRomCheck(unsigned romid);
// The image byte checks (RomFileCheck) on the ROM window of the open session.
DWORD RomFileCheckWindow(Window rom);
// Copies the first n bytes of a ROM window (at most the window) into buf.
DWORD copy_rom_window(Window rom, BYTE* buf, DWORD n);
// --backup: the part's size bytes as the window shows them, written to the
// backup file before a program touches the part. True when no backup was
// asked for or it is written whole; else false with *failure the line to
// print (a window that shows less than size bytes among them), and the part
// must not be touched.
bool backup_part(Window rom, DWORD size, const char* image_file, std::string* failure);
// A file that holds fewer bytes of its image than are written from it (a
// download cut short) would be written padded with FFh and verify as
// programmed. got: the bytes read of the image; needed: the bytes the flow
// takes from it. The refusal's line, naming the image's length, or "" when
// the file holds enough.
std::string image_cut_short(const char* fn, DWORD got, DWORD image_length, DWORD needed);

// ---- Commands ------------------------------------------------------------------
// What the parallel and the serial program flows both say.
constexpr const char* kMsgHdcpTooLarge = "File too large, can't write to HDCP area!\n";
constexpr const char* kMsgFileTooLarge = "File too large.\n";
constexpr const char* kMsgAlreadyProgrammed = "Rom already programmed.\n";
constexpr const char* kMsgVerifyError = "Verify Error: %d of %d bytes verified\n";
constexpr const char* kMsgVerified = "%d of %d bytes verified.\n";

int ComLnSave(const char* num, const char* fn, const char* kb);
int ComLnProgram(const char* num, const char* fn, const char* rb, int mac);

// Serial flash programming and lock check, and the adapter listing.
// ComSFProgram: 0 programmed and verified, 1 failed, 2 the ROM already held
// the image, 3 no serial flash detected. SFRomCheckLock: 1 locked, 0 not
// locked or not checked, kLockUnknown (rom only receives the window of its
// own session).
// ComLnInfo: the number of the active adapter, 9 when none is.
int ComSFProgram(int anum, char* fn, int mac);
// Asks the part through the open session and sets *romid when its answers
// name a code, by the listing's rules or the programming's; false when the
// part stays busy for 5 s.
bool identify_serial_part(Window reg32, Window rom, bool listing, unsigned* romid);
int SFRomCheckLock(BYTE bn, BYTE dn, WORD idx, Window rom);
// SFRomCheckLock when the part's answers name no part: the test that could
// not be undone was not run.
constexpr int kLockUnknown = 2;
int ComLnInfo();

// Run state back to a fresh start (adapter table, session, flags).
void aticmd_reset();

}  // namespace tarnex
