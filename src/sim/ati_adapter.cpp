#include "sim/ati_adapter.h"

#include "sim/vcd_trace.h"

namespace tarnex::sim {

namespace {

// These fields come from the configuration on every read, so a store to the register doesn't
// change what they show.
constexpr std::uint32_t kRomTypeFields = 0x00F000F0u;
constexpr std::uint32_t kPrivateIdField = 0x000F0000u;

}  // namespace

AtiAdapter::AtiAdapter(Machine& machine, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                       const AtiConfig& config)
    : PciDevice(bus, device, function), machine_(machine), config_(config),
      wiring_(config_.flash.wiring, config_.flash.parallel ? config_.flash.parallel->size : 0),
      registers_(kAtiRegisterSize), io_(kAtiIoSize) {
  kind_ = "ati";
  for (const auto& [offset, value] : config_.registers) registers_.set_value(offset, value);
  io_.set_value(kAtiIoConfig, static_cast<std::uint32_t>(config_.private_id & 0xF) << 16);

  const FlashConfig& f = config_.flash;
  image_file = f.image_path;
  if (f.serial) {
    engine_ = std::make_unique<SepromEngine>(machine_.clock);
    serial_ = build_serial_part(f, engine_->part_clock());
    engine_->attach(*serial_);
    part_name_ = f.serial->name;
    initial_host_view = host_view();
    // a machine file may start the engine in any command
    register_write(kAtiRegSepromCntl1, registers_.value(kAtiRegSepromCntl1));
  } else if (f.parallel) {
    flash_ = build_parallel_part(f, wiring_, machine_.clock);
    part_name_ = f.parallel->name;
    initial_host_view = host_view();
  }
}

std::vector<FlashView*> AtiAdapter::flash_parts() {
  if (!has_flash()) return {};
  return {this};
}

std::vector<std::uint8_t> AtiAdapter::host_view() {
  if (serial_) {
    engine_->sync();
    return serial_->contents();
  }
  if (!flash_) return {};
  return parallel_host_view(*flash_, wiring_);
}

void AtiAdapter::load_host_view(const std::vector<std::uint8_t>& view) {
  if (serial_) {
    engine_->sync();
    serial_->replace_contents(view);
  } else if (flash_) {
    flash_->replace_contents(parallel_part_array(view, wiring_, flash_->size()));
  }
  initial_host_view = host_view();
}

std::vector<std::uint8_t> AtiAdapter::part_contents() {
  if (serial_) return host_view();  // a serial part takes window offsets as its addresses
  if (!flash_) return {};
  return flash_->contents();
}

void AtiAdapter::watch(VcdTrace* trace, const std::string& scope, bool history) {
  if (serial_) {
    engine_->sync();
    if (trace != nullptr) engine_->trace(&trace->serial(scope));
    if (history) serial_->record_history();
  } else if (flash_) {
    if (trace != nullptr) flash_->trace(&trace->parallel(scope, flash_->address_lines()));
    if (history) flash_->record_history();
  }
}

// Returns the member empty_log_ when no part is fitted, so the reference is valid in every case.
const FlashLog& AtiAdapter::flash_log() const {
  if (serial_) return serial_->log();
  return flash_ ? flash_->log() : empty_log_;
}

std::uint32_t AtiAdapter::register_read(std::uint32_t offset) const {
  std::uint32_t v = registers_.value(offset);
  if (offset == kAtiRegRomType) {
    v = (v & ~kRomTypeFields) | (static_cast<std::uint32_t>(config_.rom_type & 0xF) << 20) |
        (static_cast<std::uint32_t>(config_.rom_type_secondary & 0xF) << 4);
  }
  if (engine_ && offset == kAtiRegSepromCntl1 && engine_->busy()) v |= kSepromBusy;
  return v;
}

std::uint32_t AtiAdapter::reg(std::uint32_t offset) const { return register_read(offset & (kAtiRegisterSize - 4)); }

void AtiAdapter::register_write(std::uint32_t offset, std::uint32_t value) {
  if (engine_ && offset == kAtiRegSepromCntl1) {
    registers_.set_value(offset, value & ~kSepromBusy);  // the busy bits are status
    engine_->control(value);
    return;
  }
  registers_.set_value(offset, value);
}

std::uint8_t AtiAdapter::seprom_instruction() const {
  return static_cast<std::uint8_t>(registers_.value(kAtiRegSepromCntl2) >> kSepromInstructionShift);
}

bool AtiAdapter::rom_writable() const {
  const RomWriteCondition& c = config_.rom_write_enable;
  return (register_read(c.reg & (kAtiRegisterSize - 4)) & c.mask) == c.value;
}

std::uint8_t AtiAdapter::rom_read8(std::uint32_t offset) {
  if (engine_) return engine_->read8(offset, seprom_instruction());
  if (!flash_) return 0xFF;
  return wiring_.to_host(flash_->read(wiring_.part_address(offset)));
}

void AtiAdapter::rom_write8(std::uint32_t offset, std::uint8_t value) {
  if (engine_) return engine_->write8(offset, value, seprom_instruction());  // the engine decides, not the write-enable bit
  if (!flash_ || !rom_writable()) return;
  flash_->write(wiring_.part_address(offset), wiring_.to_part(value));
}

std::uint32_t AtiAdapter::bar_read(int bar, std::uint32_t offset, int width) {
  switch (bar) {
    case kBarRegisters:
      return registers_.bus_read(offset, width, [this](std::uint32_t at) { return register_read(at); });
    case kBarIo:
      return io_.bus_read(offset, width, [this](std::uint32_t at) { return io_.value(at); });
    case kBarRom: {
      std::uint32_t v = 0;
      if (engine_) {  // the engine clocks the bytes in ascending order
        for (int i = 0; i < width; ++i)
          v |= static_cast<std::uint32_t>(rom_read8(offset + static_cast<std::uint32_t>(i))) << (8 * i);
        return v;
      }
      for (int i = width - 1; i >= 0; --i) v = v << 8 | rom_read8(offset + static_cast<std::uint32_t>(i));
      return v;
    }
    default:
      return 0;  // frame buffer: not modelled, reads zero
  }
}

void AtiAdapter::bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value) {
  switch (bar) {
    case kBarRegisters:
      registers_.bus_write(offset, width, value, [this](std::uint32_t at, std::uint32_t v) { register_write(at, v); });
      return;
    case kBarIo:
      io_.bus_write(offset, width, value, [this](std::uint32_t at, std::uint32_t v) {
        if (at == kAtiIoConfig)  // the private ID is strapped
          v = (v & ~kPrivateIdField) | (static_cast<std::uint32_t>(config_.private_id & 0xF) << 16);
        io_.set_value(at, v);
      });
      return;
    case kBarRom:
      for (int i = 0; i < width; ++i)
        rom_write8(offset + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(value >> (8 * i)));
      return;
    default:
      return;
  }
}

}  // namespace tarnex::sim
