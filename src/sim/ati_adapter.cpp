#include "sim/ati_adapter.h"

#include <cstdio>

namespace tarnex::sim {

namespace {

// Remapped boards: window address bit k carries part address bit kAddressLine[k],
// window data bit k carries part data bit kDataLine[k].
constexpr int kAddressLine[16] = {1, 2, 3, 4, 5, 6, 7, 12, 14, 13, 0, 8, 15, 10, 11, 9};
constexpr int kDataLine[8] = {0, 1, 2, 4, 5, 6, 7, 3};

constexpr std::uint32_t kRomTypeFields = 0x00F000F0u;
constexpr std::uint32_t kPrivateIdField = 0x000F0000u;

}  // namespace

AtiAdapter::AtiAdapter(Machine& machine, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                       const AtiConfig& config)
    : PciDevice(bus, device, function), machine_(machine), config_(config),
      registers_(kAtiRegisterSize / 4, 0), address_map_(65536) {
  kind_ = "ati";
  for (const auto& [offset, value] : config_.registers) registers_[(offset & (kAtiRegisterSize - 1)) >> 2] = value;
  io_[kAtiIoConfig >> 2] = static_cast<std::uint32_t>(config_.private_id & 0xF) << 16;

  for (std::uint32_t o = 0; o < 65536; ++o) {
    std::uint32_t a = o;
    if (config_.wiring == Wiring::Remapped) {
      a = 0;
      for (int k = 0; k < 16; ++k)
        if (o & (1u << k)) a |= 1u << kAddressLine[k];
    } else if (config_.wiring == Wiring::Inverted) {
      a = ~o & 0xFFFF;
    }
    address_map_[o] = static_cast<std::uint16_t>(a);
  }
  for (unsigned x = 0; x < 256; ++x) {
    unsigned p = x;
    if (config_.wiring == Wiring::Remapped) {
      p = 0;
      for (int k = 0; k < 8; ++k)
        if (x & (1u << k)) p |= 1u << kDataLine[k];
    } else if (config_.wiring == Wiring::Inverted) {
      p = ~x & 0xFF;
    }
    to_part_[x] = static_cast<std::uint8_t>(p);
    to_host_[p] = static_cast<std::uint8_t>(x);
  }

  if (config_.part != nullptr) {
    spec_ = config_.variant ? *config_.variant : *config_.part;
    const std::uint32_t size = spec_.size;
    std::vector<std::uint8_t> array(size, 0xFF);
    for (std::uint32_t o = 0; o < size; ++o) {
      const std::uint8_t host = o < config_.image.size() ? config_.image[o] : 0xFF;
      array[part_address(o)] = to_part_[host];
    }
    // stuck bits are given as the host sees them; the part sees them through the wiring
    FlashFaults faults = config_.faults;
    for (StuckBits& s : faults.stuck_bits) {
      const std::uint8_t mask = config_.wiring == Wiring::Inverted ? s.mask : to_part_[s.mask];
      s.value = static_cast<std::uint8_t>(to_part_[s.value] & mask);
      s.mask = mask;
      s.offset = part_address(s.offset);
    }
    flash_ = std::make_unique<ParallelFlash>(spec_, machine_.clock, std::move(array), config_.data_protected,
                                             std::move(faults));
    part_name_ = spec_.name;
    initial_host_view = host_view();
  }
}

std::uint32_t AtiAdapter::part_address(std::uint32_t window_offset) const {
  std::uint32_t a = address_map_[window_offset & 0xFFFF];
  std::uint32_t high = window_offset & 0x10000;
  if (config_.wiring == Wiring::Inverted) high ^= 0x10000;
  a |= high;
  return config_.part ? a & (spec_.size - 1) : a;
}

std::vector<std::uint8_t> AtiAdapter::host_view() {
  std::vector<std::uint8_t> view;
  if (!flash_) return view;
  const std::uint32_t size = flash_->size();
  view.resize(size);
  for (std::uint32_t o = 0; o < size; ++o) view[o] = to_host_[flash_->peek(part_address(o))];
  return view;
}

const FlashLog& AtiAdapter::flash_log() const { return flash_ ? flash_->log() : empty_log_; }

std::uint32_t AtiAdapter::register_read(std::uint32_t offset) const {
  const std::uint32_t index = (offset & (kAtiRegisterSize - 1)) >> 2;
  std::uint32_t v = registers_[index];
  if (index == (kAtiRegRomType >> 2)) {
    v = (v & ~kRomTypeFields) | (static_cast<std::uint32_t>(config_.rom_type & 0xF) << 20) |
        (static_cast<std::uint32_t>(config_.rom_type_secondary & 0xF) << 4);
  }
  return v;
}

std::uint32_t AtiAdapter::reg(std::uint32_t offset) const { return register_read(offset); }

void AtiAdapter::register_write(std::uint32_t offset, std::uint32_t value) {
  registers_[(offset & (kAtiRegisterSize - 1)) >> 2] = value;
}

bool AtiAdapter::rom_writable() const {
  const RomWriteCondition& c = config_.rom_write_enable;
  return (register_read(c.reg) & c.mask) == c.value;
}

std::uint8_t AtiAdapter::rom_read8(std::uint32_t offset) {
  if (!flash_) return 0xFF;
  return to_host_[flash_->read(part_address(offset))];
}

void AtiAdapter::rom_write8(std::uint32_t offset, std::uint8_t value) {
  if (!flash_ || !rom_writable()) return;
  flash_->write(part_address(offset), to_part_[value]);
}

std::uint32_t AtiAdapter::bar_read(int bar, std::uint32_t offset, int width) {
  switch (bar) {
    case kBarRegisters: {
      const std::uint32_t v = register_read(offset & ~3u);
      const unsigned shift = 8 * (offset & 3);
      if (width == 4) return v;
      if (width == 2) return (v >> shift) & 0xFFFF;
      return (v >> shift) & 0xFF;
    }
    case kBarIo: {
      const std::uint32_t v = io_[(offset & (kAtiIoSize - 1)) >> 2];
      const unsigned shift = 8 * (offset & 3);
      if (width == 4) return v;
      if (width == 2) return (v >> shift) & 0xFFFF;
      return (v >> shift) & 0xFF;
    }
    case kBarRom: {
      std::uint32_t v = 0;
      for (int i = width - 1; i >= 0; --i) v = v << 8 | rom_read8(offset + static_cast<std::uint32_t>(i));
      return v;
    }
    default:
      return 0;  // frame buffer: not modelled, reads zero
  }
}

void AtiAdapter::bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value) {
  switch (bar) {
    case kBarRegisters: {
      if (width == 4) {
        register_write(offset & ~3u, value);
        return;
      }
      const unsigned shift = 8 * (offset & 3);
      const std::uint32_t lanes = (width == 2 ? 0xFFFFu : 0xFFu) << shift;
      const std::uint32_t index = (offset & (kAtiRegisterSize - 1)) >> 2;
      registers_[index] = (registers_[index] & ~lanes) | ((value << shift) & lanes);
      return;
    }
    case kBarIo: {
      const std::uint32_t index = (offset & (kAtiIoSize - 1)) >> 2;
      const unsigned shift = 8 * (offset & 3);
      const std::uint32_t lanes = (width == 4 ? 0xFFFFFFFFu : (width == 2 ? 0xFFFFu : 0xFFu) << shift);
      std::uint32_t v = (io_[index] & ~lanes) | ((value << shift) & lanes);
      if (index == (kAtiIoConfig >> 2))  // the private ID is strapped
        v = (v & ~kPrivateIdField) | (static_cast<std::uint32_t>(config_.private_id & 0xF) << 16);
      io_[index] = v;
      return;
    }
    case kBarRom:
      for (int i = 0; i < width; ++i)
        rom_write8(offset + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(value >> (8 * i)));
      return;
    default:
      return;
  }
}

}  // namespace tarnex::sim
