#pragma once
// An ATI display adapter: configuration space, the register window, the I/O
// configuration register and the ROM window wired to its flash part. A
// parallel part sits on the ROM window's byte bus; a serial part hangs off
// the serial-EEPROM engine, which turns window accesses into SPI frames.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/parallel_flash.h"
#include "sim/pci_device.h"
#include "sim/serial_flash.h"

namespace tarnex::sim {

enum class Wiring {
  Straight,  // window address and data lines are the part's
  Remapped,  // address bits 0-15 and data bits permuted on the board
  Inverted,  // every address and data line passes an inverting driver
};

constexpr std::uint32_t kAtiFrameBufferSize = 128u << 20;
constexpr std::uint32_t kAtiIoSize = 256;
constexpr std::uint32_t kAtiRegisterSize = 64u << 10;
constexpr std::uint32_t kAtiRomSize = 128u << 10;

// Register window offsets.
constexpr std::uint32_t kAtiRegRomCntl = 0x30;        // bit 7: ROM write enable
constexpr std::uint32_t kAtiRegRomType = 0xE4;        // bits 20-23 and 4-7: ROM type fields
constexpr std::uint32_t kAtiRegSepromCntl1 = 0x1C0;   // serial-EEPROM engine control
constexpr std::uint32_t kAtiRegSepromCntl2 = 0x1C4;
// Serial-EEPROM engine, control register 1C0h: the command in the low bits,
// the page-write byte count less one in bits 16-23, busy in bits 8 and 12.
constexpr std::uint32_t kSepromCmdIdle = 0x000;
constexpr std::uint32_t kSepromCmdWriteEnable = 0x001;
constexpr std::uint32_t kSepromCmdWriteDisable = 0x002;
constexpr std::uint32_t kSepromCmdWriteStatus = 0x008;
constexpr std::uint32_t kSepromCmdRead = 0x010;
constexpr std::uint32_t kSepromCmdPageWrite = 0x200;
constexpr std::uint32_t kSepromBusy = 0x1100;
// Register 1C4h bits 16-23: an instruction byte that replaces the command's own.
constexpr unsigned kSepromInstructionShift = 16;
// Time the engine takes to shift one byte.
constexpr std::uint64_t kSepromByteNs = 1000;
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
  // flash
  const ParallelPartRow* part = nullptr;  // null: no part fitted
  std::optional<ParallelPartRow> variant;  // a relabelled or odd part: the catalogue row changed
  const SerialPartRow* serial_part = nullptr;  // a serial part on the serial-EEPROM engine instead
  std::optional<SerialPartRow> serial_variant;  // its row changed, as for parallel parts
  Wiring wiring = Wiring::Straight;
  bool data_protected = false;     // parallel: software data protection on; serial: BP bits set
  FlashFaults faults;                // stuck bits in the host's view: window offset and data lines
  std::vector<std::uint8_t> image;  // host view, padded with FFh to the part size
};

class AtiAdapter : public PciDevice, public FlashView {
 public:
  enum Bar { kBarFrameBuffer = 0, kBarIo = 1, kBarRegisters = 2, kBarRom = 3 };

  AtiAdapter(Machine& machine, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
             const AtiConfig& config);

  std::uint32_t bar_read(int bar, std::uint32_t offset, int width) override;
  void bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value) override;

  // FlashView
  const std::string& part_name() const override { return part_name_; }
  std::vector<std::uint8_t> host_view() override;
  const FlashLog& flash_log() const override;
  bool has_flash() const { return flash_ != nullptr || serial_ != nullptr; }
  ParallelFlash* flash() { return flash_.get(); }
  SerialFlash* serial_flash() { return serial_.get(); }

  std::uint32_t reg(std::uint32_t offset) const;
  // Window offset to part address, and the data lines in both directions.
  std::uint32_t part_address(std::uint32_t window_offset) const;
  std::uint8_t to_part(std::uint8_t host) const { return to_part_[host]; }
  std::uint8_t to_host(std::uint8_t part) const { return to_host_[part]; }

 private:
  std::uint32_t register_read(std::uint32_t offset) const;
  void register_write(std::uint32_t offset, std::uint32_t value);
  bool rom_writable() const;
  std::uint8_t rom_read8(std::uint32_t offset);
  void rom_write8(std::uint32_t offset, std::uint8_t value);

  // The serial-EEPROM engine.
  enum class SepromCommand : std::uint8_t { Idle, WriteEnable, WriteDisable, WriteStatus, Read, PageWrite, Other };
  enum class SepromFrame : std::uint8_t { None, Reply, ReadArray, PageWrite };
  void seprom_control(std::uint32_t value);
  std::uint8_t seprom_read8(std::uint32_t offset);
  void seprom_write8(std::uint32_t offset, std::uint8_t value);
  void seprom_sync();
  std::uint8_t seprom_shift(std::uint8_t out);
  void seprom_begin(std::uint8_t instruction);
  void seprom_address(std::uint32_t offset);
  void seprom_end();
  void seprom_write_enable();
  std::uint8_t seprom_instruction(std::uint8_t own) const;

  Machine& machine_;
  AtiConfig config_;
  ParallelPartRow row_{};  // the fitted part's row (its variant where one is given)
  SerialPartRow serial_row_{};  // the same for a serial part
  std::vector<std::uint32_t> registers_;
  std::array<std::uint32_t, kAtiIoSize / 4> io_{};
  std::unique_ptr<ParallelFlash> flash_;
  // serial part: it sees the engine's timeline, which runs ahead of the
  // host while the engine is still shifting what the host stored
  VirtualClock seprom_clock_;
  std::unique_ptr<SerialFlash> serial_;
  SepromCommand seprom_command_ = SepromCommand::Idle;
  SepromFrame seprom_frame_ = SepromFrame::None;
  bool reply_own_status_ = false;    // read command without an instruction: the engine's status byte
  std::uint32_t reply_count_ = 0;    // reply bytes clocked in so far
  std::array<std::uint8_t, 8> reply_{};  // the first of them, for a re-read
  std::uint32_t read_next_ = 0;      // idle: the window offset the open read frame delivers next
  std::uint32_t page_left_ = 0;      // page write: bytes still to come
  std::string part_name_ = "none";
  std::vector<std::uint16_t> address_map_;  // window bits 0-15 -> part bits 0-15
  std::array<std::uint8_t, 256> to_part_{};
  std::array<std::uint8_t, 256> to_host_{};
  FlashLog empty_log_;
};

}  // namespace tarnex::sim
