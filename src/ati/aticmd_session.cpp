// The one access session: register and ROM windows of an ATI adapter, the
// definition's register sequences, and the ROM write switches.
#include "ati/aticmd.h"
#include "platform/pcilib.h"

namespace tarnex {

namespace {

// Opening a session saves the adapter's PCI settings, maps the register window and then the ROM
// window, and runs the definition's init list; closing undoes this from the statics below, so it
// needs no other argument. A nonzero cflag marks the session open and blocks a second open. The
// write switches work on whatever register window they are given and leave the session state
// alone.
constexpr BYTE kRomDecodeOn = 0x01;
constexpr DWORD kRelocatedBar0 = 0x80000000u;
constexpr DWORD kPadKeep = 0x00380000u;
constexpr DWORD kSepromKeep = 0x00FFFFFFu;
constexpr DWORD kSepromSetup = 0x08000000u;
constexpr DWORD kVippadEnRx = 0x200;
constexpr int kDebugDumpBytes = 21;
constexpr unsigned kSettleMs = 30;

// The adapter's configuration registers as the session found them.
struct SavedConfig {
  DWORD raddr = 0;      // expansion ROM base (30h)
  DWORD maddr = 0;      // BAR 0, the frame-buffer aperture (10h)
  DWORD aaddr = 0;      // BAR 2, the register aperture (18h)
  WORD command = 0;     // command register (04h)
  bool bases = false;   // the ROM base has been written since
  bool moved = false;   // BAR 0 moved for the ROM window
};

// The session: one static instance, at most one adapter open.
BYTE cbn = 0;
BYTE cdn = 0;
DWORD cflag = 0;
SavedConfig saved;
Window creg = nullptr;
Window crom = nullptr;
// Borrowed, not owned: the record must outlive the session, because closing reads back the
// register values that opening stored in it.
ASICINFO* cinfo = nullptr;

// Puts back what the session changed in configuration space: the ROM base
// once written, BAR 0 only when it was moved (a live BAR is never rewritten),
// then the command register when memory decoding was switched on.
void restore_config() {
  if (saved.bases) PCI_wd(cbn, cdn, kCfgRomBase, saved.raddr);
  if (saved.moved) PCI_wd(cbn, cdn, kCfgBar0, saved.maddr);
  if ((saved.command & kCommandMemory) == 0) PCI_ww(cbn, cdn, kCfgCommand, saved.command);
  saved.bases = saved.moved = false;
}

void debug_rom_window() {
  dprintf("maddr:%#10x raddr:%#10x crom: %#10x *crom:%x\n", PCI_rd(cbn, cdn, kCfgBar0), PCI_rd(cbn, cdn, kCfgRomBase),
          crom ? PCI_rd(cbn, cdn, kCfgRomBase) & ~0xFFu : 0u, crom ? mmio_read8(crom, 0) : 0u);
}

}  // namespace

// A zero andmask means a plain store with no read first. Otherwise the masked bits survive: 0xF3
// with andmask 0xF0 and orvalue 0x05 becomes 0xF5.
void reg_apply(Window reg, DWORD offset, DWORD andmask, DWORD orvalue) {
  if (andmask == 0) reg_write(reg, offset, orvalue);
  else reg_write(reg, offset, (reg_read(reg, offset) & andmask) | orvalue);
}

bool open_session(BYTE bn, BYTE dn, ASICINFO* info, DWORD flag, Window* reg, Window* rom) {
  const char* err = SetupAccess(bn, dn, info, reg, rom, flag);
  if (err != nullptr) std::printf("%s.\n", err);
  return err == nullptr;
}

void close_session() { SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose); }

Window RomMap(DWORD addr) { return map_physical(addr, kWindowSize); }

int RomUnmap(Window rom) { return unmap_physical(rom) ? 1 : 0; }

