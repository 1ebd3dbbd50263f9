#include "sim/seprom_engine.h"

#include <algorithm>

#include "sim/vcd_trace.h"

namespace tarnex::sim {

namespace {

// SPI instructions the engine sends of its own accord, and the status bits it
// reads back (the part's datasheet meaning, not any driver's).
constexpr std::uint8_t kSpiWriteEnable = 0x06;
constexpr std::uint8_t kSpiWriteDisable = 0x04;
constexpr std::uint8_t kSpiWriteStatus = 0x01;
constexpr std::uint8_t kSpiReadStatus = 0x05;
constexpr std::uint8_t kSpiRead = 0x03;
constexpr std::uint8_t kSpiPageProgram = 0x02;
constexpr std::uint8_t kSpiStatusBusy = 0x01;
constexpr std::uint8_t kSpiStatusWel = 0x02;
// The engine's own status byte (read command without an instruction).
constexpr std::uint8_t kSepromStatusBusy = 0x80;
constexpr std::uint8_t kSepromStatusWel = 0x10;
constexpr std::uint32_t kSepromCountShift = 16;

}  // namespace

SepromEngine::SepromEngine(VirtualClock& host_clock) : host_clock_(host_clock) { clock_.now_ns = host_clock.now_ns; }

void SepromEngine::control(std::uint32_t value) {
  sync();
  end();
  if (value & kSepromCmdPageWrite) {
    command_ = Command::PageWrite;
    page_left_ = ((value >> kSepromCountShift) & 0xFF) + 1;
    return;
  }
  switch (value & 0xFF) {
    case kSepromCmdIdle: command_ = Command::Idle; break;
    case kSepromCmdWriteEnable: command_ = Command::WriteEnable; break;
    case kSepromCmdWriteDisable: command_ = Command::WriteDisable; break;
    case kSepromCmdWriteStatus: command_ = Command::WriteStatus; break;
    case kSepromCmdRead: command_ = Command::Read; break;
    default: command_ = Command::Other; break;  // no bus traffic
  }
}

void SepromEngine::sync() { clock_.now_ns = std::max(clock_.now_ns, host_clock_.now_ns); }

std::uint8_t SepromEngine::shift(std::uint8_t out) {
  const std::uint64_t start = clock_.now_ns;
  clock_.advance(kSepromByteNs);
  const std::uint8_t in = part_->transfer(out);
  if (pins_ != nullptr) pins_->byte(start, clock_.now_ns, out, in);
  return in;
}

void SepromEngine::begin(std::uint8_t instruction) {
  end();
  if (pins_ != nullptr) pins_->select(clock_.now_ns);
  part_->select();
  shift(instruction);
}

void SepromEngine::release() {
  if (pins_ != nullptr) pins_->release(clock_.now_ns);
  part_->release();
}

void SepromEngine::address(std::uint32_t offset) {
  shift(static_cast<std::uint8_t>(offset >> 16));
  shift(static_cast<std::uint8_t>(offset >> 8));
  shift(static_cast<std::uint8_t>(offset));
}

void SepromEngine::end() {
  if (frame_ == Frame::None) return;
  frame_ = Frame::None;
  release();
}

void SepromEngine::write_enable() {
  begin(kSpiWriteEnable);
  release();
}

std::uint8_t SepromEngine::read8(std::uint32_t offset, std::uint8_t instruction) {
  sync();
  std::uint8_t v = 0xFF;
  switch (command_) {
    case Command::Read: {
      // byte 0 starts the instruction; byte k is the k-th byte clocked in after it
      if (offset == 0 || frame_ != Frame::Reply || (offset < reply_count_ && offset >= reply_.size())) {
        reply_own_status_ = instruction == 0;
        begin(reply_own_status_ ? kSpiReadStatus : instruction);
        frame_ = Frame::Reply;
        reply_count_ = 0;
      }
      if (offset < reply_count_) {
        v = reply_[offset];
        break;
      }
      while (reply_count_ <= offset) {
        v = shift(0x00);
        if (reply_own_status_)
          v = static_cast<std::uint8_t>(((v & kSpiStatusBusy) ? kSepromStatusBusy : 0) |
                                        ((v & kSpiStatusWel) ? kSepromStatusWel : 0));
        if (reply_count_ < reply_.size()) reply_[reply_count_] = v;
        ++reply_count_;
      }
      break;
    }
    case Command::Idle:
      // a read frame stays open while the host reads on at the next offset
      if (frame_ != Frame::ReadArray || offset != read_next_) {
        begin(kSpiRead);
        address(offset);
        frame_ = Frame::ReadArray;
      }
      v = shift(0x00);
      read_next_ = offset + 1;
      break;
    default:
      return v;  // no bus traffic
  }
  host_clock_.now_ns = std::max(host_clock_.now_ns, clock_.now_ns);  // the read waits for its byte
  return v;
}

void SepromEngine::write8(std::uint32_t offset, std::uint8_t value, std::uint8_t instruction) {
  sync();
  switch (command_) {
    case Command::WriteEnable:
    case Command::WriteDisable:
    case Command::WriteStatus: {
      if (offset != 0) return;
      const bool status = command_ == Command::WriteStatus;
      const std::uint8_t own = status                                ? kSpiWriteStatus
                               : command_ == Command::WriteEnable ? kSpiWriteEnable
                                                                  : kSpiWriteDisable;
      begin(instruction ? instruction : own);
      if (status) shift(value);
      release();
      return;
    }
    case Command::PageWrite:
      if (page_left_ == 0) return;  // the page has gone out; the next needs a new command
      // only the first offset is sent: the bytes go out in the order they are stored
      if (frame_ != Frame::PageWrite) {
        write_enable();
        begin(kSpiPageProgram);
        address(offset);
        frame_ = Frame::PageWrite;
      }
      shift(value);
      if (--page_left_ == 0) end();
      return;
    case Command::Idle:
      write_enable();
      begin(kSpiPageProgram);
      address(offset);
      shift(value);
      release();
      return;
    default:
      return;  // read command and unknown commands: stores make no bus traffic
  }
}

}  // namespace tarnex::sim
