// Serial flash flows on one adapter: programming an image file, and the lock
// check. Each opens its own session, tells the part from the ASIC's ROM type
// register (and, when programming, from the part's own answers) and picks the
// vendor driver.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "ati/serial_flash_drivers.h"
#include "files/printable.h"
#include "image/image.h"
#include "platform/pcilib.h"

namespace tarnex {

namespace {

constexpr DWORD kImageBufferSize = 0x20000;
constexpr BYTE kErased = 0xFF;

constexpr DWORD kIdentifyBusyLimit = 455;  // 5 s in clock units

// What a serial part answers to 15h (1Fh: Atmel) and to ABh (the signature,
// and the device byte after a PMC or SST one).
struct SerialAnswer {
  bool atmel = false;
  BYTE signature = 0;
  BYTE device = 0;
};

// What the answers make of a part: the first row that fits gives its code;
// the listing and programming each take their own rows.
constexpr int kAnyDevice = -1;
constexpr BYTE kSigNone = 0x00;  // an ABh signature of 0 is taken for the ST part
struct SerialNameRow {
  bool atmel;  // 1Fh to 15h; otherwise the ABh signature below
  BYTE signature;
  int device;  // byte 4 after the signature, or kAnyDevice
  unsigned code;
  bool listing;
  bool program;
};
constexpr SerialNameRow kSerialNames[] = {
    {true, kMfrAtmel, kAnyDevice, kRomAt25F512, true, true},
    {false, kSigNone, kAnyDevice, kRomSt, true, true},
    {false, kSigM25P05, kAnyDevice, kRomSt, false, true},
    {false, kSigM25P10, kAnyDevice, kRomSt, false, true},
    {false, kMfrPmc, kDevPm25LV512, kRomPm25LV512, true, true},
    {false, kMfrPmc, kDevPm25LV010, kRomPm25LV010, true, true},
    {false, kMfrPmc, kAnyDevice, kRomNoRom, true, true},  // a PMC device no row knows
    {false, kMfrSst, kDevSst25VF512, kRomSst25VF512, true, true},
    {false, kMfrSst, kDevSst25VF010, kRomSst25VF512, true, false},
};

// The answers to 15h and ABh (and the device byte after a PMC or SST
// signature); false when the part then stays busy for 5 s.
bool ask_serial_part(Window reg32, Window rom, SerialAnswer* answer) {
  const DWORD saved = reg_read(reg32, kRegSepromCntl2);
  *answer = SerialAnswer{};
  reg_write(reg32, kRegSepromCntl1, kSepromReadStatus);
  reg_write(reg32, kRegSepromCntl2, sf_instruction(saved, kSpiReadIdAtmel));
  answer->atmel = mmio_read8(rom, 0) == kMfrAtmel;
  if (!answer->atmel) {
    reg_write(reg32, kRegSepromCntl1, kSepromReadStatus);
    reg_write(reg32, kRegSepromCntl2, sf_instruction(saved, kSpiReadSignature));
    for (DWORD k = 0; k <= 3; ++k) answer->signature = mmio_read8(rom, k);  // dummy bytes, then the signature
    if (answer->signature == kMfrPmc || answer->signature == kMfrSst) answer->device = mmio_read8(rom, 4);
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

const SerialNameRow* serial_name(const SerialAnswer& a, bool listing) {
  for (const SerialNameRow& r : kSerialNames) {
    if (!(listing ? r.listing : r.program) || r.atmel != a.atmel) continue;
    if (r.atmel || (r.signature == a.signature && (r.device == kAnyDevice || r.device == a.device))) return &r;
  }
  return nullptr;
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

}  // namespace

bool identify_serial_part(Window reg32, Window rom, bool listing, unsigned* romid) {
  SerialAnswer answer;
  if (!ask_serial_part(reg32, rom, &answer)) return false;
  if (const SerialNameRow* r = serial_name(answer, listing)) *romid = r->code;
  return true;
}

// The part by its own answers, before anything is written to it: any row of
// the listing's or the programming's that names a part of known size.
bool name_serial_part(Window reg32, Window rom, unsigned* code) {
  SerialAnswer answer;
  if (!ask_serial_part(reg32, rom, &answer)) return false;
  for (const bool listing : {false, true})
    if (const SerialNameRow* r = serial_name(answer, listing); r != nullptr && Get_RomSFSize(static_cast<WORD>(r->code)) != 0) {
      *code = r->code;
      return true;
    }
  return false;
}

int SFRomCheckLock(BYTE bn, BYTE dn, WORD idx, Window rom) {
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kImageBufferSize]);
  if (!buffer) {
    std::printf("%s", kMsgMemoryAllocation);
    return 0;
  }
  std::memset(buffer.get(), kErased, kImageBufferSize);
  if (idx >= nasic) return 0;  // no definition of its kind: no session, no check
  Window reg32 = nullptr;
  if (!open_session(bn, dn, &asicinfo[idx], kSessionFlashTest, &reg32, &rom)) return 0;
  read_chip_identity(bn, dn);
  const unsigned romid = rom_type_register(reg32);
  const DWORD romsfsize = Get_RomSFSize(static_cast<WORD>(romid));
  // HDCP devices: the top 1 KB is never probed; a part of unknown size is
  // probed no further than a 64 KB part would be.
  DWORD len = kImageBufferSize;
  if (hdcp_chip()) len = romsfsize == kPart128 ? kHdcp128 : kHdcp64;
  dprintf("romsize: %#x len: %#x\n", romsfsize, len);

  int locked = 0;
  if (serial_code(romid)) {
    // The test overwrites a writable part; only a part its answers name can
    // be put back, through its own driver. Any other is not tested.
    unsigned part = romid;
    if (!name_serial_part(reg32, rom, &part)) {
      close_session();
      return kLockUnknown;
    }
    // The whole window is kept and put back: the restore's chip erase takes
    // the whole part, the HDCP area and a part larger than its code says
    // included (a smaller part shows twice in the window).
    for (DWORD i = 0; i < kImageBufferSize; ++i) buffer[i] = mmio_read8(rom, i);
    delay_ms(10);
    const bool atmel = atmel_lock_pair(romid);
    const char* check = atmel ? SFCheckLockATMEL(reg32, rom, buffer.get(), len)
                              : SFCheckLockISSI(reg32, rom, buffer.get(), len);
    const char* disable = atmel ? SFWriteDisableATMEL(reg32, rom) : SFWriteDisableISSI(reg32, rom);
    SFReadEnable(reg32);
    locked = check == nullptr && disable == nullptr ? 1 : 0;
    if (RomCompare(rom, buffer.get(), len) != len) restore_after_lock_check(part, reg32, rom, buffer.get(), kImageBufferSize);
  }
  close_session();
  return locked;
}

int ComSFProgram(int anum, char* fn, int mac) {
  (void)mac;
  std::fflush(stdout);
  if (!adapter_listed(anum)) return 1;
  const BYTE bn = bus[anum];
  const BYTE dn = dev[anum];
  ASICINFO* info = adapter_record(anum);
  if (info == nullptr) return 1;

  if (refuse_boot_card(bn, dn)) return 1;
  std::FILE* fp = std::fopen(fn, "rb");
  if (fp == nullptr) {
    std::printf(kMsgFileOpenError, printable(fn).c_str());
    return 1;
  }
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kImageBufferSize]);
  if (!buffer) {
    std::printf("%s", kMsgMemoryAllocation);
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
    std::printf("%s", kMsgNotForCard);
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
  // An HDCP chip is written up to the HDCP kilobyte of its part, and its own
  // save holds that much: the exact count waits for the part, but it is never
  // less than a 64 KB part's.
  const DWORD image_length = static_cast<DWORD>(iSize);
  const bool hdcp = hdcp_device(PCI_rw(bn, dn, kCfgDevice));
  DWORD needed = hdcp ? std::min(image_length, kHdcp64) : image_length;
  const std::string cut = image_cut_short(fn, len, image_length, needed);
  if (!cut.empty()) {
    std::printf("%s", cut.c_str());
    return 1;
  }

  // The buffer is padded with FFh: the device ID is read there as a whole.
  WORD bios_device = 0;
  if (DeviceIdCheck(image, kImageBufferSize, device_id, device_id_mask(), &bios_device) == kNoPciStructure) {
    std::printf("%s", kMsgFileReadError);
    return 1;
  }
  if (!iNewest) std::printf("BIOS DeviceID = 0x%04X \nASIC DeviceID = 0x%04X\n", bios_device, device_id);
  if (match == 0 && force == 0) {
    std::printf("\nASIC DeviceID does not match with BIOS file \"%s\" DeviceID!\n", printable(fn).c_str());
    std::printf("%s", kMsgUseForce);
    return 1;
  }

  // Card matching keeps a session open on adapter 0 when its ROM is
  // parallel; ours is on this adapter.
  close_session();
  Window reg32 = nullptr;
  Window rom = nullptr;
  if (!open_session(bn, dn, info, kSessionFlashTest, &reg32, &rom)) return 1;
  read_chip_identity(bn, dn);
  RomWriteEnable(reg32, info);

  unsigned romid = rom_type_register(reg32);
  if (!identify_serial_part(reg32, rom, false, &romid)) {
    RomWriteDisable(reg32, info);
    close_session();
    return 1;
  }
  if (romid == kRomStOld) romid = kRomSt;
  const DWORD romsfsize = Get_RomSFSize(static_cast<WORD>(romid));

  // An image longer than the part would be cut short, and so would one the
  // file holds less of than the part takes: refused before anything is
  // erased, like the HDCP area.
  const DWORD got = len;
  std::string refusal;
  if (romsfsize == kPart128 || romsfsize == kPart64) {
    const DWORD limit = hdcp_chip() ? (romsfsize == kPart128 ? kHdcp128 : kHdcp64) : romsfsize;
    if (len > limit) refusal = hdcp_chip() ? kMsgHdcpTooLarge : kMsgFileTooLarge;
    if (hdcp_chip()) needed = std::min(image_length, limit);
    len = limit;
  }
  if (refusal.empty()) refusal = image_cut_short(fn, got, image_length, needed);
  dprintf("romid=%d len=%x size=%x\n", romid, len, romsfsize);
  if (!refusal.empty()) {
    std::printf("%s", refusal.c_str());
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
      // a part of unknown size is kept as the whole window shows it
      std::string backup_failure;
      if (!backup_part(rom, romsfsize != 0 ? romsfsize : kImageBufferSize, fn, &backup_failure)) {
        RomWriteDisable(reg32, info);
        close_session();
        std::printf("%s", backup_failure.c_str());
        return 1;
      }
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
      std::printf("%s", kMsgAlreadyProgrammed);
    }
    return 2;
  }
  if (write_result != nullptr || disable_result != nullptr || verified != len) {
    RomWriteDisable(reg32, info);
    close_session();
    if (write_result != nullptr || disable_result != nullptr)
      std::printf("Error: %s\n", write_result != nullptr ? write_result : disable_result);
    else
      std::printf(kMsgVerifyError, static_cast<int>(verified), static_cast<int>(len));
    return 1;
  }
  close_session();
  if (hdcp_chip())
    std::printf("%d of %d bytes verified (top 1k HDCP ROM area skipped)\n", static_cast<int>(verified),
                static_cast<int>(len));
  else
    std::printf(kMsgVerified, static_cast<int>(verified), static_cast<int>(len));
  return 0;
}

}  // namespace tarnex
