// ROM images between the board's ROM and files: the image's size by its own
// header, reads through the PROM window, the compare against a file, the
// load of a BIOS file into the image buffer, its PCI IDs and the write.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/image_nv.h"
#include "nv/nv_pci.h"
#include "nv/qorlin.h"
#include "platform/platform.h"
#include "settings/options.h"

namespace tarnex {

BYTE file_buffer[kFileBufferSize];
int bytes_read_from_file = 0;
DWORD image_file_end = kImageToFileEnd;

namespace {

constexpr DWORD kDispInfo = 0x34;
constexpr BYTE kDispInfoConfigBlock = 0x80;
constexpr DWORD kConfigBlockOffset = 0x36;
constexpr DWORD kConfigBlocksField = 1;  // in the display configuration block
constexpr DWORD kConfigBlockUnit = 128;
constexpr DWORD kPciVendorIdOffset = 4;
constexpr DWORD kPciInfoSize = 8;
constexpr WORD kNoId = 0xFFFF;

// The size rule on any byte source: read(offset, &byte) false when the byte
// is not there.
template <class Read>
bool size_rule(Read read, DWORD* size) {
  BYTE blocks = 0, disp = 0, lo = 0, hi = 0;
  if (!read(kRomLengthByte, &blocks) || blocks == 0) return false;
  DWORD bytes = blocks * kRomLengthUnit;
  if (read(kDispInfo, &disp) && (disp & kDispInfoConfigBlock) != 0 && read(kConfigBlockOffset, &lo) &&
      read(kConfigBlockOffset + 1, &hi)) {
    const DWORD cfg = static_cast<DWORD>(lo | hi << 8);
    BYTE cfg_blocks = 0;
    if (cfg > bytes && read(cfg + kConfigBlocksField, &cfg_blocks)) bytes = cfg + kConfigBlockUnit * cfg_blocks;
  }
  *size = bytes;
  return true;
}

// The ROM, read whole into memory between the PROM pins' opening and
// closing; messages as the save and the compare print them.
struct RomCopy {
  bool ok = false;
  DWORD size = 0;
  std::vector<BYTE> bytes;
};

RomCopy copy_rom(TX_EEPROM_ID flash_type, int nvchip_type, bool detail_short_read) {
  RomCopy c;
  if (enable_prom(nvchip_type) != NVBOOL_True) return c;
  if (get_rom_size(flash_type, nvchip_type, &c.size) != NVBOOL_True) {
    std::printf("Error: Getting ROM size.\n");
    disable_prom(nvchip_type);
    return c;
  }
  QORLIN_PRINTF("ROM size = %u bytes\n", c.size);
  c.bytes.resize(c.size);
  const DWORD copied = read_rom_to_buffer(flash_type, nvchip_type, c.bytes.data(), 0, c.size);
  if (copied != c.size) {
    std::printf("Error: did not copy entire ROM.\n");
    if (detail_short_read) std::printf("       bytes copied=%u, bytes from ROM[2] = %u.\n", copied, c.size);
    disable_prom(nvchip_type);
    return c;
  }
  c.ok = true;
  return c;
}

}  // namespace

bool image_size_of(const BYTE* image, DWORD available, DWORD* size) {
  return size_rule(
      [&](DWORD at, BYTE* b) {
        if (at >= available) return false;
        *b = image[at];
        return true;
      },
      size);
}

TX_NVBOOL get_rom_size(TX_EEPROM_ID, int, DWORD* rom_sizep) {
  *rom_sizep = 0;
  DWORD size = 0;
  if (!size_rule(
          [](DWORD at, BYTE* b) {
            *b = prom_byte(at);
            return true;
          },
          &size)) {
    std::printf("Error: found zero ROM size.\n");
    return NVBOOL_False;
  }
  *rom_sizep = size;
  return NVBOOL_True;
}

DWORD read_rom_to_buffer(TX_EEPROM_ID flash_type, int nvchip_type, BYTE* inbuf, DWORD start_offset,
                         DWORD byte_count) {
  if (flash_type == EEPROM_ID_unknown) return 1;
  if (enable_prom(nvchip_type) != NVBOOL_True) return 1;
  for (DWORD i = 0; i < byte_count; ++i) inbuf[i] = prom_byte(start_offset + i);
  if (disable_prom(nvchip_type) != NVBOOL_True) return 1;
  return byte_count;
}

TX_NVBOOL read_rom_to_memory(TX_EEPROM_ID flash_type, int nvchip_type, std::vector<BYTE>* rom) {
  RomCopy c = copy_rom(flash_type, nvchip_type, false);
  if (!c.ok) return NVBOOL_False;
  if (disable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  *rom = std::move(c.bytes);
  return NVBOOL_True;
}

TX_NVBOOL compare_rom_to_file(TX_EEPROM_ID flash_type, int nvchip_type, std::FILE* fp,
                              std::int32_t* miscompare_offset) {
  const RomCopy c = copy_rom(flash_type, nvchip_type, true);
  if (!c.ok) return NVBOOL_False;
  std::fseek(fp, static_cast<long>(lPtr), SEEK_SET);
  *miscompare_offset = -1;
  // a vendor file's image ends where the next one begins
  const DWORD limit = image_file_end == kImageToFileEnd ? kImageToFileEnd : image_file_end - lPtr;
  for (DWORD n = 0;; ++n) {
    const int byte = n < limit ? std::fgetc(fp) : EOF;
    if (byte == EOF) {
      if (n != c.size) {
        std::printf("Error: File size < EEPROM size %u\n", c.size);
        *miscompare_offset = static_cast<std::int32_t>(n);
      }
      break;
    }
    if (n == c.size) {
      std::printf("Error: File size > EEPROM size %u\n", c.size);
      *miscompare_offset = static_cast<std::int32_t>(n);
      break;
    }
    if (static_cast<BYTE>(byte) != c.bytes[n]) {
      std::printf("Error: EEPROM miscompared with file\n");
      *miscompare_offset = static_cast<std::int32_t>(n);
      break;
    }
  }
  return disable_prom(nvchip_type);
}

TX_NVBOOL get_romfile_to_buffer(TX_EEPROM_ID flash_type, BYTE* targetbuf, std::FILE* fp) {
  if (flash_type == EEPROM_ID_unknown) return NVBOOL_False;
  DWORD want = kFileBufferSize;
  if (image_file_end != kImageToFileEnd) {
    const long at = std::ftell(fp);
    const DWORD left = at >= 0 && static_cast<DWORD>(at) < image_file_end ? image_file_end - static_cast<DWORD>(at) : 0;
    if (left < want) want = left;
  }
  // bytes past the image never come from an earlier load
  std::memset(targetbuf, 0, kFileBufferSize);
  bytes_read_from_file = static_cast<int>(std::fread(targetbuf, 1, want, fp));
  if (bytes_read_from_file == 0) {
    std::printf("ERROR! Error reading file into buffer.\n");
    return NVBOOL_False;
  }
  return NVBOOL_True;
}

void get_rom_image_PCI_devnumber(const BYTE* romimage_p, DWORD available, WORD* devidp, WORD* venidp) {
  *devidp = kNoId;
  *venidp = kNoId;
  WORD pci = 0;
  if (!word_at(romimage_p, available, kPciPointerOffset, &pci)) return;
  if (pci > available || available - pci < kPciInfoSize) return;
  word_at(romimage_p, available, pci + kPciDeviceIdOffset, devidp);
  word_at(romimage_p, available, pci + kPciVendorIdOffset, venidp);
}

TX_NVBOOL check_romfile_PCI_devnumber(TX_EEPROM_ID flash_type, std::FILE* fp, short device_index) {
  if (bytes_read_from_file == 0 && get_romfile_to_buffer(flash_type, file_buffer, fp) != NVBOOL_True)
    return NVBOOL_False;
  WORD dev = 0, ven = 0;
  get_rom_image_PCI_devnumber(file_buffer, static_cast<DWORD>(bytes_read_from_file), &dev, &ven);
  const TX_PCIDEVINFO& row = device[device_index];
  if (ven == row.vendID && dev == row.devID) {
    QORLIN_PRINTF("ROM file and chip PCI Vendor, Device IDs match.\n");
    return NVBOOL_True;
  }
  std::printf("WARNING: ROMfile PCI Vendor, Device ID (%04Xh,%04Xh), doesn't match\n", static_cast<unsigned>(ven),
              static_cast<unsigned>(dev));
  std::printf("            chip PCI Vendor, Device ID (%04Xh,%04Xh)\n", static_cast<unsigned>(row.vendID),
              static_cast<unsigned>(row.devID));
  std::printf("Continue anyway? [y|n]");
  std::fflush(stdout);
  while (kb_hit() == 0) {
  }
  int key = kb_getche();
  if (key == 0 || key == 0xE0) key = kb_getche();  // an extended key: its second byte decides
  std::printf("\n");
  return (key == 'y' || key == 'Y') ? NVBOOL_True : NVBOOL_False;
}

TX_NVBOOL WriteFileToFlash(TX_EEPROM_ID flash_type, int nvchip_type, std::FILE* fp) {
  if (bytes_read_from_file == 0 && get_romfile_to_buffer(flash_type, file_buffer, fp) != NVBOOL_True)
    return NVBOOL_False;
  // the card was checked before the erase; an erased ROM cannot be matched
  if (card_check_passed != 1 && check_cardno(static_cast<WORD>(nvchip_type), file_buffer) != NVBOOL_True)
    return NVBOOL_False;
  const DWORD n = static_cast<DWORD>(bytes_read_from_file);
  if (QorLin_ProgramBuffer(flash_type, nvchip_type, file_buffer, 0, n) != n) {
    std::printf("Error: Programming cycle had an error ... Aborting.\n");
    return NVBOOL_False;
  }
  return NVBOOL_True;
}

void eeprom_engine_reset() {
  bytes_read_from_file = 0;
  image_file_end = kImageToFileEnd;
  user_update_frequency = 0;
  bSuccess = 0;
  nAttempts = 0;
}

}  // namespace tarnex
