// The save command: the ROM of an ATI adapter to a file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "ati/aticmd.h"
#include "ati/rom.h"

namespace tarnex {

namespace {
constexpr DWORD kSaveBufferSize = 0x20000;
constexpr DWORD kHeaderLengthByte = 2;  // ROM length in 512-byte blocks
constexpr DWORD kMaxKilobytes = 128;
constexpr DWORD kChecksumSpan = 0x10000;  // unused space up to 64 KB counts as FFh
}  // namespace

int ComLnSave(const char* num, const char* fn, const char* kb) {
  if (fn == nullptr || !std::isdigit(static_cast<unsigned char>(num[0]))) {
    std::printf("Format : tarnex -s <filename> [kbytes]\n");
    return 1;
  }
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kSaveBufferSize]);
  if (!buffer) {
    std::printf("Memory allocation error\n");
    return 1;
  }
  FindAdapter();
  const int n = std::atoi(num);
  if (n < 0 || n >= na) {
    std::printf("Adapter %d not found.\n", n);
    return 1;
  }
  ASICINFO* info = adapter_record(n);
  if (info == nullptr) return 1;
  Window reg = nullptr;
  Window rom = nullptr;
  if (const char* err = SetupAccess(bus[n], dev[n], info, &reg, &rom, kSessionNoTest)) {
    std::printf("%s.\n", err);
    return 1;
  }

  DWORD length;
  if (kb == nullptr) {
    length = static_cast<DWORD>(mmio_read8(rom, kHeaderLengthByte)) * 512;
  } else {
    DWORD k = static_cast<DWORD>(std::atoi(kb));
    if (k > kMaxKilobytes) k = kMaxKilobytes;
    length = k * 1024;
  }

  const unsigned romid = rom_type_register(reg);
  read_hwchipid(bus[n], dev[n]);
  dprintf("%X, (major: %X, minor: %X), prvid = %02X\n", chip_type, chip_version, chip_minor, chip_privateid);
  if (hdcp_chip()) {
    if (rom_type_row(romid).kind == RomKind::kParallel) {
      if (length > kHdcp64) length = kHdcp64;
    } else {
      const DWORD size = Get_RomSFSize(static_cast<WORD>(romid));
      if (size == 0x20000 && length > kHdcp128) length = kHdcp128;
      else if (size == 0x10000 && length > kHdcp64) length = kHdcp64;
    }
  }

  for (DWORD i = 0; i < length; ++i) buffer[i] = mmio_read8(rom, i);
  WORD checksum = 0;
  for (DWORD i = 0; i < length; ++i) checksum = static_cast<WORD>(checksum + buffer[i]);
  for (DWORD i = length; i < kChecksumSpan; ++i) checksum = static_cast<WORD>(checksum + 0xFF);

  std::printf("File '%s':\n", fn);
  std::printf("     Size = %d Bytes      Checksum = 0x%04X\n", static_cast<int>(length), checksum);
  SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);

  std::FILE* f = std::fopen(fn, "wb");
  if (f == nullptr) {
    std::printf("\"%s\" File open error.\n", fn);
    return 1;
  }
  const std::size_t written = std::fwrite(buffer.get(), 1, length, f);
  const bool closed = std::fclose(f) == 0;
  if (written < length || !closed) {
    std::printf("File write error.\n");
    return 1;
  }
  return 0;
}

void aticmd_reset() {
  na = 0;
  rtype = 1;
  rx13or16 = 0;
  device_id = chip_type = chip_version = chip_minor = chip_privateid = chip_foundary = 0;
  session_reset();
  RomRemap(0);  // the wiring tables start straight
}

}  // namespace tarnex
