/*
 * Keeps a PCI function's configuration space as 256 bytes beside an equal-sized mask of the bits
 * software may change. Set-up calls write the bytes directly; add_bar also derives the mask from
 * the BAR size, so config_write needs no special case for BAR sizing. The decoders read the
 * command register and BARs back from the same bytes on each access, so a remapped or disabled
 * range takes effect at once.
 */
#include "sim/pci_device.h"

namespace tarnex::sim {

PciDevice::PciDevice(std::uint8_t bus, std::uint8_t device, std::uint8_t function)
    : bus_(bus), device_(device), function_(function) {
  // command register: I/O, memory, bus master, and the usual low control bits
  writable_[kCfgCommand] = 0xFF;
  // Bits 8 to 10 can be written; 11 to 15 keep their set-up value.
  writable_[kCfgCommand + 1] = 0x07;
  writable_[kCfgInterruptLine] = 0xFF;
}

void PciDevice::set_config16(std::uint8_t offset, std::uint16_t value) {
  config_[offset] = static_cast<std::uint8_t>(value);
  config_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PciDevice::set_config32(std::uint8_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) config_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t PciDevice::config32(std::uint8_t offset) const {
  std::uint32_t v = 0;
  // Starts at the highest byte so the lowest ends in bits 0 to 7; the mask wraps past FFh to stay
  // inside the array.
  for (int i = 3; i >= 0; --i) v = v << 8 | config_[(offset + i) & 0xFF];
  return v;
}

std::uint32_t PciDevice::config_read(std::uint8_t offset, int width) const {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | config_[(offset + i) & 0xFF];
  return v;
}

void PciDevice::config_write(std::uint8_t offset, int width, std::uint32_t value) {
  for (int i = 0; i < width; ++i) {
    const int at = (offset + i) & 0xFF;
    const std::uint8_t b = static_cast<std::uint8_t>(value >> (8 * i));
    config_[at] = static_cast<std::uint8_t>((config_[at] & ~writable_[at]) | (b & writable_[at]));
  }
}

void PciDevice::add_bar(const BarLayout& bar, std::uint32_t initial) {
  std::uint32_t mask;   // writable address bits
  std::uint32_t fixed;  // read-only type bits
  switch (bar.kind) {
    case BarKind::Memory:
      // A 16 MiB prefetchable BAR gets mask FF000000h, so writing FFFFFFFFh reads back FF000008h,
      // from which software works out the size.
      mask = ~(bar.size - 1) & ~0xFu;
      fixed = bar.prefetchable ? 0x8u : 0x0u;
      break;
    case BarKind::Io:
      mask = ~(bar.size - 1) & 0xFFFCu;
      fixed = 0x1u;
      break;
    default:
      // The enable bit stays writable although it lies below the address bits.
      mask = (~(bar.size - 1) & ~0x7FFu) | kRomBarEnable;
      fixed = 0;
      break;
  }
  set_config32(bar.offset, (initial & mask) | fixed);
  for (int i = 0; i < 4; ++i) writable_[bar.offset + i] = static_cast<std::uint8_t>(mask >> (8 * i));
  bars_.push_back(bar);
}

void PciDevice::set_capabilities(const std::vector<std::uint8_t>& ids) {
  if (ids.empty()) {
    config_[kCfgCapPointer] = 0;
    return;
  }
  set_config16(0x06, static_cast<std::uint16_t>(config_read(0x06, 2) | 0x0010));  // status: list present
  std::uint8_t at = 0x40;
  config_[kCfgCapPointer] = at;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Ids 01h, 05h give 01h 50h at 40h and 05h 00h at 50h; the zero ends the list.
    const std::uint8_t next = i + 1 < ids.size() ? static_cast<std::uint8_t>(at + 0x10) : 0;
    config_[at] = ids[i];
    config_[at + 1] = next;
    at = next;
  }
}

int PciDevice::decode_memory(std::uint32_t address, std::uint32_t* offset) const {
  const std::uint16_t cmd = command();
  if ((cmd & kCommandMemory) == 0) return -1;
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const BarLayout& b = bars_[i];
    if (b.kind == BarKind::Io) continue;
    const std::uint32_t v = config32(b.offset);
    if (b.kind == BarKind::Rom && (v & kRomBarEnable) == 0) continue;
    const std::uint32_t base = v & ~(b.size - 1);
    // The unsigned difference wraps to a huge number for an address below base, so one comparison
    // checks both ends.
    if (address - base < b.size) {
      *offset = address - base;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int PciDevice::decode_io(std::uint16_t port, std::uint32_t* offset) const {
  if ((command() & kCommandIo) == 0) return -1;
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const BarLayout& b = bars_[i];
    if (b.kind != BarKind::Io) continue;
    const std::uint32_t base = config32(b.offset) & ~(b.size - 1) & 0xFFFFu;
    if (static_cast<std::uint32_t>(port) - base < b.size) {
      *offset = port - base;
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::uint32_t PciDevice::bar_read(int, std::uint32_t, int width) {
  // Width 4 is separate because shifting a 32-bit value by 32 is undefined.
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void PciDevice::bar_write(int, std::uint32_t, int, std::uint32_t) {}

}  // namespace tarnex::sim
