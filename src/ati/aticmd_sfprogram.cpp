// Serial flash flows on one adapter: programming an image file, and the lock
// check. Each opens its own session, tells the part from the ASIC's ROM type
// register (and, when programming, from the part's own answers) and picks the
// vendor driver.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "ati/serial_flash_drivers.h"
#include "image/image.h"

namespace tarnex {

namespace {

constexpr DWORD kImageBufferSize = 0x20000;
constexpr BYTE kErased = 0xFF;
constexpr DWORD kPart128 = 0x20000;
constexpr DWORD kPart64 = 0x10000;

// Replies to the identification instructions.
constexpr BYTE kSigNone = 0x00;
constexpr DWORD kIdentifyBusyLimit = 455;  // 5 s in clock units

constexpr DWORD kPciPointer = 0x18;
constexpr DWORD kPciDevice = 6;

void debug_chip_identity() {
  dprintf("%X, (major: %X, minor: %X), prvid = %02X\n", chip_type, chip_version, chip_minor, chip_privateid);
}

// The drivers of a code's family.
const char* sf_write(unsigned romid, Window reg32, Window rom, const BYTE* data, DWORD len) {
  switch (rom_type_row(romid).driver) {
    case SerialDriver::kAtmel: return SFWriteATMEL(reg32, rom, data, len);
    case SerialDriver::kSt: return SFWriteST(reg32, rom, data, len);
    case SerialDriver::kSst: return SFWriteSST(reg32, rom, data, len);
    case SerialDriver::kPmc: return SFWritePMC(reg32, rom, data, len);
    default: return SFWriteISSI(reg32, rom, data, len);
  }
}

const char* sf_write_disable(unsigned romid, Window reg32, Window rom) {
  switch (rom_type_row(romid).driver) {
    case SerialDriver::kAtmel: return SFWriteDisableATMEL(reg32, rom);
    case SerialDriver::kSt:
    case SerialDriver::kPmc: return SFWriteDisableST(reg32, rom);
    case SerialDriver::kSst: return SFWriteDisableSST(reg32, rom);
    default: return SFWriteDisableISSI(reg32, rom);
  }
}

// Lock-check pair: the ATMEL type for the ATMEL and ST families, the ISSI type for the rest.
bool atmel_lock_pair(unsigned romid) {
  const SerialDriver d = rom_type_row(romid).driver;
  return d == SerialDriver::kAtmel || d == SerialDriver::kSt;
}

// The serial flows find a part behind the code.
bool serial_code(unsigned romid) { return rom_type_row(romid).driver != SerialDriver::kNone; }

// A lock check that finds the part writable has overwritten it with the
// complement of its contents. The listing must leave the card as it found
// it, so the saved copy goes back with the part's own write driver.
void restore_after_lock_check(unsigned romid, Window reg32, Window rom, const BYTE* copy, DWORD len) {
  const char* wr = sf_write(romid, reg32, rom, copy, len);
  const char* wd = sf_write_disable(romid, reg32, rom);
  SFReadEnable(reg32);
  const DWORD verified = RomCompare(rom, copy, len);
  if (wr != nullptr || wd != nullptr)
    std::printf("Warning: the lock test changed the ROM and it could not be put back (%s).\n", wr ? wr : wd);
  else if (verified != len)
    std::printf("Warning: the lock test changed the ROM and it could not be put back (%d of %d bytes verified).\n",
                static_cast<int>(verified), static_cast<int>(len));
}

// Asks the part who it is; false when it stays busy for 5 s.
bool identify_serial_part(Window reg32, Window rom, unsigned* romid) {
  const DWORD saved = reg_read(reg32, kRegSepromCntl2);
  reg_write(reg32, kRegSepromCntl1, kSepromReadStatus);
  reg_write(reg32, kRegSepromCntl2, sf_instruction(saved, kSpiReadIdAtmel));
  if (mmio_read8(rom, 0) == kMfrAtmel) {
    *romid = kRomAt25F512;
  } else {
    reg_write(reg32, kRegSepromCntl1, kSepromReadStatus);
    reg_write(reg32, kRegSepromCntl2, sf_instruction(saved, kSpiReadSignature));
    BYTE signature = 0;
    for (DWORD k = 0; k <= 3; ++k) signature = mmio_read8(rom, k);  // dummy bytes, then the signature
    if (signature == kSigM25P10 || signature == kSigNone || signature == kSigM25P05) {
      *romid = kRomSt;
    } else if (signature == kMfrPmc) {
      const BYTE device = mmio_read8(rom, 4);
      *romid = device == kDevPm25LV512 ? kRomPm25LV512 : device == kDevPm25LV010 ? kRomPm25LV010 : kRomNoRom;
    } else if (signature == kMfrSst) {
      if (mmio_read8(rom, 4) == kDevSst25VF512) *romid = kRomSst25VF512;
    }
  }
  const DWORD start = clock91();
  reg_write(reg32, kRegSepromCntl1, kSepromReadStatus);
  reg_write(reg32, kRegSepromCntl2, sf_instruction(saved, kSpiReadStatus));
  while (mmio_read8(rom, 0) & kSpiStatusBusy) {
    if (clock91() - start > kIdentifyBusyLimit) {
      reg_write(reg32, kRegSepromCntl2, saved);
      return false;
    }
    reg_write(reg32, kRegSepromCntl1, kSepromReadStatus);
  }
  reg_write(reg32, kRegSepromCntl2, saved);
  reg_write(reg32, kRegSepromCntl1, kSepromIdle);
  return true;
}

}  // namespace

int SFRomCheckLock(BYTE bn, BYTE dn, WORD idx, Window rom) {
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kImageBufferSize]);
  if (!buffer) {
    std::printf("Memory allocation error\n");
    return 0;
  }
  std::memset(buffer.get(), kErased, kImageBufferSize);
  if (idx >= nasic) return 0;  // no definition of its kind: no session, no check
  Window reg32 = nullptr;
  if (const char* err = SetupAccess(bn, dn, &asicinfo[idx], &reg32, &rom, kSessionFlashTest)) {
    std::printf("%s.\n", err);
    return 0;
  }
  read_hwchipid(bn, dn);
  debug_chip_identity();
  const unsigned romid = rom_type_register(reg32);
  const DWORD romsfsize = Get_RomSFSize(static_cast<WORD>(romid));
  // HDCP devices: the top 1 KB is never probed; a part of unknown size is
  // probed no further than a 64 KB part would be.
  DWORD len = kImageBufferSize;
  if (hdcp_chip()) len = romsfsize == kPart128 ? kHdcp128 : kHdcp64;
  dprintf("romsize: %#x len: %#x\n", romsfsize, len);

  int locked = 0;
  if (serial_code(romid)) {
    // The whole window is kept: a restore after a chip erase must put back
    // the HDCP area too.
    for (DWORD i = 0; i < kImageBufferSize; ++i) buffer[i] = mmio_read8(rom, i);
    delay_ms(10);
    const bool atmel = atmel_lock_pair(romid);
    const char* check = atmel ? SFCheckLockATMEL(reg32, rom, buffer.get(), len)
                              : SFCheckLockISSI(reg32, rom, buffer.get(), len);
    const char* disable = atmel ? SFWriteDisableATMEL(reg32, rom) : SFWriteDisableISSI(reg32, rom);
    SFReadEnable(reg32);
    locked = check == nullptr && disable == nullptr ? 1 : 0;
    if (RomCompare(rom, buffer.get(), len) != len) {
      // The register's code may not name the part; its own driver is
      // picked by what the part answers, as when programming.
      unsigned part = romid;
      if (!identify_serial_part(reg32, rom, &part)) part = romid;
      if (part == kRomStOld) part = kRomSt;
      // an answer no row knows says nothing about the part: keep the register's code
      if (Get_RomSFSize(static_cast<WORD>(part)) == 0 && Get_RomSFSize(static_cast<WORD>(romid)) != 0) part = romid;
      const DWORD part_size = Get_RomSFSize(static_cast<WORD>(part));
      restore_after_lock_check(part, reg32, rom, buffer.get(), part_size != 0 ? part_size : len);
    }
  }
  close_session();
  return locked;
}

