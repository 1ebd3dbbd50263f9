#pragma once
// CRC-32 of a ROM image: the reflected IEEE 802.3 polynomial, register
// started at all ones and left uncomplemented.
#include <array>

#include "platform/types.h"

namespace tarnex {

constexpr DWORD kCrc32PolynomialReflected = 0xEDB88320;

constexpr std::array<DWORD, 256> make_crc32_table() {
  std::array<DWORD, 256> t{};
  for (DWORD n = 0; n < 256; ++n) {
    DWORD c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrc32PolynomialReflected ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

inline constexpr std::array<DWORD, 256> Crc32Table = make_crc32_table();
static_assert(Crc32Table[1] == 0x77073096);

// The CRC register after the last byte; its complement is the common CRC-32.
DWORD BufCrc32(const BYTE* buffer, DWORD numBytes);

}  // namespace tarnex
