// The save command: the ROM of an ATI adapter to a file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "files/output_file.h"
#include "files/printable.h"
#include "image/image.h"

namespace tarnex {

namespace {
constexpr DWORD kSaveBufferSize = 0x20000;
constexpr DWORD kMaxKilobytes = 128;
// A save of no bytes is no backup: refused, with the way to give the size.
constexpr const char* kMsgNoSize =
    "Nothing saved: \"%s\" is no size; give the size in kilobytes (1 to 128): tarnex -s <filename> <kbytes>\n";
constexpr const char* kMsgHeaderNoLength =
    "Nothing saved: the ROM header gives a length of 0; give the size in kilobytes: tarnex -s <filename> <kbytes>\n";

DWORD kilobytes(const char* kb) {
  DWORD k = static_cast<DWORD>(std::atoi(kb));
  return k > kMaxKilobytes ? kMaxKilobytes : k;
}
}  // namespace

int ComLnSave(const char* num, const char* fn, const char* kb) {
  if (fn == nullptr || !std::isdigit(static_cast<unsigned char>(num[0]))) {
    std::printf("Format : tarnex -s <filename> [kbytes]\n");
    return 1;
  }
  if (kb != nullptr && kilobytes(kb) == 0) {
    std::printf(kMsgNoSize, printable(kb).c_str());
    return 1;
  }
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kSaveBufferSize]);
  if (!buffer) {
    std::printf("%s", kMsgMemoryAllocation);
    return 1;
  }
  FindAdapter();
  const int n = std::atoi(num);
  Window reg = nullptr;
  Window rom = nullptr;
  if (open_adapter(n, kSessionNoTest, &reg, &rom) != kAdapterOpened) return 1;

  DWORD length;
  if (kb == nullptr) {
    length = static_cast<DWORD>(mmio_read8(rom, kRomLengthByte)) * kRomLengthUnit;
    if (length == 0) {
      close_session();
      std::printf("%s", kMsgHeaderNoLength);
      return 1;
    }
  } else {
    length = kilobytes(kb) * 1024;
  }

  const unsigned romid = rom_type_register(reg);
  read_chip_identity(bus[n], dev[n]);
  if (hdcp_chip()) {
    if (rom_type_row(romid).kind == RomKind::kParallel) {
      if (length > kHdcp64) length = kHdcp64;
    } else {
      const DWORD size = Get_RomSFSize(static_cast<WORD>(romid));
      if (size == kPart128 && length > kHdcp128) length = kHdcp128;
      else if (size == kPart64 && length > kHdcp64) length = kHdcp64;
    }
  }

  copy_rom_window(rom, buffer.get(), length);
  const WORD checksum = rom_checksum(buffer.get(), length);

  const std::string name = printable(fn);
  std::printf("File '%s':\n", name.c_str());
  std::printf("     Size = %d Bytes      Checksum = 0x%04X\n", static_cast<int>(length), checksum);
  close_session();

  // an old file of that name stays whole until the new one is on disk
  OutputFile out;
  std::string why;
  const OutputOpen opened = output_open(fn, &out, &why);
  if (opened == OutputOpen::kRefused) {
    std::printf("%s\n", why.c_str());
    return 1;
  }
  if (opened == OutputOpen::kFailed) {
    std::printf(kMsgFileOpenError, name.c_str());
    return 1;
  }
  if (!output_write(&out, buffer.get(), length) || !output_commit(&out)) {
    output_discard(&out);
    std::printf("File write error.\n");
    return 1;
  }
  return 0;
}

void aticmd_reset() {
  // Enough to empty the adapter table, since its entries are valid only below na.
  na = 0;
  rtype = 1;
  rx13or16 = 0;
  device_id = chip_type = chip_version = chip_minor = chip_privateid = chip_foundary = 0;
  session_reset();
  RomRemap(0);  // the wiring tables start straight
}

}  // namespace tarnex
