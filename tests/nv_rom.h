#pragma once
// NVIDIA video BIOS images for tests: the PCI data structure, the board's
// subsystem ID at 56h, a maker record, and the version structures.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnex::test {

using Bytes = std::vector<std::uint8_t>;

struct NvRom {
  std::uint32_t length = 0xC000;
  std::uint16_t device = 0x0322;
  std::uint16_t subsystem = 0x1234;
  std::optional<std::uint8_t> card = std::nullopt;  // a maker record with this card number
  enum Revision { kBmp1, kBmp0, kBit, kBoth, kNone } revision = kBmp1;
  std::uint32_t seed = 7;  // the filler: another seed, another image
};
constexpr std::uint32_t kBmpAt = 0x1000;  // version bytes 01 02 03 04
constexpr std::uint32_t kBitAt = 0x2000;  // its BIOS entry points at 2100h: 12 00 17 05 01
Bytes nv_rom(const NvRom& r);

// stdout of the call.
std::string captured(const std::function<void()>& call);

}  // namespace tarnex::test
