/*
 * Builds an expansion ROM image in layers: pseudo-random filler first, then the header, PCI data
 * structure and sign-on text over it. The checksum must come last because it covers all the bytes
 * before it.
 */
#include "sim/sample_rom.h"

#include <cstring>

namespace tarnex::sim {

std::vector<std::uint8_t> sample_rom(std::uint16_t vendor, std::uint16_t device, std::uint32_t length) {
  std::vector<std::uint8_t> rom(length);
  // code-like filler: deterministic, rarely FFh
  std::uint32_t x = 0x2545F491u ^ device;
  for (auto& b : rom) {
    // Xorshift would stick at zero, but the seed cannot be zero: the 16-bit device id leaves its
    // upper half untouched.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  // header byte 2 counts 512-byte blocks up to 255; a 128 KB image keeps 255
  const std::uint16_t blocks = static_cast<std::uint16_t>(length / 512 > 255 ? 255 : length / 512);
  const std::uint16_t pcir = 0x40;
  rom[0] = 0x55;
  rom[1] = 0xAA;
  rom[2] = static_cast<std::uint8_t>(blocks);
  rom[3] = 0xCB;  // retf: the init entry does nothing
  rom[0x18] = pcir & 0xFF;
  rom[0x19] = pcir >> 8;
  // The default length 8000h gives 64 blocks, stored low byte first as 40h 00h.
  const std::uint8_t pci_data[24] = {'P', 'C', 'I', 'R',
                                     static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
                                     static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(device >> 8),
                                     0, 0, 24, 0, 0, 0x00, 0x00, 0x03,
                                     static_cast<std::uint8_t>(length / 512), static_cast<std::uint8_t>(length / 512 >> 8),
                                     0, 0, 0x00, 0x80, 0, 0};
  std::memcpy(&rom[pcir], pci_data, sizeof pci_data);
  const char sign_on[] = "tarnex sample video BIOS\r\n";
  std::memcpy(&rom[0x80], sign_on, sizeof sign_on);
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i + 1 < length; ++i) sum = static_cast<std::uint8_t>(sum + rom[i]);
  // Brings the byte sum to zero modulo 256: a sum of 34h needs CCh, and a sum of 0 needs 0.
  rom[length - 1] = static_cast<std::uint8_t>(0x100 - sum);
  return rom;
}

}  // namespace tarnex::sim
