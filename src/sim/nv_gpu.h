#pragma once
// An NVIDIA graphics processor: BAR0 is its register window (16 MB, 32-bit,
// not prefetchable). The video BIOS part hangs off the PROM interface: a
// parallel part on the byte bus of the PROM window at 300000h, or a serial
// part on four lines of the serial ROM control register, which the host can
// drive itself while the bypass bit is set. Either part is reached only while
// the PROM pins are open.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/flash_socket.h"
#include "sim/machine.h"
#include "sim/pci_device.h"
#include "sim/register_file.h"
#include "sim/spi_bitbang.h"

namespace tarnex::sim {

class SerialPins;

constexpr std::uint32_t kNvBar0Size = 16u << 20;

// Register window offsets.
constexpr std::uint32_t kNvRegPmcEnable = 0x200;
constexpr std::uint32_t kNvRegRomControl = 0x1204;
constexpr std::uint32_t kNvRegPromPins = 0x1850;   // 0 opens the PROM pins, 1 closes them
constexpr std::uint32_t kNvRegHostClock = 0xC040;
constexpr std::uint32_t kNvRegStrap = 0x101000;    // read only: the board's straps
constexpr std::uint32_t kNvPromWindow = 0x300000;
constexpr std::uint32_t kNvPromWindowSize = 1u << 20;
// Serial ROM control register bits.
constexpr std::uint32_t kNvRomBypass = 0x01;    // the host drives the lines below
constexpr std::uint32_t kNvRomCsHigh = 0x02;    // chip select, active low
constexpr std::uint32_t kNvRomClock = 0x04;
constexpr std::uint32_t kNvRomDataOut = 0x08;
constexpr std::uint32_t kNvRomDataIn = 0x10;    // from the part, read only

struct NvConfig {
  std::uint32_t strap = 0;          // register 101000h
  bool prom_pins_stuck = false;     // the PROM pins never open; 1850h reads back 1
  bool data_pull_high = true;       // an undriven serial data-in line reads 1
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;  // initial register values
  FlashConfig flash;                // a parallel part on the PROM bus, or a serial part on the lines
};

class NvGpu : public PciDevice, public FlashView {
 public:
  NvGpu(Machine& machine, std::uint8_t bus, std::uint8_t device, std::uint8_t function, NvConfig config);

  std::uint32_t bar_read(int bar, std::uint32_t offset, int width) override;
  void bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value) override;
  std::vector<FlashView*> flash_parts() override;
  const RegisterFile* register_file() const override { return &registers_; }

  // FlashView
  const std::string& part_name() const override { return part_name_; }
  std::vector<std::uint8_t> host_view() override;
  void load_host_view(const std::vector<std::uint8_t>& view) override;
  std::vector<std::uint8_t> part_contents() override;
  const FlashLog& flash_log() const override;
  void watch(VcdTrace* trace, const std::string& scope, bool history) override;
  bool has_flash() const { return flash_ != nullptr || serial_ != nullptr; }
  ParallelFlash* flash() { return flash_.get(); }
  SerialFlash* serial_flash() { return serial_.get(); }

  // A register as the host would read it, without a bus cycle.
  std::uint32_t reg(std::uint32_t offset) const;
  bool prom_open() const { return !config_.prom_pins_stuck && (registers_.value(kNvRegPromPins) & 1) == 0; }
  SpiBitBang& spi() { return spi_; }

 private:
  void register_write(std::uint32_t offset, std::uint32_t value);
  std::uint8_t prom_read8(std::uint32_t offset);
  void prom_write8(std::uint32_t offset, std::uint8_t value);
  std::uint8_t rom_engine_read(std::uint32_t offset);
  void rom_engine_end();

  Machine& machine_;
  NvConfig config_;  // the parts refer to its rows
  RegisterFile registers_;
  std::unique_ptr<ParallelFlash> flash_;
  std::unique_ptr<SerialFlash> serial_;
  SpiBitBang spi_;
  // The GPU's own ROM engine on a serial part: PROM-window reads go out as a
  // READ frame, which goes on while the host reads ascending offsets and
  // ends when the host turns to the lines or the PROM pins.
  bool engine_frame_ = false;
  std::uint32_t engine_next_ = 0;
  SerialPins* pins_ = nullptr;
  std::string part_name_ = "none";
  FlashLog empty_log_;
};

}  // namespace tarnex::sim
