/*
 * Models a display adapter whose register, I/O and ROM windows are reached through bar_read and
 * bar_write. ROM accesses go to a parallel part through address and data wiring tables, or to a
 * serial part through an engine that builds SPI frames. The constructor builds the tables before
 * it loads the flash image, because the image is given as the host sees it. The serial engine has
 * its own clock: stores push it ahead of the machine's clock, and reads pull the machine up to it.
 * Register writes set the state that decides what a later ROM access does.
 */
#include "sim/ati_adapter.h"

#include <algorithm>
#include <cstdio>

namespace tarnex::sim {

namespace {

// Remapped boards: window address bit k carries part address bit kAddressLine[k],
// window data bit k carries part data bit kDataLine[k].
constexpr int kAddressLine[16] = {1, 2, 3, 4, 5, 6, 7, 12, 14, 13, 0, 8, 15, 10, 11, 9};
// Both tables must use each line exactly once, or two host values would share one part value and
// to_host_ could not undo to_part_. Host byte 88h has bits 3 and 7 set, which go to part bits 4
// and 3, giving 18h.
constexpr int kDataLine[8] = {0, 1, 2, 4, 5, 6, 7, 3};

// These fields come from the configuration on every read, so a store to the register doesn't
// change what they show.
constexpr std::uint32_t kRomTypeFields = 0x00F000F0u;
constexpr std::uint32_t kPrivateIdField = 0x000F0000u;

// SPI instructions the serial-EEPROM engine sends of its own accord.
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

AtiAdapter::AtiAdapter(Machine& machine, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                       const AtiConfig& config)
    : PciDevice(bus, device, function), machine_(machine), config_(config),
      registers_(kAtiRegisterSize / 4, 0), address_map_(65536) {
  kind_ = "ati";
  // Offsets wrap at the window size and become dword indexes, so 1C0h lands in entry 70h. Where an
  // offset is listed twice, the later value wins.
  for (const auto& [offset, value] : config_.registers) registers_[(offset & (kAtiRegisterSize - 1)) >> 2] = value;
  io_[kAtiIoConfig >> 2] = static_cast<std::uint32_t>(config_.private_id & 0xF) << 16;

  // Only the low 16 address bits are tabulated; part_address handles bit 16. Window offset 0003h
  // becomes 0006h when remapped and FFFCh when inverted.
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
    // Filled as a pair, so the two tables are exact inverses of each other.
    to_part_[x] = static_cast<std::uint8_t>(p);
    to_host_[p] = static_cast<std::uint8_t>(x);
  }

