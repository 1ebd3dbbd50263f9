// The adapter listing: one row per ATI adapter with its flash part, lock
// state and ROM size.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "ati/serial_flash_drivers.h"
#include "image/image.h"
#include "platform/pcilib.h"

namespace tarnex {

namespace {

constexpr WORD kNoFlashRegister = 0xFFFF;

constexpr DWORD kLockLength = 0x10000;
constexpr DWORD kLockLengthHdcp = 0xFC00;


constexpr int kNoActive = 9;
constexpr std::size_t kRowSize = 160;
constexpr std::size_t kCommentSize = 128;

// no, yes, and a lock state the listing could not learn (kLockUnknown)
const char* const kWord[3] = {" no", "yes", "  -"};

void append(char* row, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(char* row, const char* fmt, ...) {
  const std::size_t used = std::strlen(row);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(row + used, kRowSize - used, fmt, ap);
  va_end(ap);
}

void parallel_branch(BYTE bn, BYTE dn, ASICINFO* info, unsigned code, char* row, char* comment) {
  Window reg = nullptr;
  Window rom = nullptr;
  if (info == nullptr || SetupAccess(bn, dn, info, &reg, &rom, kSessionFlashTest) != nullptr) {
    append(row, "  no    -         -         -     -    -\n");
    return;
  }
  append(row, info->flreg != kNoFlashRegister ? " yes  " : "  -   ");
  read_chip_identity(bn, dn);
  const DWORD length = hdcp_chip() ? kLockLengthHdcp : kLockLength;
  int remap = 0;
  int lock = 0;
  const bool inverted = InvertedRomCheck(code) != 0;
  if (inverted) std::snprintf(comment, kCommentSize, "%s", kMsgInverted);
  const WORD id = identify_parallel(reg, rom, info, inverted, &remap);
  if (RomSize(id) != 0) lock = RomChecklock(rom, length);
  RomWriteDisable(reg, info);
  if (const char* name = RomType(id))
    append(row, "%04X %-15s %s  %s  %#x\n", id, name, kWord[remap], kWord[lock], RomSize(id));
  else
    append(row, "%04X unknown          -     -    -\n", id);
  close_session();
}

// False when the part stays busy: the listing ends there.
bool serial_branch(BYTE bn, BYTE dn, WORD idx, ASICINFO* info, unsigned code, char* row) {
  unsigned type = code;
  Window reg = nullptr;
  Window rom = nullptr;
  if (info != nullptr && SetupAccess(bn, dn, info, &reg, &rom, kSessionFlashTest) == nullptr) {
    const bool idle = identify_serial_part(reg, rom, true, &type);
    close_session();
    if (!idle) return false;
  }
  const int lock = SFRomCheckLock(bn, dn, idx, rom);
  append(row, "  -    -   %-14s   -   %s  %#x\n", SRomType[type], kWord[lock], Get_RomSFSize(static_cast<WORD>(type)));
  return true;
}

}  // namespace

int ComLnInfo() {
  FindAdapter();
  if (na == 0) {
    std::printf("ATI video adapter not found.\n");
    return 1;
  }
  std::printf("adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize");
  std::printf("\n======= == == ==== =============== ===== ==== ============== ===== ==== =======\n");
  std::fflush(stdout);

  char comment[kCommentSize] = "";
  int active = kNoActive;  // no adapter is the boot device
  for (int i = 0; i < na; ++i) {
    const BYTE bn = bus[i];
    const BYTE dn = dev[i];
    const WORD idx = asictype[i];
    const unsigned code = rom_type_code(bn, dn, nullptr);
    dprintf("\n%d %d bn:%x dn:%x asictype:0x%X romid:%d\n", i, na, bn, dn, idx, code);
    char mark = ' ';
    if (find_active_device(bn, dn) == 1) {
      mark = '*';
      active = i;
    }
    // An adapter without a definition of its kind gets no session: its row says so.
    ASICINFO* info = adapter_record(i);
    char row[kRowSize];
    std::snprintf(row, sizeof row, "   %d%c   %02X %02X %04X %-15s ", i, mark, bn, dn, PCI_rw(bn, dn, kCfgDevice),
                  info ? info->desc : "");
    if (romid_is_parallel(code)) {
      parallel_branch(bn, dn, info, code, row, comment);
    } else if (!serial_branch(bn, dn, idx, info, code, row)) {
      return 1;
    }
    std::printf("%s", row);
  }
  for (const HeldAdapter& h : held_adapters)
    std::printf("0000:%02x:%02x.%x is in use by the kernel driver %s and not listed\n", h.bus, h.dev >> 3,
                h.dev & 7, h.driver.c_str());
  std::printf("%s", comment);
  std::printf("\nNote: * - Active/boot-up device.\n");
  dprintf("active = %d\n", active);
  return active;
}

}  // namespace tarnex
