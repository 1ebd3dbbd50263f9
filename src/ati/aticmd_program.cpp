// The program command: a BIOS image from a file into an ATI adapter's flash.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "files/output_file.h"
#include "files/printable.h"
#include "image/image.h"

namespace tarnex {

namespace {

constexpr DWORD kBufferSize = 0x30000;
constexpr const char* kErrorLog = "error.log";
constexpr DWORD kHdcpStart = 0xFC00;
constexpr DWORD kHdcpLength = 0x400;
constexpr DWORD k64K = 0x10000;
constexpr DWORD k128K = 0x20000;
constexpr unsigned kSettleMs = 300;

// error.log holds the last refusal's message, nothing else. One that cannot
// be made changes nothing; another user's link there is refused and said.
void log_refusal(const char* text) {
  std::string why;
  if (write_whole_file(kErrorLog, text, std::strlen(text), &why) == OutputOpen::kRefused)
    std::printf("%s\n", why.c_str());
}

// Closes the session, prints "\n" and the message (and a force hint), logs it.
int refuse_logged(const char* text, bool force_hint) {
  close_session();
  std::printf("\n%s", text);
  if (force_hint) std::printf("%s", kMsgUseForce);
  log_refusal(text);
  return 1;
}

// printf into a string: file names have no length limit.
std::string format(const char* fmt, const char* a, const char* b = nullptr) {
  // The first call only measures. A formatting error gives a negative count and so an empty
  // string.
  const int n = std::snprintf(nullptr, 0, fmt, a, b);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  // The extra byte is the string's own terminator position, where snprintf puts its closing zero.
  std::snprintf(s.data(), s.size() + 1, fmt, a, b);
  return s;
}

// Like refuse_logged, but without the leading newline and without writing the log.
int refuse(const char* text) {
  close_session();
  std::printf("%s", text);
  return 1;
}

}  // namespace

int ComLnProgram(const char* num, const char* fn, const char* rb, int mac) {
  (void)rb;  // the third operand is accepted and changes nothing
  std::fflush(stdout);
  if (fn == nullptr || (num != nullptr && !std::isdigit(static_cast<unsigned char>(num[0])))) {
    std::printf(mac == 1 ? "Format : tarnex -pm <filename> [r]\n" : "Format : tarnex -p <filename> [r]\n");
    return 1;
  }
  FindAdapter();
  const int n = std::atoi(num);
  if (!adapter_listed(n)) return 1;
  const BYTE bn = bus[n];
  const BYTE dn = dev[n];
  dprintf("bn:%x dn:%x idx:%x anum:%d nasic:%d\n", bn, dn, asictype[n], n, na);

  if (CheckParSer(bn, dn) == 0) {
    std::printf("Serial ROM\n");
    return ComSFProgram(n, const_cast<char*>(fn), mac);
  }
  std::printf("Parallel ROM\n");

  std::unique_ptr<BYTE[]> image(new (std::nothrow) BYTE[kBufferSize]);
  std::unique_ptr<BYTE[]> file_copy(new (std::nothrow) BYTE[kBufferSize]);
  std::unique_ptr<BYTE[]> rom_copy(new (std::nothrow) BYTE[kBufferSize]);
  if (!image || !file_copy || !rom_copy) {
    std::printf("%s", kMsgMemoryAllocation);
    return 1;
  }

  if (refuse_boot_card(bn, dn)) return 1;
  Window reg = nullptr;
  Window rom = nullptr;
  switch (open_adapter(n, kSessionFlashTest, &reg, &rom)) {
    case kAdapterOpened: break;
    case kAdapterNotOpened: return 3;
    default: return 1;
  }
  ASICINFO* info = &asicinfo[asictype[n]];

  // The part number and version of the BIOS now in the ROM.
  char rom_partnum[14] = "";
  {
    const DWORD length = copy_rom_window(rom, rom_copy.get(), static_cast<DWORD>(mmio_read8(rom, kRomLengthByte)) * kRomLengthUnit);
    if (PartNumSearch(rom_copy.get(), length, rom_partnum) == 0) std::printf(kMsgRomPartNum, rom_partnum);
    char prefix[kPartPrefixLength + 1];
    part_number_prefix(rom_partnum, prefix);
    bios_version_number(rom_partnum);
    rom_copy.reset();
  }

  std::FILE* file = std::fopen(fn, "rb");
  if (file == nullptr) {
    const std::string text = format(kMsgFileOpenError, printable(fn).c_str());
    close_session();
    std::printf("%s\n", text.c_str());
    log_refusal(text.c_str());
    return 1;
  }
  GetFileInfo(&lPtr, &iSize, &cCardNo, file);
  if (cCardNo == 1) {
    std::fclose(file);
    return refuse(kMsgNotForCard);
  }
  DWORD length = 0;
  if (iSize > 0 && std::fseek(file, static_cast<long>(lPtr), SEEK_SET) == 0)
    length = static_cast<DWORD>(std::fread(image.get(), 1, static_cast<std::size_t>(iSize), file));
  std::fclose(file);

  // Card matching worked on adapter 0's own session; the operator named this one.
  BYTE sbn = 0, sdn = 0;
  if (!session_windows(&sbn, &sdn, &reg, &rom) || sbn != bn || sdn != dn) {
    close_session();
    if (!open_session(bn, dn, info, kSessionFlashTest, &reg, &rom)) return 3;
  }

  if (length == 0) return refuse(kMsgFileReadError);

  const unsigned romid = rom_type_register(reg);
  read_chip_identity(bn, dn);
  const bool parallel_code = rom_type_row(romid).kind == RomKind::kParallel;
  // An HDCP chip's image stops at the HDCP kilobyte, and so does its own
  // save; only mode 1 on a non-"Parallel" code writes the whole image.
  const DWORD image_length = static_cast<DWORD>(iSize);
  const DWORD needed = hdcp_chip() && (mac == 0 || parallel_code) ? std::min(image_length, kHdcpStart) : image_length;
  const std::string cut = image_cut_short(fn, length, image_length, needed);
  if (!cut.empty()) return refuse_logged(cut.c_str(), false);

  std::memcpy(file_copy.get(), image.get(), length);
  WORD file_device = 0;
  const DeviceIdVerdict devcheck = DeviceIdCheck(image.get(), length, device_id, device_id_mask(), &file_device);
  if (devcheck == kNoPciStructure) return refuse(kMsgFileReadError);
  std::printf(kMsgDeviceIds, file_device, device_id);
  if (devcheck == kDeviceIdMismatch && force == 0) return refuse_logged(format(kMsgDeviceIdMismatch, printable(fn).c_str()).c_str(), false);

  char file_partnum[14] = "";
  if (PartNumSearch(file_copy.get(), length, file_partnum) == 0) std::printf(kMsgFilePartNum, file_partnum);
  if (PartNumCheck(rom_partnum, file_partnum) != 0 && force == 0) return refuse_logged(kMsgPartNumMismatch, true);
  if (BiosVerCheck(rom_partnum, file_partnum) != 0 && force == 0)
    return refuse_logged(format(kMsgOlderBios, file_partnum, rom_partnum).c_str(), true);
  if (mac == 0) {
    const DWORD code = RomFileCheck(image.get(), length);
    if (code != kRomFileGood) {
      close_session();
      std::printf("%s\n", RomFileCheckMessage(code));
      log_refusal(RomFileCheckMessage(code));
      return 1;
    }
  }

  if (InvertedRomCheck(romid) != 0) {
    close_session();
    std::printf("%s%s", kMsgInverted, kMsgUseInverted);
    return 1;
  }

  const WORD id = identify_parallel(reg, rom, info, false, nullptr);
  const DWORD part_size = RomSize(id);
  DWORD size = part_size;
  if (mac == 1) {
    if (hdcp_chip() && parallel_code) {
      if (length > k64K && force == 0) {
        RomWriteDisable(reg, info);
        return refuse(kMsgHdcpTooLarge);
      }
      size = kHdcpStart;
      if (length > kHdcpStart) length = kHdcpStart;
    } else {
      if (size > k128K) size = k128K;
      if (length > k64K) size = k128K;
    }
  } else if (hdcp_chip()) {
    if (length > kHdcpStart && force == 0) {
      RomWriteDisable(reg, info);
      return refuse(kMsgHdcpTooLarge);
    }
    size = kHdcpStart;
  } else if (size > k64K) {
    size = k64K;
  }

  bool already = false;
  std::string backup_failure;
  DWORD nw = 0;
  int lock = 0;
  DWORD verified = 0;
  DWORD checksum_code = 0;
  bool hdcp_lost = false;
  // An unknown part is never written: the size rules above must not stand in for it.
  if (part_size != 0 && length <= size) {
    std::memset(image.get() + length, 0xFF, size - length);
    if (RomCompare(rom, image.get(), size) == size) {
      already = true;
    } else if (!backup_part(rom, part_size, fn, &backup_failure)) {
      // nothing written: the failure is said below
    } else {
      // Byte programming erases the whole part: keep the HDCP data of the top 1 KB,
      // unless the image itself is written over it (mode 1 on a non-"Parallel" code).
      BYTE hdcp[kHdcpLength];
      const bool keep_hdcp = hdcp_chip() && size <= kHdcpStart;
      if (keep_hdcp)
        for (DWORD i = 0; i < kHdcpLength; ++i) hdcp[i] = mmio_read8(rom, kHdcpStart + i);
      nw = RomProgram(rom, image.get(), size, id, mac, 0);
      dprintf("nw:%x len:%x size:%x\n", nw, length, size);
      if (rom_result_code(nw) == kRomOk) {
        if (keep_hdcp && rom_result_code(RomProgramBytes(rom, hdcp, kHdcpStart, kHdcpLength)) != kRomOk)
          hdcp_lost = true;
        delay_ms(kSettleMs);
        lock = RomChecklock(rom, length);
        delay_ms(kSettleMs);
        RomWriteDisable(reg, info);
        verified = RomCompare(rom, image.get(), size);
        if (mac == 0) checksum_code = RomFileCheckWindow(rom);
      }
    }
  }
  RomWriteDisable(reg, info);
  image.reset();
  file_copy.reset();
  close_session();

  if (part_size == 0 || size == 0) {
    std::printf("Flash type unknown.1\n");
    return 1;
  }
  std::printf("Flash type = %04X, %s\n", id, RomType(id));
  if (length > size) {
    std::printf("%s", kMsgFileTooLarge);
    return 1;
  }
  if (already) {
    std::printf("%s", kMsgAlreadyProgrammed);
    return 0;
  }
  if (!backup_failure.empty()) {
    std::printf("%s", backup_failure.c_str());
    return 1;
  }
  if (rom_result_code(nw) != kRomOk) {
    std::printf("Write Error %02X: %d of %d bytes written\n", rom_result_code(nw),
                static_cast<int>(rom_result_count(nw)), static_cast<int>(size));
    return 1;
  }
  if (hdcp_chip())
    std::printf("%d of %d bytes written (top 1k HDCP ROM area skipped)\n", static_cast<int>(rom_result_count(nw)),
                static_cast<int>(size));
  else
    std::printf("%d of %d bytes written\n", static_cast<int>(rom_result_count(nw)), static_cast<int>(size));
  if (hdcp_lost) {
    std::printf("Error: the HDCP data of the top 1 KB could not be put back.\n");
    return 1;
  }
  if (lock == 0) {
    std::printf("Flash ROM is unlocked.\n");
    return 1;
  }
  std::printf("Flash ROM is locked.\n");
  if (mac == 0 && force == 0) {
    if (checksum_code != 0) {
      std::printf("%s", kMsgFlashChecksumError);
      return 1;
    }
    std::printf("%s", kMsgFlashChecksumOK);
  }
  if (verified != size) {
    std::printf(kMsgVerifyError, static_cast<int>(verified), static_cast<int>(size));
    return 1;
  }
  std::printf(kMsgVerified, static_cast<int>(verified), static_cast<int>(size));
  return 0;
}

}  // namespace tarnex
