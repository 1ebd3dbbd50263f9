#pragma once
// An ATI display adapter: configuration space, the register window, the I/O
// configuration register and the ROM window wired to its flash part. A
// parallel part sits on the ROM window's byte bus; a serial part hangs off
// the serial-EEPROM engine, which turns window accesses into SPI frames.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/flash_socket.h"
#include "sim/flash_view.h"
#include "sim/machine.h"
#include "sim/parallel_flash.h"
#include "sim/pci_device.h"
#include "sim/register_file.h"
#include "sim/seprom_engine.h"
#include "sim/serial_flash.h"

namespace tarnex::sim {

constexpr std::uint32_t kAtiFrameBufferSize = 128u << 20;
constexpr std::uint32_t kAtiIoSize = 256;
constexpr std::uint32_t kAtiRegisterSize = 64u << 10;
constexpr std::uint32_t kAtiRomSize = kMaxFlashSize;

// Register window offsets.
constexpr std::uint32_t kAtiRegRomCntl = 0x30;        // bit 7: ROM write enable
constexpr std::uint32_t kAtiRegRomType = 0xE4;        // bits 20-23 and 4-7: ROM type fields
constexpr std::uint32_t kAtiRegSepromCntl1 = 0x1C0;   // serial-EEPROM engine control
constexpr std::uint32_t kAtiRegSepromCntl2 = 0x1C4;
// I/O window offset of the ASIC configuration register (bits 16-19: private ID).
constexpr std::uint32_t kAtiIoConfig = 0xE0;

struct RomWriteCondition {
  std::uint32_t reg = kAtiRegRomCntl;
  std::uint32_t mask = 0x80;
  std::uint32_t value = 0x80;
};

struct AtiConfig {
  std::uint8_t rom_type = 4;            // bits 20-23 of E4h
  std::uint8_t rom_type_secondary = 0;  // bits 4-7 of E4h
  std::uint8_t private_id = 0;          // bits 16-19 of the I/O configuration register
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;  // initial register values
  RomWriteCondition rom_write_enable;
  FlashConfig flash;  // a parallel part on the ROM window, or a serial part on the engine
};

class AtiAdapter : public PciDevice, public FlashView {
 public:
  enum Bar { kBarFrameBuffer = 0, kBarIo = 1, kBarRegisters = 2, kBarRom = 3 };

  AtiAdapter(Machine& machine, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
             const AtiConfig& config);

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

 private:
  std::uint32_t register_read(std::uint32_t offset) const;
  void register_write(std::uint32_t offset, std::uint32_t value);
  bool rom_writable() const;
  std::uint8_t rom_read8(std::uint32_t offset);
  void rom_write8(std::uint32_t offset, std::uint8_t value);
  std::uint8_t seprom_instruction() const;

  Machine& machine_;
  AtiConfig config_;  // the parts refer to its rows
  BoardWiring wiring_;
  RegisterFile registers_;
  RegisterFile io_;
  std::unique_ptr<ParallelFlash> flash_;
  std::unique_ptr<SepromEngine> engine_;  // with a serial part only
  std::unique_ptr<SerialFlash> serial_;
  std::string part_name_ = "none";
  FlashLog empty_log_;
};

}  // namespace tarnex::sim
