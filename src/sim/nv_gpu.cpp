/*
 * Models a graphics card as a PCI device whose ROM can be a parallel or a serial flash part, or
 * absent. Host accesses arrive in bar_read and bar_write, which split them between the PROM window
 * and the register file. The window reads either kind of part bytewise, while register writes to
 * ROM control can also drive the serial lines bit by bit. Both serial routes share one part and
 * one trace, so a register write to ROM control or the PROM pins first ends an open engine frame.
 */
#include "sim/nv_gpu.h"

#include "sim/vcd_trace.h"

namespace tarnex::sim {

namespace {
constexpr std::uint8_t kUndriven = 0xFF;  // the PROM bus with nothing answering
constexpr std::uint32_t kPromPinsClosed = 1;
// The ROM engine's serial frames: READ, and the time it gives each byte on
// the lines (a header and a data byte fit in one host access).
constexpr std::uint8_t kSpiRead = 0x03;
constexpr std::uint64_t kRomEngineByteNs = 60;
}  // namespace

// config is moved from here, so the body reads config_; spi_ is also built from it, so config_
// must be declared before spi_.
NvGpu::NvGpu(Machine& machine, std::uint8_t bus, std::uint8_t device, std::uint8_t function, NvConfig config)
    : PciDevice(bus, device, function), machine_(machine), config_(std::move(config)), registers_(kNvBar0Size),
      spi_(config_.data_pull_high) {
  kind_ = "nvidia";
  registers_.set_value(kNvRegPromPins, kPromPinsClosed);  // closed at power-up
  // Applied after the power-up default, so a configured value can override the closed pins.
  for (const auto& [offset, value] : config_.registers) registers_.set_value(offset, value);
  // The data-in bit is never stored: reg() ORs in the live line, and a stored 1 would hide a low
  // level.
  registers_.set_value(kNvRegRomControl, registers_.value(kNvRegRomControl) & ~kNvRomDataIn);

  const FlashConfig& f = config_.flash;
  image_file = f.image_path;
  // A parallel part wins if both are configured.
  if (f.parallel) {
    flash_ = build_parallel_part(f, BoardWiring(Wiring::Straight, f.parallel->size), machine_.clock);
    part_name_ = f.parallel->name;
  } else if (f.serial) {
    serial_ = build_serial_part(f, machine_.clock);
    spi_.attach(serial_.get());
    part_name_ = f.serial->name;
  }
  if (has_flash()) initial_host_view = host_view();
}

std::vector<FlashView*> NvGpu::flash_parts() {
  if (!has_flash()) return {};
  return {this};
}

std::uint32_t NvGpu::reg(std::uint32_t offset) const {
  switch (offset) {
    case kNvRegRomControl: return registers_.value(offset) | (spi_.data_in() ? kNvRomDataIn : 0);
    case kNvRegPromPins: return config_.prom_pins_stuck ? kPromPinsClosed : registers_.value(offset);
    case kNvRegStrap: return config_.strap;
    default: return registers_.value(offset);
  }
}

void NvGpu::register_write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kNvRegStrap: return;  // straps are pins, not storage
    case kNvRegPromPins:
      rom_engine_end();
      registers_.set_value(offset, value);
      return;
    case kNvRegRomControl: {
      rom_engine_end();
      registers_.set_value(offset, value & ~kNvRomDataIn);
      // Without the bypass the GPU keeps the part released and the clock low.
      // The lines reach the part only through open PROM pins.
      const bool bypass = (value & kNvRomBypass) != 0 && prom_open();
      // With bypass off or the pins closed, chip select goes high and the clock low, whatever the
      // other bits say.
      spi_.drive(!bypass || (value & kNvRomCsHigh) != 0, bypass && (value & kNvRomClock) != 0,
                 (value & kNvRomDataOut) != 0);
      return;
    }
    default: registers_.set_value(offset, value);
  }
}

std::uint8_t NvGpu::prom_read8(std::uint32_t offset) {
  if (!prom_open()) return kUndriven;
  if (flash_) return flash_->read(offset);
  if (serial_) return rom_engine_read(offset);
  return kUndriven;
}

