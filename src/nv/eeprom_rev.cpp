// The BIOS version in the ROM, from the BIOS management pointer structure or
// the BIT structure, and the CRC-32 of the ROM image.
#include <cstdio>
#include <cstring>
#include <vector>

#include "nv/crc32.h"
#include "nv/eeprom.h"
#include "nv/qorlin.h"

namespace tarnex {

namespace {

constexpr BYTE kBmpSignature[] = {0xFF, 0x7F, 'N', 'V'};
constexpr BYTE kBitSignature[] = {0xFF, 0xB8, 'B', 'I', 'T', 0x00};
constexpr DWORD kBmpVersion = 5;        // control block version
constexpr DWORD kBmpBiosVersion = 10;   // four bytes, least significant first
constexpr DWORD kBmpSize = 14;
constexpr DWORD kBmp0Size = 8;
constexpr DWORD kBitEntrySize = 6;
constexpr BYTE kBitBiosEntry = 'B';
constexpr DWORD kBitEntryPointer = 4;   // word: offset of the version bytes
constexpr DWORD kBitVersionBytes = 5;

bool signature_at(const std::vector<BYTE>& v, DWORD at, const BYTE* sig, DWORD n) {
  return at <= v.size() && v.size() - at >= n && std::memcmp(v.data() + at, sig, n) == 0;
}

// The first structure's offset; -1 when there is none, or when the image
// ends inside it (its version-0 form is 8 bytes long, the later form 14).
long find_bmp(const std::vector<BYTE>& v) {
  for (DWORD at = 0; at < v.size(); ++at) {
    if (!signature_at(v, at, kBmpSignature, sizeof kBmpSignature)) continue;
    const DWORD left = static_cast<DWORD>(v.size()) - at;
    if (left <= kBmpVersion) return -1;
    return left >= (v[at + kBmpVersion] == 0 ? kBmp0Size : kBmpSize) ? static_cast<long>(at) : -1;
  }
  return -1;
}

// Version offset of the last BIT structure whose BIOS entry and version
// bytes lie inside the copy; -1 when there is none.
long find_bit_version(const std::vector<BYTE>& v) {
  long p = -1;
  for (DWORD at = 0; at < v.size(); ++at) {
    if (!signature_at(v, at, kBitSignature, sizeof kBitSignature)) continue;
    DWORD entry = at;
    while (entry + 2 * kBitEntrySize <= v.size() && v[entry + kBitEntrySize] != kBitBiosEntry) entry += kBitEntrySize;
    entry += kBitEntrySize;
    if (entry + kBitEntrySize > v.size()) continue;
    const DWORD q = v[entry + kBitEntryPointer] | v[entry + kBitEntryPointer + 1] << 8;
    if (q + kBitVersionBytes <= v.size()) p = static_cast<long>(q);
  }
  return p;
}

}  // namespace

TX_NVBOOL display_rom_rev_and_crc(TX_EEPROM_ID flash_type, int nvchip_type) {
  if (enable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  DWORD rom_size = 0;
  if (get_rom_size(flash_type, nvchip_type, &rom_size) != NVBOOL_True) {
    std::printf("Error: Getting ROM size.\n");
    disable_prom(nvchip_type);
    return NVBOOL_False;
  }
  QORLIN_PRINTF("ROM size = %u bytes\n", rom_size);
  std::vector<BYTE> copy(rom_size);
  if (read_rom_to_buffer(flash_type, nvchip_type, copy.data(), 0, rom_size) != rom_size) {
    std::printf("Error: did not copy entire ROM.\n");
    disable_prom(nvchip_type);
    return NVBOOL_False;
  }

  const long bmp = find_bmp(copy);
  const long bit = bmp < 0 ? find_bit_version(copy) : -1;
  if (bmp < 0 && bit < 0) {
    std::printf("Error: Did not find EEPROM BIOS Control Block start signature.\n");
    disable_prom(nvchip_type);
    return NVBOOL_False;
  }
  if (bmp >= 0) {
    const DWORD at = static_cast<DWORD>(bmp);
    if (copy[at + kBmpVersion] == 0) {
      std::printf("EEPROM BIOS version is unavailable for Control Block version 0\n");
    } else {
      const BYTE* v = copy.data() + at + kBmpBiosVersion;
      std::printf("EEPROM BIOS version is : ");
      std::printf("%2X.", v[3]);
      std::printf("%02X.", v[2]);
      std::printf("%02X.", v[1]);
      std::printf("%02X\n", v[0]);
    }
  } else {
    const BYTE* v = copy.data() + bit;
    std::printf("EEPROM BIOS version is : %2X.", v[3]);
    std::printf("%02X.", v[2]);
    std::printf("%02X.", v[1]);
    std::printf("%02X.", v[0]);
    std::printf("%02X\n", v[4]);
  }
  const DWORD crc = BufCrc32(copy.data(), rom_size);
  std::printf("EEPROM BIOS ~CRC32  is : %08Xh\n", ~crc);
  return disable_prom(nvchip_type);
}

}  // namespace tarnex
