#pragma once
// The ATI serial-EEPROM engine: the ASIC block that turns ROM-window
// accesses into SPI frames on a serial part. Register 1C0h picks the command
// (the adapter hands each store to control()); register 1C4h bits 16-23, when
// non-zero, replace the command's own instruction byte (the adapter passes
// them with each window access).
//
// The engine shifts about a byte a microsecond: stores are posted and queue
// up behind one another (1C0h shows busy until the last has gone out), reads
// wait for their byte. The part sees the engine's own timeline, which runs
// ahead of the host's while the engine is still shifting.
#include <array>
#include <cstdint>

#include "sim/clock.h"
#include "sim/serial_part.h"

namespace tarnex::sim {

class SerialPins;

// Control register 1C0h: the command in the low bits, the page-write byte
// count less one in bits 16-23, busy in bits 8 and 12.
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

class SepromEngine {
 public:
  // host_clock: the machine's; a read makes the host wait for its byte.
  explicit SepromEngine(VirtualClock& host_clock);
  SepromEngine(const SepromEngine&) = delete;
  SepromEngine& operator=(const SepromEngine&) = delete;

  // The time base the part must be built on.
  const VirtualClock& part_clock() const { return clock_; }
  void attach(SerialPart& part) { part_ = &part; }
  // Draw the frames on the part's pins as it receives them (null: none).
  void trace(SerialPins* pins) { pins_ = pins; }

  // A store to 1C0h: picks the command, ends any frame still open.
  void control(std::uint32_t value);
  // 1C0h's busy bits: the engine is still shifting.
  bool busy() const { return host_clock_.now_ns < clock_.now_ns; }
  // ROM-window byte accesses; instruction: bits 16-23 of 1C4h.
  std::uint8_t read8(std::uint32_t offset, std::uint8_t instruction);
  void write8(std::uint32_t offset, std::uint8_t value, std::uint8_t instruction);
  // The part's timeline catches up with the host's (before looking at it).
  void sync();

 private:
  enum class Command : std::uint8_t { Idle, WriteEnable, WriteDisable, WriteStatus, Read, PageWrite, Other };
  enum class Frame : std::uint8_t { None, Reply, ReadArray, PageWrite };

  std::uint8_t shift(std::uint8_t out);
  void begin(std::uint8_t instruction);
  void address(std::uint32_t offset);
  void end();
  void release();
  void write_enable();

  VirtualClock& host_clock_;
  VirtualClock clock_;
  SerialPart* part_ = nullptr;
  SerialPins* pins_ = nullptr;
  Command command_ = Command::Idle;
  Frame frame_ = Frame::None;
  bool reply_own_status_ = false;        // read command without an instruction: the engine's status byte
  std::uint32_t reply_count_ = 0;        // reply bytes clocked in so far
  std::array<std::uint8_t, 8> reply_{};  // the first of them, for a re-read
  std::uint32_t read_next_ = 0;          // idle: the window offset the open read frame delivers next
  std::uint32_t page_left_ = 0;          // page write: bytes still to come
};

}  // namespace tarnex::sim