const char* SetupAccess(BYTE bn, BYTE dn, ASICINFO* info, Window* reg, Window* rom, DWORD flag) {
  if (flag == kSessionClose) {
    if (cflag == 0) return nullptr;
    ASICINFO* a = cinfo;
    for (int i = 0; i < a->ninit; ++i)
      if (a->initand2[i] != 0) reg_write(creg, a->initreg[i], (a->initval[i] & a->initand2[i]) | a->initor2[i]);
    for (int i = 0; i < a->nend; ++i) reg_apply(creg, a->endreg[i], a->endand[i], a->endor[i]);
    delay_ms(kSettleMs);
    RomUnmap(crom);
    RomUnmap(creg);
    crom = nullptr;
    creg = nullptr;
    restore_config();
    cflag = 0;
    cinfo = nullptr;
    return nullptr;
  }
  if (cflag != 0) return "SetupAccess() fail";

  cbn = bn;
  cdn = dn;
  saved.raddr = PCI_rd(bn, dn, kCfgRomBase);
  saved.maddr = PCI_rd(bn, dn, kCfgBar0);
  saved.aaddr = PCI_rd(bn, dn, kCfgRegBase);
  saved.command = PCI_rw(bn, dn, kCfgCommand);
  saved.bases = false;
  saved.moved = false;
  PCI_ww(bn, dn, kCfgCommand, saved.command | kCommandMemory);

  creg = RomMap(saved.aaddr & ~0xFu);
  if (creg == nullptr) {
    restore_config();
    return "Reg mapping error";
  }
  if ((flag & kSessionFlashTest) && info->flreg != 0xFFFF) {
    if ((reg_read(creg, info->flreg) & info->flmask) != info->flval) {
      RomUnmap(creg);
      creg = nullptr;
      restore_config();
      return "Flash not detected";
    }
  }
  dprintf("maddr:%#10x raddr:%#10x\n", saved.maddr, saved.raddr);

  PCI_wb(bn, dn, kCfgRomBase, kRomDecodeOn);
  saved.bases = true;
  crom = RomMap(saved.raddr & ~0xFFu);
  debug_rom_window();
  // A ROM BAR that shows no 55h AAh is moved onto the frame-buffer aperture,
  // where the machine lets BARs move; elsewhere a blank ROM reads blank.
  if (bar_relocation_allowed() && crom != nullptr && mmio_read8(crom, 0) != 0x55 && mmio_read8(crom, 1) != 0xAA) {
    RomUnmap(crom);
    saved.moved = true;
    PCI_wd(bn, dn, kCfgBar0, kRelocatedBar0);
    PCI_wd(bn, dn, kCfgRomBase, saved.maddr & ~0xFFu);
    PCI_wb(bn, dn, kCfgRomBase, kRomDecodeOn);
    crom = RomMap(saved.maddr & ~0xFFu);
    debug_rom_window();
  }
  if (crom == nullptr) {
    restore_config();
    RomUnmap(creg);
    creg = nullptr;
    return "Rom mapping error";
  }
  for (int i = 0; i < kDebugDumpBytes; ++i) dprintf("%02x ", mmio_read8(crom, static_cast<DWORD>(i)));
  dprintf("\n");

  const DWORD old_seprom = reg_read(creg, kRegSepromCntl1);
  const DWORD old_vippad_a = reg_read(creg, kRegVippadA);
  const DWORD old_vippad_mask = reg_read(creg, kRegVippadMask);
  reg_write(creg, kRegSepromCntl1, (old_seprom & kSepromKeep) | kSepromSetup);
  reg_write(creg, kRegVippadA, old_vippad_a & kPadKeep);
  reg_write(creg, kRegVippadEn, rx13or16 == 1 ? kVippadEnRx : old_vippad_a & kPadKeep);
  reg_write(creg, kRegVippadMask, old_vippad_mask & kPadKeep);

  for (int i = 0; i < info->ninit; ++i) {
    info->initval[i] = reg_read(creg, info->initreg[i]);
    if (info->initand[i] == 0) reg_write(creg, info->initreg[i], info->initor[i]);
    else reg_write(creg, info->initreg[i], (info->initval[i] & info->initand[i]) | info->initor[i]);
  }
  // The close's own register writes, for an exit that never reaches it.
  for (int i = 0; i < info->ninit; ++i)
    if (info->initand2[i] != 0)
      mmio_restore_at_exit(creg, info->initreg[i], 0, (info->initval[i] & info->initand2[i]) | info->initor2[i]);
  for (int i = 0; i < info->nend; ++i) mmio_restore_at_exit(creg, info->endreg[i], info->endand[i], info->endor[i]);
  delay_ms(kSettleMs);
  cflag = flag;
  cinfo = info;
  *reg = creg;
  *rom = crom;
  return nullptr;
}

void RomWriteEnable(Window reg, ASICINFO* info) {
  if (info->nenable == 0) {
    reg_write(reg, kRegRomCntl, reg_read(reg, kRegRomCntl) | kRomWriteEnableBit);
    return;
  }
  for (int i = 0; i < info->nenable; ++i) reg_apply(reg, info->enreg[i], info->enand[i], info->enor[i]);
}

// The fallback depends on ndisable alone, so a definition may list enable steps and still use the
// single bit here.
void RomWriteDisable(Window reg, ASICINFO* info) {
  if (info->ndisable == 0) {
    reg_write(reg, kRegRomCntl, reg_read(reg, kRegRomCntl) & ~kRomWriteEnableBit);
    return;
  }
  for (int i = 0; i < info->ndisable; ++i) reg_apply(reg, info->disreg[i], info->disand[i], info->disor[i]);
}

DWORD Get_RomSFSize(WORD romid) { return romid < kRomTypeCodes ? rom_type_row(romid).size : 0; }

bool session_windows(BYTE* bn, BYTE* dn, Window* reg, Window* rom) {
  if (cflag == 0) return false;
  *bn = cbn;
  *dn = cdn;
  *reg = creg;
  *rom = crom;
  return true;
}

void session_reset() {
  cflag = 0;
  saved = SavedConfig{};
  creg = nullptr;
  crom = nullptr;
  cinfo = nullptr;
}

}  // namespace tarnex
