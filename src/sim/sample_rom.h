#pragma once
#include <cstdint>
#include <vector>

namespace tarnex::sim {

// A small PCI expansion ROM for the built-in machine: 55h AAh, the length in
// 512-byte blocks, a PCI data structure, a sign-on text, a correct byte sum.
std::vector<std::uint8_t> sample_rom(std::uint16_t vendor, std::uint16_t device, std::uint32_t length = 0x8000);

}  // namespace tarnex::sim
