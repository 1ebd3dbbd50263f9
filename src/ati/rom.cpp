// Parallel flash driver for the ROM window.
#include "ati/rom.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ati/aticmd.h"
#include "flash/flashcmd.h"
#include "platform/pcilib.h"
#include "settings/tarnex_config.h"

namespace tarnex {

// Drives a JEDEC-command flash part through its memory-mapped window. RomRemap has to run first:
// it fills the four tables that carry part addresses and command bytes over to the board's wiring,
// and while they are zero a command would go to offset 0. RomID then yields the id under which the
// chip's record is found, and RomProgram uses that record to choose between sector loads and a
// chip erase followed by byte programming. Image data stays in window order and bypasses the byte
// tables; only commands and id bytes are translated. The lock test works on a snapshot and puts it
// back if its writes changed anything.
WORD LoAddr[256];
WORD HiAddr[256];
BYTE WrData[256];
BYTE RdData[256];

namespace {

// Inverted boards: every address and data line is complemented, so the part
// sees the JEDEC protocol when the complemented addresses and bytes are sent.
constexpr WORD kInvAddr1 = static_cast<WORD>(~kJedecAddr1);
constexpr WORD kInvAddr2 = static_cast<WORD>(~kJedecAddr2);
constexpr BYTE kInvUnlock1 = static_cast<BYTE>(~kJedecUnlock1);
constexpr BYTE kInvUnlock2 = static_cast<BYTE>(~kJedecUnlock2);
constexpr BYTE kInvIdEntry = static_cast<BYTE>(~kJedecIdEntry);
constexpr BYTE kInvIdExit = static_cast<BYTE>(~kJedecIdExit);
constexpr WORD kInvManufacturer = 0xFFFF;  // part address 0
constexpr WORD kInvDevice = 0xFFFE;        // part address 1

// Remapped boards: window address bit k carries part address bit kAddressLine[k],
// window data bit k carries part data bit kDataLine[k].
constexpr int kAddressLine[16] = {1, 2, 3, 4, 5, 6, 7, 12, 14, 13, 0, 8, 15, 10, 11, 9};
constexpr int kDataLine[8] = {0, 1, 2, 4, 5, 6, 7, 3};

constexpr WORD kChipSlowErase = 0xA137;  // erases without a completion check, 10 s of dots
constexpr DWORD kEraseLimit = 910;       // 10 s in clock units
constexpr DWORD kSectorLimit = 91;       // 1 s
constexpr int kBytePolls = 1000;         // about 15 ms of 15 us periods
constexpr DWORD kPageSize = 128;         // page-write EEPROMs rewrite whole pages
constexpr int kPagePolls = 2000;         // about 30 ms: longer than any page write cycle
constexpr DWORD kProbeReach = 0x10000;   // identification writes land in the low 64 KB

// The two lookups can be ORed because each address bit moves independently of the others. On a
// remapped board part address 5555h becomes window offset 2DAAh.
DWORD window_offset(DWORD part_address) {
  return LoAddr[part_address & 0xFF] | HiAddr[(part_address >> 8) & 0xFF];
}

// o(i): bits 16 and up kept, the low 16 bits translated as a part address.
DWORD sector_offset(DWORD i) { return (i & ~0xFFFFu) | window_offset(i & 0xFFFF); }

void command(Window rom, WORD part_address, BYTE value) {
  mmio_write8(rom, window_offset(part_address), WrData[value]);
}

void unlock_command(Window rom, BYTE value) {
  command(rom, kJedecAddr1, kJedecUnlock1);
  command(rom, kJedecAddr2, kJedecUnlock2);
  command(rom, kJedecAddr1, value);
}

void spend_clock(unsigned calls) {
  for (unsigned k = 0; k < calls; ++k) clock91();
}

const ROMINFO* find_rom(WORD id) {
  for (int i = 0; i < nrom; ++i)
    if (rominfo[i].id == id) return &rominfo[i];
  return nullptr;
}

// Bytes past the image length count as erased: the caller pads with FFh, and
// a remapped sector may reach past what the caller passed.
BYTE image_byte(const BYTE* data, DWORD len, DWORD offset) { return offset < len ? data[offset] : 0xFF; }

// Bytes of the sector [adr, end) where the window differs from the image.
DWORD sector_differences(Window rom, const BYTE* data, DWORD len, DWORD adr, DWORD end) {
  DWORD differ = 0;
  for (DWORD i = adr; i < end; ++i) {
    const DWORD o = sector_offset(i);
    differ += mmio_read8(rom, o) != image_byte(data, len, o);
  }
  return differ;
}

DWORD program_sectors(Window rom, const BYTE* data, DWORD len, const ROMINFO& r) {
  std::printf("THIS IS SEGMENT PROGRAM");
  std::fflush(stdout);
  DWORD budget = errorcount;
  DWORD total = 0;
  // Whatever the definition says, no sector reaches past the window (nor
  // wraps around it), and none starts past the image.
  const std::uint64_t part_end = std::min<std::uint64_t>(r.size, kWindowSize);
  for (std::uint64_t start = 0; start < part_end; start += r.segsize) {
    const DWORD adr = static_cast<DWORD>(start);
    const DWORD end = static_cast<DWORD>(std::min<std::uint64_t>(start + r.segsize, kWindowSize));
    if (sector_offset(adr) >= len) continue;
    // A sector that already holds the image is not sent: its read-back would
    // pass during the load phase, before the write cycle starts, and the next
    // sector would arrive inside that cycle, which ignores writes. A sector
    // that is sent differs until its cycle ends (DQ7 of the last byte loaded
    // reads complemented while busy), so its verify waits for the part.
    while (sector_differences(rom, data, len, adr, end) != 0) {
      flash_checkpoint();
      unlock_command(rom, kJedecProgram);
      spend_clock(delaycount);
      for (DWORD i = adr; i < end; ++i) {
        const DWORD o = sector_offset(i);
        mmio_write8(rom, o, image_byte(data, len, o));
        spend_clock(delaycount);
      }
      const DWORD note = clock91();
      bool verified = false;
      while (!verified) {
        if (clock91() - note > kSectorLimit) {
          if (--budget == 0) return total | (kRomRetriesUsed << 24);
          break;
        }
        verified = sector_differences(rom, data, len, adr, end) == 0;
        delay_ms(1);
      }
      if (verified) break;
    }
    total += end - adr;
  }
  return total;
}

DWORD program_bytes(Window rom, const BYTE* data, DWORD len, WORD id) {
  flash_checkpoint();  // the chip erase
  if (id == kChipSlowErase) wait15microsec(3 * 66666);
  unlock_command(rom, kJedecEraseSetup);
  if (id != kChipSlowErase) delay_ms(50);
  unlock_command(rom, kJedecChipErase);
  if (id == kChipSlowErase) {
    std::printf("Please wait ");
    for (int k = 0; k < 10; ++k) {
      std::printf(".");
      std::fflush(stdout);
      wait15microsec(5 * 13333);
    }
    std::printf("\n");
  } else {
    delay_ms(500);
    const DWORD note = clock91();
    while (RomID(rom) != id) {
      if (clock91() - note > kEraseLimit) return kRomEraseTimeout << 24;
      delay_ms(50);
    }
  }
  return RomProgramBytes(rom, data, 0, len);
}

}  // namespace

void RomSettle(Window rom) {
  // a write cycle still running toggles DQ6: wait until two reads agree
  for (int polls = 0; polls < kPagePolls && mmio_read8(rom, 0) != mmio_read8(rom, 0); ++polls) wait15microsec(1);
}

void RomRestore(Window rom, const std::vector<BYTE>& saved, const char* cause) {
  const DWORD len = static_cast<DWORD>(saved.size());
  RomSettle(rom);
  // Pages are the part's: walk part addresses through the wiring tables, as
  // sector programming does, so that one page load stays inside one page.
  for (DWORD page = 0; page < len; page += kPageSize) {
    const DWORD end = page + kPageSize < len ? page + kPageSize : len;
    bool dirty = false;
    for (DWORD i = page; i < end && !dirty; ++i) {
      const DWORD o = sector_offset(i);
      dirty = o < len && mmio_read8(rom, o) != saved[o];
    }
    if (!dirty) continue;
    flash_checkpoint();
    DWORD last = 0;
    for (DWORD i = page; i < end; ++i) {
      const DWORD o = sector_offset(i);
      if (o >= len) continue;
      mmio_write8(rom, o, saved[o]);
      last = o;
    }
    for (int polls = 0; polls < kPagePolls && mmio_read8(rom, last) != saved[last]; ++polls) wait15microsec(1);
  }
  if (RomCompare(rom, saved.data(), len) != len)
    std::printf("Warning: the %s changed the ROM and it could not be put back.\n", cause);
}

std::vector<BYTE> RomSnapshot(Window rom, DWORD len) {
  std::vector<BYTE> saved(len);
  for (DWORD i = 0; i < len; ++i) saved[i] = mmio_read8(rom, i);
  return saved;
}

WORD identify_parallel(Window reg, Window rom, ASICINFO* info, bool inverted, int* remap) {
  const std::vector<BYTE> before = RomSnapshot(rom, kProbeReach);
  RomWriteEnable(reg, info);
  RomRemap(0);
  if (remap) *remap = 0;
  WORD id = inverted ? RomID_invert(rom) : RomID(rom);
  if (RomSize(id) != 0) return id;
  RomSettle(rom);
  RomRemap(1);
  if (remap) *remap = 1;
  id = inverted ? RomID_invert(rom) : RomID(rom);
  const bool known = RomSize(id) != 0;
  if (!known) RomRemap(0);
  RomRestore(rom, before, "identification");
  if (!known) RomRemap(1);
  return id;
}

DWORD RomProgramBytes(Window rom, const BYTE* data, DWORD start, DWORD len) {
  for (DWORD i = start; i < start + len; ++i) {
    if ((i - start) % kFlashBurstMax == 0) flash_checkpoint();
    const BYTE v = data[i - start];
    if (mmio_read8(rom, i) == v) continue;
    unlock_command(rom, kJedecProgram);
    mmio_write8(rom, i, v);
    wait15microsec(3);
    for (int polls = 0; polls < kBytePolls && mmio_read8(rom, i) != v; ++polls) wait15microsec(1);
    if (mmio_read8(rom, i) != v) return i | (kRomByteTimeout << 24);
  }
  return start + len;
}

// Zero selects straight wiring, any other value the remapped board. There part bit 0 sits on
// window bit 10, so LoAddr[1] is 0400h.
void RomRemap(int remap) {
  for (int i = 0; i < 256; ++i) {
    if (remap == 0) {
      LoAddr[i] = static_cast<WORD>(i);
      HiAddr[i] = static_cast<WORD>(i << 8);
      WrData[i] = static_cast<BYTE>(i);
      continue;
    }
    WORD lo = 0, hi = 0;
    BYTE wr = 0;
    for (int k = 0; k < 16; ++k) {
      const DWORD part_bit = 1u << kAddressLine[k];
      if (static_cast<DWORD>(i) & part_bit) lo = static_cast<WORD>(lo | (1u << k));
      if ((static_cast<DWORD>(i) << 8) & part_bit) hi = static_cast<WORD>(hi | (1u << k));
    }
    for (int k = 0; k < 8; ++k)
      if (i & (1 << kDataLine[k])) wr = static_cast<BYTE>(wr | (1u << k));
    LoAddr[i] = lo;
    HiAddr[i] = hi;
    WrData[i] = wr;
  }
  // Works because WrData holds each byte value exactly once; it must be complete before it is
  // inverted.
  for (int i = 0; i < 256; ++i) RdData[WrData[i]] = static_cast<BYTE>(i);
}

WORD RomID(Window rom) {
  unlock_command(rom, kJedecIdEntry);
  delay_ms(kJedecIdModeMs);
  const BYTE low = RdData[mmio_read8(rom, window_offset(0x0000))];
  const BYTE high = RdData[mmio_read8(rom, window_offset(0x0001))];
  unlock_command(rom, kJedecIdExit);
  delay_ms(kJedecIdModeMs);
  return static_cast<WORD>(high << 8 | low);
}

WORD RomID_invert(Window rom) {
  command(rom, kInvAddr1, kInvUnlock1);
  command(rom, kInvAddr2, kInvUnlock2);
  command(rom, kInvAddr1, kInvIdEntry);
  delay_ms(kJedecIdModeMs);
  const BYTE low = RdData[mmio_read8(rom, window_offset(kInvManufacturer))];
  const BYTE high = RdData[mmio_read8(rom, window_offset(kInvDevice))];
  command(rom, kInvAddr1, kInvUnlock1);
  command(rom, kInvAddr2, kInvUnlock2);
  command(rom, kInvAddr1, kInvIdExit);
  delay_ms(kJedecIdModeMs);
  return static_cast<WORD>(high << 8 | low);
}

const char* RomType(WORD id) {
  const ROMINFO* r = find_rom(id);
  return r ? r->desc : nullptr;
}

DWORD RomSize(WORD id) {
  const ROMINFO* r = find_rom(id);
  return r ? r->size : 0;
}

// Returns the length of the matching start: len when all is equal, otherwise the offset of the
// first difference.
DWORD RomCompare(Window rom, const BYTE* data, DWORD len) {
  DWORD n = 0;
  while (n < len && mmio_read8(rom, n) == data[n]) ++n;
  return n;
}

// A nonzero segsize selects sector programming. An id without a record returns 0, which reads as
// code kRomOk with count 0, so the count matters too.
DWORD RomProgram(Window rom, const BYTE* data, DWORD len, WORD id, int mac, DWORD start) {
  (void)mac;
  (void)start;
  const ROMINFO* r = find_rom(id);
  if (r == nullptr) return 0;
  if (r->segsize != 0) return program_sectors(rom, data, len, *r);
  return program_bytes(rom, data, len, id);
}

int RomChecklock(Window rom, DWORD len) {
  const std::vector<BYTE> saved = RomSnapshot(rom, len);
  delay_ms(250);
  for (DWORD i = 0; i < len; i += 3) {
    if (i % kFlashBurstMax < 3) flash_checkpoint();
    mmio_write8(rom, i, static_cast<BYTE>(~saved[i]));
    clock91();
  }
  delay_ms(250);
  bool unchanged = RomCompare(rom, saved.data(), len) == len;
  if (unchanged) {
    delay_ms(100);
    unchanged = RomCompare(rom, saved.data(), len) == len;
  }
  if (!unchanged) RomRestore(rom, saved, "lock test");
  return unchanged ? 1 : 0;
}

}  // namespace tarnex
