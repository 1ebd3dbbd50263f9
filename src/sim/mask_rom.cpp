#include "sim/mask_rom.h"

namespace tarnex::sim {

namespace {

// No command decoder, no ID bytes of its own, nothing to program or erase.
constexpr ParallelPartRow kMaskRomRow = {
    .name = kMaskRomName,
    .manufacturer = 0xFF,
    .device = 0xFF,
    .size = kMaxFlashSize,
    .kind = ParallelKind::Jedec,
    .command_mask = 0x7FFF,
    .sectors = {},
    .blocks = {},
    .page_size = 0,
    .sdp_required = false,
    .byte_program_ns = 0,
    .sector_erase_ns = 0,
    .block_erase_ns = 0,
    .chip_erase_ns = 0,
    .page_write_ns = 0,
    .byte_load_ns = 0,
    .note = "mask ROM: read-only, no commands",
};

}  // namespace

void fit_mask_rom(FlashConfig& config, std::uint32_t size) {
  config.serial.reset();
  config.parallel = kMaskRomRow;
  config.parallel->size = size;
  config.faults.ignore_writes = true;  // every bus write, commands included
}

std::uint32_t mask_rom_size(std::uint32_t image_size) {
  std::uint32_t size = 1;
  while (size < image_size) size <<= 1;
  return size;
}

}  // namespace tarnex::sim
