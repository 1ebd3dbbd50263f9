/*
 * Models the configuration space of one PCI function and the address ranges it claims. Bytes
 * written through config_write pass a per-bit write mask, while set_config16 and set_config32
 * store past it. All three rebuild the claim lists from the command register and the BARs, and the
 * decode calls search only those lists.
 */
#include "sim/pci_device.h"

namespace tarnex::sim {

PciDevice::PciDevice(std::uint8_t bus, std::uint8_t device, std::uint8_t function)
    : bus_(bus), device_(device), function_(function) {
  // command register: I/O, memory, bus master, and the usual low control bits
  writable_[kCfgCommand] = 0xFF;
  // Bits 8 to 10 stay writable: SERR# enable, fast back-to-back enable and interrupt disable.
  writable_[kCfgCommand + 1] = 0x07;
  writable_[kCfgInterruptLine] = 0xFF;
}

void PciDevice::set_config16(std::uint8_t offset, std::uint16_t value) {
  config_[offset] = static_cast<std::uint8_t>(value);
  config_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  refresh_decode();
}

void PciDevice::set_config32(std::uint8_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) config_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  refresh_decode();
}

std::uint32_t PciDevice::config32(std::uint8_t offset) const {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | config_[(offset + i) & 0xFF];
  return v;
}

std::uint32_t PciDevice::config_read(std::uint8_t offset, int width) const {
  if (width == 4 && offset <= 0xFC)  // the common case, a naturally aligned dword
    return static_cast<std::uint32_t>(config_[offset]) | static_cast<std::uint32_t>(config_[offset + 1]) << 8 |
           static_cast<std::uint32_t>(config_[offset + 2]) << 16 | static_cast<std::uint32_t>(config_[offset + 3]) << 24;
  std::uint32_t v = 0;
  // Offsets wrap at 256: a dword read at FEh takes its upper two bytes from 00h and 01h.
  for (int i = width - 1; i >= 0; --i) v = v << 8 | config_[(offset + i) & 0xFF];
  return v;
}

void PciDevice::config_write(std::uint8_t offset, int width, std::uint32_t value) {
  for (int i = 0; i < width; ++i) {
    const int at = (offset + i) & 0xFF;
    const std::uint8_t b = static_cast<std::uint8_t>(value >> (8 * i));
    // BAR sizing rests on this merge: FFFFFFFFh written to a 4 KiB memory BAR leaves FFFFF000h
    // plus its type bits.
    config_[at] = static_cast<std::uint8_t>((config_[at] & ~writable_[at]) | (b & writable_[at]));
  }
  refresh_decode();
}

// The size must be a power of two, since the mask is built from size - 1: 20h bytes of I/O give
// FFE0h.
void PciDevice::add_bar(const BarLayout& bar, std::uint32_t initial) {
  std::uint32_t mask;   // writable address bits
  std::uint32_t fixed;  // read-only type bits
  switch (bar.kind) {
    case BarKind::Memory:
      mask = ~(bar.size - 1) & ~0xFu;
      fixed = bar.prefetchable ? 0x8u : 0x0u;
      break;
    case BarKind::Io:
      mask = ~(bar.size - 1) & 0xFFFCu;
      fixed = 0x1u;
      break;
    default:
      // ROM address bits below 2 KiB stay fixed at zero; only the enable bit is writable down
      // there.
      mask = (~(bar.size - 1) & ~0x7FFu) | kRomBarEnable;
      fixed = 0;
      break;
  }
  set_config32(bar.offset, (initial & mask) | fixed);
  for (int i = 0; i < 4; ++i) writable_[bar.offset + i] = static_cast<std::uint8_t>(mask >> (8 * i));
  bars_.push_back(bar);
  // The refresh inside set_config32 ran before this BAR was in the list, so its claim appears only
  // now.
  refresh_decode();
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
    // Entries sit 10h apart and a zero link ends the chain: two ids give 40h -> 50h -> 0.
    const std::uint8_t next = i + 1 < ids.size() ? static_cast<std::uint8_t>(at + 0x10) : 0;
    config_[at] = ids[i];
    config_[at + 1] = next;
    at = next;
  }
}

void PciDevice::refresh_decode() {
  memory_claims_.clear();
  io_claims_.clear();
  const std::uint16_t cmd = command();
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const BarLayout& b = bars_[i];
    const std::uint32_t v = config32(b.offset);
    if (b.kind == BarKind::Io) {
      if (cmd & kCommandIo) io_claims_.push_back({v & ~(b.size - 1) & 0xFFFFu, b.size, static_cast<int>(i)});
      continue;
    }
    if ((cmd & kCommandMemory) == 0) continue;
    if (b.kind == BarKind::Rom && (v & kRomBarEnable) == 0) continue;
    memory_claims_.push_back({v & ~(b.size - 1), b.size, static_cast<int>(i)});
  }
}

int PciDevice::decode_memory(std::uint32_t address, std::uint32_t* offset) const {
  for (const Claim& c : memory_claims_) {
    // An address below the base wraps to a large unsigned value, so one compare checks both ends,
    // even for a range ending at FFFFFFFFh.
    if (address - c.base < c.size) {
      *offset = address - c.base;
      return c.bar;
    }
  }
  return -1;
}

int PciDevice::decode_io(std::uint16_t port, std::uint32_t* offset) const {
  for (const Claim& c : io_claims_) {
    if (static_cast<std::uint32_t>(port) - c.base < c.size) {
      *offset = port - c.base;
      return c.bar;
    }
  }
  return -1;
}

std::uint32_t PciDevice::bar_read(int, std::uint32_t, int width) {
  // All ones at the access width; 4 is handled apart because shifting a 32-bit value by 32 is
  // undefined.
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void PciDevice::bar_write(int, std::uint32_t, int, std::uint32_t) {}

}  // namespace tarnex::sim
