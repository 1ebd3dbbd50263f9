#pragma once
// A mask ROM in the flash socket: the image is in the silicon. Reads give it;
// every bus write vanishes, so no command sequence is ever decoded and the
// part never leaves read-array (a product-ID read shows array data). Cards
// whose ROM is no flash at all, such as an emulator's, carry one.
#include <cstdint>

#include "sim/flash_socket.h"

namespace tarnex::sim {

constexpr const char* kMaskRomName = "rom";

// Fits a mask ROM of `size` bytes (a power of two) in the socket.
void fit_mask_rom(FlashConfig& config, std::uint32_t size);

// The size a mask ROM holding `image_size` bytes has: the next power of two
// (address lines come in whole bits), at least one byte.
std::uint32_t mask_rom_size(std::uint32_t image_size);

}  // namespace tarnex::sim