  // A serial part takes precedence if both kinds are configured.
  if (config_.serial_part != nullptr) {
    // the engine sends window offsets as SPI addresses: no board wiring in between
    serial_row_ = config_.serial_variant ? *config_.serial_variant : *config_.serial_part;
    const SerialPartRow& row = serial_row_;
    std::vector<std::uint8_t> array(config_.image.begin(), config_.image.end());
    // A short image is padded with FFh and a long one is cut to the part size.
    array.resize(row.size, 0xFF);
    // Starts the engine level with the machine, so the part doesn't begin in the past.
    seprom_clock_.now_ns = machine_.clock.now_ns;
    serial_ = std::make_unique<SerialFlash>(row, seprom_clock_, std::move(array), config_.data_protected,
                                            config_.faults);
    part_name_ = row.name;
    initial_host_view = host_view();
    // The initial values were stored directly, without informing the engine. Replaying this one
    // through register_write selects the command and strips the busy bits; serial_ must exist by
    // now, because register_write tests it.
    const std::uint32_t control = registers_[kAtiRegSepromCntl1 >> 2];
    register_write(kAtiRegSepromCntl1, control);  // a machine file may start the engine in any command
  } else if (config_.part != nullptr) {
    // Must be set before the first part_address call, which wraps addresses to row_.size.
    row_ = config_.variant ? *config_.variant : *config_.part;
    const std::uint32_t size = row_.size;
    std::vector<std::uint8_t> array(size, 0xFF);
    // Places each byte where the host will find it again. With inverted wiring and a 20000h byte
    // part, host byte 55h at offset 0 is stored as AAh at 1FFFFh.
    for (std::uint32_t o = 0; o < size; ++o) {
      const std::uint8_t host = o < config_.image.size() ? config_.image[o] : 0xFF;
      array[part_address(o)] = to_part_[host];
    }
    // stuck bits are given as the host sees them; the part sees them through the wiring
    FlashFaults faults = config_.faults;
    for (StuckBits& s : faults.stuck_bits) {
      // Inversion changes levels but not which line is stuck, so the mask is kept and only the
      // value flips: mask 08h with value 08h becomes value 00h. Remapping moves the line, so mask
      // 08h becomes 10h.
      const std::uint8_t mask = config_.wiring == Wiring::Inverted ? s.mask : to_part_[s.mask];
      s.value = static_cast<std::uint8_t>(to_part_[s.value] & mask);
      s.mask = mask;
      s.offset = part_address(s.offset);
    }
    flash_ = std::make_unique<ParallelFlash>(row_, machine_.clock, std::move(array), config_.data_protected,
                                             std::move(faults));
    part_name_ = row_.name;
    initial_host_view = host_view();
  }
}

// Bit 16 passes straight or inverted, and higher window bits are dropped. The final mask needs a
// power-of-two part size; on a 10000h byte part with straight wiring, offset 10005h wraps to 5.
std::uint32_t AtiAdapter::part_address(std::uint32_t window_offset) const {
  std::uint32_t a = address_map_[window_offset & 0xFFFF];
  std::uint32_t high = window_offset & 0x10000;
  if (config_.wiring == Wiring::Inverted) high ^= 0x10000;
  a |= high;
  return config_.part ? a & (row_.size - 1) : a;
}

std::vector<std::uint8_t> AtiAdapter::host_view() {
  std::vector<std::uint8_t> view;
  if (serial_) {
    // The part runs on the engine's clock, which may lag behind the host, so it is brought up to
    // date before the contents are taken.
    seprom_sync();
    return serial_->contents();
  }
  if (!flash_) return view;
  const std::uint32_t size = flash_->size();
  view.resize(size);
  for (std::uint32_t o = 0; o < size; ++o) view[o] = to_host_[flash_->peek(part_address(o))];
  return view;
}

// Returns the member empty_log_ when no part is fitted, so the reference is valid in every case.
const FlashLog& AtiAdapter::flash_log() const {
  if (serial_) return serial_->log();
  return flash_ ? flash_->log() : empty_log_;
}

std::uint32_t AtiAdapter::register_read(std::uint32_t offset) const {
  const std::uint32_t index = (offset & (kAtiRegisterSize - 1)) >> 2;
  std::uint32_t v = registers_[index];
  if (index == (kAtiRegRomType >> 2)) {
    v = (v & ~kRomTypeFields) | (static_cast<std::uint32_t>(config_.rom_type & 0xF) << 20) |
        (static_cast<std::uint32_t>(config_.rom_type_secondary & 0xF) << 4);
  }
  // Busy isn't stored but follows from the clocks. A single-byte store in the idle command shifts
  // 6 bytes, so if made at 5000 ns it shows busy until the host reaches 11000 ns.
  if (serial_ && index == (kAtiRegSepromCntl1 >> 2) && machine_.clock.now_ns < seprom_clock_.now_ns) v |= kSepromBusy;
  return v;
}

std::uint32_t AtiAdapter::reg(std::uint32_t offset) const { return register_read(offset); }

void AtiAdapter::register_write(std::uint32_t offset, std::uint32_t value) {
  const std::uint32_t index = (offset & (kAtiRegisterSize - 1)) >> 2;
  if (serial_ && index == (kAtiRegSepromCntl1 >> 2)) {
    registers_[index] = value & ~kSepromBusy;  // the busy bits are status
    seprom_control(value);
    return;
  }
  registers_[index] = value;
}

// Checked anew on each parallel write, against the value the host would read, so the ROM type
// fields count as configured.
bool AtiAdapter::rom_writable() const {
  const RomWriteCondition& c = config_.rom_write_enable;
  return (register_read(c.reg) & c.mask) == c.value;
}

std::uint8_t AtiAdapter::rom_read8(std::uint32_t offset) {
  if (serial_) return seprom_read8(offset);
  if (!flash_) return 0xFF;
  return to_host_[flash_->read(part_address(offset))];
}

void AtiAdapter::rom_write8(std::uint32_t offset, std::uint8_t value) {
  if (serial_) return seprom_write8(offset, value);  // the engine decides, not the write-enable bit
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
      if (serial_) {  // the engine clocks the bytes in ascending order
        for (int i = 0; i < width; ++i)
          v |= static_cast<std::uint32_t>(rom_read8(offset + static_cast<std::uint32_t>(i))) << (8 * i);
        return v;
      }
      // Working down from the top byte leaves the byte at offset in bits 0-7.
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
      // Merges with the raw stored value, not with register_read, so status and configured fields
      // aren't written back. A narrow store still acts as a full one: byte 02h to 1C2h over
      // 00000200h gives 00020200h, a new page write of 3 bytes.
      register_write(offset & ~3u, (registers_[index] & ~lanes) | ((value << shift) & lanes));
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
      // Ascending order matters to a serial page write, which sends the first offset only and then
      // streams the bytes.
      for (int i = 0; i < width; ++i)
        rom_write8(offset + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(value >> (8 * i)));
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Serial-EEPROM engine. A store to 1C0h picks the command and ends any frame
// still open; ROM-window accesses then become SPI frames. The engine shifts
// about a byte a microsecond: stores are posted and queue up behind one
// another (1C0h shows busy until the last has gone out), reads wait for
// their byte.

void AtiAdapter::seprom_control(std::uint32_t value) {
  // The clock is brought up to the host's time first, so an open frame isn't closed in the past.
  seprom_sync();
  seprom_end();
  // Tested ahead of the low byte, which is then ignored. The count field holds one less than the
  // length, so FFh means 256 bytes.
  if (value & kSepromCmdPageWrite) {
    seprom_command_ = SepromCommand::PageWrite;
    page_left_ = ((value >> kSepromCountShift) & 0xFF) + 1;
    return;
  }
  // The low byte must match a command exactly; 03h, for example, is Other and not two commands at
  // once.
  switch (value & 0xFF) {
    case kSepromCmdIdle: seprom_command_ = SepromCommand::Idle; break;
    case kSepromCmdWriteEnable: seprom_command_ = SepromCommand::WriteEnable; break;
    case kSepromCmdWriteDisable: seprom_command_ = SepromCommand::WriteDisable; break;
    case kSepromCmdWriteStatus: seprom_command_ = SepromCommand::WriteStatus; break;
    case kSepromCmdRead: seprom_command_ = SepromCommand::Read; break;
    default: seprom_command_ = SepromCommand::Other; break;  // no bus traffic
  }
}

// Takes the later of the two times, so queued traffic is never pulled back.
void AtiAdapter::seprom_sync() { seprom_clock_.now_ns = std::max(seprom_clock_.now_ns, machine_.clock.now_ns); }

std::uint8_t AtiAdapter::seprom_shift(std::uint8_t out) {
  // Time passes first, so the part sees the byte at the moment its last bit has arrived.
  seprom_clock_.advance(kSepromByteNs);
  return serial_->transfer(out);
}

// Leaves seprom_frame_ at None with the part selected. A caller must either set the frame kind to
// keep it open or release the part itself.
void AtiAdapter::seprom_begin(std::uint8_t instruction) {
  seprom_end();
  serial_->select();
  seprom_shift(instruction);
}

void AtiAdapter::seprom_address(std::uint32_t offset) {
  // Sends 24 bits, highest byte first: 012345h goes out as 01h, 23h, 45h.
  seprom_shift(static_cast<std::uint8_t>(offset >> 16));
  seprom_shift(static_cast<std::uint8_t>(offset >> 8));
  seprom_shift(static_cast<std::uint8_t>(offset));
}

void AtiAdapter::seprom_end() {
  if (seprom_frame_ == SepromFrame::None) return;
  seprom_frame_ = SepromFrame::None;
  serial_->release();
}

void AtiAdapter::seprom_write_enable() {
  seprom_begin(kSpiWriteEnable);
  // Released directly, since seprom_end does nothing while the frame is None. Write enable needs a
  // frame of its own, because an SPI flash acts on it when it is deselected.
  serial_->release();
}

// Zero in the override field means none given, so instruction 00h can't be chosen this way. A
// register value of 009F0000h sends 9Fh.
std::uint8_t AtiAdapter::seprom_instruction(std::uint8_t own) const {
  const auto given = static_cast<std::uint8_t>(registers_[kAtiRegSepromCntl2 >> 2] >> kSepromInstructionShift);
  return given ? given : own;
}

std::uint8_t AtiAdapter::seprom_read8(std::uint32_t offset) {
  seprom_sync();
  std::uint8_t v = 0xFF;
  switch (seprom_command_) {
    case SepromCommand::Read: {
      // byte 0 starts the instruction; byte k is the k-th byte clocked in after it
      if (offset == 0 || seprom_frame_ != SepromFrame::Reply || (offset < reply_count_ && offset >= reply_.size())) {
        // Also reached when the wanted byte has gone by and isn't among the eight kept. After 12
        // bytes, offset 3 is answered from reply_, while offset 9 sends the instruction again and
        // clocks in ten bytes.
        const std::uint8_t instruction = seprom_instruction(0);
        reply_own_status_ = instruction == 0;
        seprom_begin(reply_own_status_ ? kSpiReadStatus : instruction);
        seprom_frame_ = SepromFrame::Reply;
        reply_count_ = 0;
      }
      if (offset < reply_count_) {
        v = reply_[offset];
        break;
      }
      // Skipped offsets are clocked in too, and kept if they fit, since the part can't jump ahead
      // within a reply.
      while (reply_count_ <= offset) {
        v = seprom_shift(0x00);
        // Moves the part's status bits to the engine's own positions: 03h, busy with write
        // enabled, reads as 90h.
        if (reply_own_status_)
          v = static_cast<std::uint8_t>(((v & kSpiStatusBusy) ? kSepromStatusBusy : 0) |
                                        ((v & kSpiStatusWel) ? kSepromStatusWel : 0));
        if (reply_count_ < reply_.size()) reply_[reply_count_] = v;
        ++reply_count_;
      }
      break;
    }
    case SepromCommand::Idle:
      // a read frame stays open while the host reads on at the next offset
      if (seprom_frame_ != SepromFrame::ReadArray || offset != read_next_) {
        // A new frame costs five byte times, for instruction, address and data; reading on at the
        // next offset costs one.
        seprom_begin(kSpiRead);
        seprom_address(offset);
        seprom_frame_ = SepromFrame::ReadArray;
      }
      v = seprom_shift(0x00);
      read_next_ = offset + 1;
      break;
    default:
      return v;  // no bus traffic
  }
  machine_.clock.now_ns = std::max(machine_.clock.now_ns, seprom_clock_.now_ns);  // the read waits for its byte
  return v;
}

// Stores advance only the engine's clock, so the host goes on at once and the traffic queues up.
void AtiAdapter::seprom_write8(std::uint32_t offset, std::uint8_t value) {
  seprom_sync();
  switch (seprom_command_) {
    case SepromCommand::WriteEnable:
    case SepromCommand::WriteDisable:
    case SepromCommand::WriteStatus: {
      // A wide store arrives here byte by byte; ignoring offsets 1 to 3 makes a dword store send
      // the instruction once.
      if (offset != 0) return;
      const bool status = seprom_command_ == SepromCommand::WriteStatus;
      seprom_begin(seprom_instruction(status                                            ? kSpiWriteStatus
                                      : seprom_command_ == SepromCommand::WriteEnable ? kSpiWriteEnable
                                                                                        : kSpiWriteDisable));
      if (status) seprom_shift(value);
      serial_->release();
      return;
    }
    case SepromCommand::PageWrite:
      if (page_left_ == 0) return;  // the page has gone out; the next needs a new command
      // only the first offset is sent: the bytes go out in the order they are stored
      if (seprom_frame_ != SepromFrame::PageWrite) {
        seprom_write_enable();
        seprom_begin(kSpiPageProgram);
        seprom_address(offset);
        // Set after seprom_begin, which resets the frame kind; without it every byte would start a
        // new page program.
        seprom_frame_ = SepromFrame::PageWrite;
      }
      seprom_shift(value);
      // The last byte closes the frame, and that deselection is what makes an SPI flash start
      // programming.
      if (--page_left_ == 0) seprom_end();
      return;
    case SepromCommand::Idle:
      seprom_write_enable();
      seprom_begin(kSpiPageProgram);
      seprom_address(offset);
      seprom_shift(value);
      serial_->release();
      return;
    default:
      return;  // read command and unknown commands: stores make no bus traffic
  }
}

}  // namespace tarnex::sim