int ComSFProgram(int anum, char* fn, int mac) {
  (void)mac;
  std::fflush(stdout);
  if (anum < 0 || anum >= na) {
    std::printf("Adapter %d not found.\n", anum);
    return 1;
  }
  const BYTE bn = bus[anum];
  const BYTE dn = dev[anum];
  ASICINFO* info = adapter_record(anum);
  if (info == nullptr) return 1;

  const bool active = find_active_device(bn, dn) == 1;  // also leaves device_id
  if (active && na > 1 && force == 0) {
    std::printf("Boot card! Cannot be flashed.\n");
    std::printf("Use '-f' to force flashing.\n");
    return 1;
  }
  std::FILE* fp = std::fopen(fn, "rb");
  if (fp == nullptr) {
    std::printf("\"%s\" File open error.\n", fn);
    return 1;
  }
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kImageBufferSize]);
  if (!buffer) {
    std::printf("Memory allocation error\n");
    std::fclose(fp);
    return 1;
  }
  BYTE* image = buffer.get();
  std::memset(image, kErased, kImageBufferSize);

  rFlag = 1;
  FindAdapter();
  GetFileInfo(&lPtr, &iSize, &cCardNo, fp);
  rFlag = 0;
  FindAdapter();
  if (cCardNo == 1) {
    std::fclose(fp);
    std::printf("\nThe VGA BIOS file does not match with VGA card!\n");
    return 1;
  }
  DWORD len = 0;
  if (std::fseek(fp, static_cast<long>(lPtr), SEEK_SET) == 0 && iSize > 0)
    len = static_cast<DWORD>(std::fread(image, 1, std::min<DWORD>(static_cast<DWORD>(iSize), kImageBufferSize), fp));
  std::fclose(fp);
  if (len == 0) {
    std::printf("Zero byte read\n");
    return 1;
  }

  PCIpointer = static_cast<WORD>(image[kPciPointer] | image[kPciPointer + 1] << 8);
  const DWORD at = PCIpointer + kPciDevice;
  const WORD bios_device = static_cast<WORD>(image[at] | image[at + 1] << 8);
  const WORD idmask = asicinfo[0].idmask;
  if ((idmask & bios_device) == (idmask & device_id)) match = 1;
  if (PCIpointer == 0) {
    std::printf("File read error.\n");
    return 1;
  }
  if (!iNewest) std::printf("BIOS DeviceID = 0x%04X \nASIC DeviceID = 0x%04X\n", bios_device, device_id);
  if (match == 0 && force == 0) {
    std::printf("\nASIC DeviceID does not match with BIOS file \"%s\" DeviceID!\n", fn);
    std::printf("Use '-f' to force flashing.\n");
    return 1;
  }

  // Card matching keeps a session open on adapter 0 when its ROM is
  // parallel; ours is on this adapter.
  close_session();
  Window reg32 = nullptr;
  Window rom = nullptr;
  if (const char* err = SetupAccess(bn, dn, info, &reg32, &rom, kSessionFlashTest)) {
    std::printf("%s.\n", err);
    return 1;
  }
  read_hwchipid(bn, dn);
  RomWriteEnable(reg32, info);
  debug_chip_identity();

  unsigned romid = rom_type_register(reg32);
  if (!identify_serial_part(reg32, rom, &romid)) {
    RomWriteDisable(reg32, info);
    close_session();
    return 1;
  }
  if (romid == kRomStOld) romid = kRomSt;
  const DWORD romsfsize = Get_RomSFSize(static_cast<WORD>(romid));

  bool too_large = false;
  if (romsfsize == kPart128 || romsfsize == kPart64) {
    const DWORD hdcp_len = romsfsize == kPart128 ? kHdcp128 : kHdcp64;
    if (hdcp_chip()) {
      too_large = len > hdcp_len;
      len = hdcp_len;
    } else {
      len = romsfsize;
    }
  }
  dprintf("romid=%d len=%x size=%x\n", romid, len, romsfsize);
  if (too_large) {
    std::printf("File too large, can't write to HDCP area!\n");
    RomWriteDisable(reg32, info);
    close_session();
    return 1;
  }

  bool programmed = false;
  const char* write_result = nullptr;
  const char* disable_result = nullptr;
  DWORD verified = 0;
  if (serial_code(romid)) {
    programmed = RomCompare(rom, image, len) == len;
    if (!programmed) {
      std::printf("Flash type = %s\n", SRomType[romid]);
      // The drivers of parts with a known size erase the whole chip: the
      // HDCP data above len goes back with the image it is written with.
      DWORD write_len = len;
      if (hdcp_chip() && romsfsize != 0) {
        for (DWORD i = len; i < romsfsize; ++i) image[i] = mmio_read8(rom, i);
        write_len = romsfsize;
      }
      write_result = sf_write(romid, reg32, rom, image, write_len);
      disable_result = sf_write_disable(romid, reg32, rom);
      SFReadEnable(reg32);
    }
    verified = RomCompare(rom, image, len);
  }

  if (!serial_code(romid)) {
    close_session();
    std::printf("Serial flash not detected\n");
    return 3;
  }
  if (programmed) {
    RomWriteDisable(reg32, info);
    close_session();
    if (!iNewest) {
      std::printf("Flash type = %s\n", SRomType[romid]);
      std::printf("Rom already programmed.\n");
    }
    return 2;
  }
  if (write_result != nullptr || disable_result != nullptr || verified != len) {
    RomWriteDisable(reg32, info);
    close_session();
    if (write_result != nullptr || disable_result != nullptr)
      std::printf("Error: %s\n", write_result != nullptr ? write_result : disable_result);
    else
      std::printf("Verify Error: %d of %d bytes verified\n", static_cast<int>(verified), static_cast<int>(len));
    return 1;
  }
  close_session();
  if (hdcp_chip())
    std::printf("%d of %d bytes verified (top 1k HDCP ROM area skipped)\n", static_cast<int>(verified),
                static_cast<int>(len));
  else
    std::printf("%d of %d bytes verified.\n", static_cast<int>(verified), static_cast<int>(len));
  return 0;
}

}  // namespace tarnex