std::uint8_t NvGpu::rom_engine_read(std::uint32_t offset) {
  // Reads at 0x100 then 0x101 share one frame; a jump to 0x200 ends it and sends a new header.
  const bool new_frame = !engine_frame_ || offset != engine_next_;
  if (new_frame) rom_engine_end();
  engine_frame_ = true;
  engine_next_ = offset + 1;
  const std::uint8_t v = serial_->engine_read(offset, new_frame);
  if (pins_ != nullptr) {
    std::uint64_t t = machine_.clock.now_ns;
    const std::uint8_t pull = config_.data_pull_high ? 0xFF : 0x00;  // the part does not drive SO yet
    // Offset 0x012345 is traced as 03 01 23 45, taking 240 ns, so the data byte spans 240 to 300
    // ns after now. A continued read starts its data byte at once.
    if (new_frame) {
      pins_->select(t);
      for (std::uint8_t b : {kSpiRead, static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
                             static_cast<std::uint8_t>(offset)}) {
        pins_->byte(t, t + kRomEngineByteNs, b, pull);
        t += kRomEngineByteNs;
      }
    }
    pins_->byte(t, t + kRomEngineByteNs, 0x00, v);
  }
  return v;
}

void NvGpu::rom_engine_end() {
  if (!engine_frame_) return;
  engine_frame_ = false;
  if (pins_ != nullptr) pins_->release(machine_.clock.now_ns);
}

void NvGpu::prom_write8(std::uint32_t offset, std::uint8_t value) {
  // Window writes reach only a parallel part; a serial one ignores them.
  if (prom_open() && flash_) flash_->write(offset, value);
}

std::uint32_t NvGpu::bar_read(int, std::uint32_t offset, int width) {
  // Unsigned subtraction wraps offsets below the window to huge values, so one compare checks both
  // ends.
  if (offset - kNvPromWindow < kNvPromWindowSize) {
    std::uint32_t v = 0;
    // Lowest address goes in the lowest byte: 55 AA reads as 0xAA55.
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(prom_read8(offset - kNvPromWindow + i)) << (8 * i);
    return v;
  }
  return registers_.bus_read(offset, width, [&](std::uint32_t aligned) { return reg(aligned); });
}

void NvGpu::bar_write(int, std::uint32_t offset, int width, std::uint32_t value) {
  if (offset - kNvPromWindow < kNvPromWindowSize) {
    for (int i = 0; i < width; ++i)
      prom_write8(offset - kNvPromWindow + i, static_cast<std::uint8_t>(value >> (8 * i)));
    return;
  }
  registers_.bus_write(offset, width, value,
                       [&](std::uint32_t aligned, std::uint32_t merged) { register_write(aligned, merged); });
}

std::vector<std::uint8_t> NvGpu::host_view() {
  if (flash_) return flash_->contents();
  if (serial_) return serial_->contents();
  return {};
}

void NvGpu::load_host_view(const std::vector<std::uint8_t>& view) {
  if (flash_) flash_->replace_contents(view);  // wired straight
  else if (serial_) serial_->replace_contents(view);
  // Read back from the part, so the baseline is what it really holds.
  initial_host_view = host_view();
}

std::vector<std::uint8_t> NvGpu::part_contents() { return host_view(); }  // the PROM bus is wired straight

void NvGpu::watch(VcdTrace* trace, const std::string& scope, bool history) {
  if (flash_) {
    if (trace != nullptr) flash_->trace(&trace->parallel(scope, flash_->address_lines()));
    if (history) flash_->record_history();
  } else if (serial_) {
    if (trace != nullptr) {
      // pins_ points into the trace, which must outlive its use here; bit-banged and engine frames
      // both go to it.
      pins_ = &trace->serial(scope, spi_.data_in());
      spi_.trace(pins_, machine_.clock);
    }
    if (history) serial_->record_history();
  }
}

const FlashLog& NvGpu::flash_log() const {
  if (flash_) return flash_->log();
  if (serial_) return serial_->log();
  // A reference is returned, so a member log stands in when no part is fitted.
  return empty_log_;
}

}  // namespace tarnex::sim
