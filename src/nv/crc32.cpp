#include "nv/crc32.h"

namespace tarnex {

DWORD BufCrc32(const BYTE* buffer, DWORD numBytes) {
  DWORD crc = 0xFFFFFFFF;
  for (DWORD i = 0; i < numBytes; ++i) crc = (crc >> 8) ^ Crc32Table[(crc ^ buffer[i]) & 0xFF];
  return crc;
}

}  // namespace tarnex
