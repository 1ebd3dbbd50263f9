// Byte-wide parallel flash parts.
//
// One command decoder serves both kinds, because both take the same
// AA@5555 / 55@2AAA unlock and differ only in what the third and sixth cycles
// mean and in what a plain write does:
//
//   cycle      1        2        3        4        5        6
//   program    AA@5555  55@2AAA  A0@5555  data@PA                    (Jedec)
//   SDP load   AA@5555  55@2AAA  A0@5555  loads...                   (PageEeprom)
//   ID entry   AA@5555  55@2AAA  90@5555                             (parts that list it)
//   ID exit    AA@5555  55@2AAA  F0@any   (or F0@any alone, where the sheet allows it)
//   chip erase AA@5555  55@2AAA  80@5555  AA@5555  55@2AAA  10@5555
//   sector     AA@5555  55@2AAA  80@5555  AA@5555  55@2AAA  30@SA    (Jedec with sectors)
//   block      AA@5555  55@2AAA  80@5555  AA@5555  55@2AAA  50@BA    (Jedec with blocks)
//   SDP off    AA@5555  55@2AAA  80@5555  AA@5555  55@2AAA  20@5555  (PageEeprom)
//   ID entry   AA@5555  55@2AAA  80@5555  AA@5555  55@2AAA  60@5555  (PageEeprom that list it)
//   lockout    AA@5555  55@2AAA  80@5555  AA@5555  55@2AAA  40@5555  (Atmel boot blocks)
//
// A whole sequence whose command byte the part does not decode is ignored:
// on a page-write part it loads nothing. ID mode changes take effect after
// the part's ID delay; until then it answers as before.
//
// Time is lazy: whatever the virtual clock has decided since the last access
// (a page-load window that closed, a program or erase that finished) is
// applied at the start of the next access.
#include "sim/parallel_flash.h"

#include "sim/vcd_trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace tarnex::sim {
namespace {

constexpr std::uint32_t kAddr5555 = 0x5555;
constexpr std::uint32_t kAddr2AAA = 0x2AAA;
constexpr std::uint8_t kUnlock1 = 0xAA;
constexpr std::uint8_t kUnlock2 = 0x55;
constexpr std::uint8_t kCmdByteProgram = 0xA0;  // Jedec byte program; PageEeprom SDP load prefix
constexpr std::uint8_t kCmdIdEntry = 0x90;
constexpr std::uint8_t kCmdReset = 0xF0;  // ID exit, read-array
constexpr std::uint8_t kCmdEraseSetup = 0x80;
constexpr std::uint8_t kCmdChipErase = 0x10;
constexpr std::uint8_t kCmdSectorErase = 0x30;
constexpr std::uint8_t kCmdBlockErase = 0x50;
constexpr std::uint8_t kCmdSdpDisable = 0x20;
constexpr std::uint8_t kCmdIdEntryLong = 0x60;
constexpr std::uint8_t kCmdBootLockout = 0x40;

constexpr std::uint8_t kDq7 = 0x80;  // data polling: complement of the byte being written
constexpr std::uint8_t kDq6 = 0x40;  // toggle bit
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kBootLocked = 0xFF;    // ID-mode lock status, bit 0 = 1: locked
constexpr std::uint8_t kBootUnlocked = 0xFE;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

}  // namespace

ParallelFlash::ParallelFlash(const ParallelPartRow& row, const VirtualClock& clock,
                             std::vector<std::uint8_t> array, bool data_protected, FlashFaults faults,
                             ParallelSetup setup)
    : row_(row),
      clock_(clock),
      array_(std::move(array)),
      faults_(std::move(faults)),
      sdp_enabled_(data_protected) {
  boot_locked_ = setup.boot_block_locked && !row_.boot_blocks.empty();
  times_ = setup.timing == TimingClass::Max
               ? row_.max
               : ParallelTimes{.byte_program_ns = row_.byte_program_ns, .sector_erase_ns = row_.sector_erase_ns,
                               .block_erase_ns = row_.block_erase_ns, .chip_erase_ns = row_.chip_erase_ns,
                               .page_write_ns = row_.page_write_ns};
  array_.resize(row_.size == 0 ? 1 : row_.size, kErased);
  size_ = static_cast<std::uint32_t>(array_.size());
  for (const StuckBits& s : faults_.stuck_bits)
    if (s.offset < size_) array_[s.offset] = stuck(s.offset, array_[s.offset]);
  if (row_.kind == ParallelKind::PageEeprom) load_buffer_.assign(row_.page_size, -1);
}

std::uint8_t ParallelFlash::read(std::uint32_t address) {
  const std::uint8_t v = read_cycle(address);
  if (pins_ != nullptr) pins_->access(clock_.now_ns, address, v, false);
  if (cycles_ != nullptr) cycles_->push_back({address, v, false});
  return v;
}

void ParallelFlash::write(std::uint32_t address, std::uint8_t value) {
  if (pins_ != nullptr) pins_->access(clock_.now_ns, address, value, true);
  if (cycles_ != nullptr) cycles_->push_back({address, value, true});
  write_cycle(address, value);
}

void ParallelFlash::record_history() {
  settle(clock_.now_ns);
  log_.history.start(array_);
}

unsigned ParallelFlash::address_lines() const {
  unsigned n = 0;
  while ((std::uint64_t{1} << n) < size_) ++n;
  return n;
}

std::uint8_t ParallelFlash::read_cycle(std::uint32_t address) {
  address = wrap(address);
  const std::uint64_t now = clock_.now_ns;
  settle(now);
  if (state_ != State::Read) {  // a read ends an unfinished command
    abort_sequence();
    settle(now);
  }
  // during a page load the array answers; the load ends only with tBLC
  if (busy_ != Busy::None) {
    std::uint8_t status = toggle_;
    if (busy_ != Busy::Erase) status |= static_cast<std::uint8_t>(~busy_data_ & kDq7);
    toggle_ ^= kDq6;
    log_.history.extend(now);  // polls belong to the operation
    return status;
  }
  if (id_answer_) {
    log_.history.activity(Phase::Identification, now);
    return id_byte(address);
  }
  log_.history.read(now);
  return array_[address];
}

void ParallelFlash::write_cycle(std::uint32_t address, std::uint8_t value) {
  if (faults_.ignore_writes) return;
  address = wrap(address);
  const std::uint64_t now = clock_.now_ns;
  const bool was_loading = loading_;
  settle(now);

  if (busy_ != Busy::None) {
    if (was_loading && !loading_) {
      notice(kLoadLate, "byte load at 0x%05X came after tBLC: page 0x%05X already closed", address, load_page_);
    } else if (!busy_write_noted_) {
      busy_write_noted_ = true;
      notice(kWhileBusy, "write at 0x%05X ignored: part busy", address);
    }
    return;
  }
  if (loading_) {
    load_byte(address, value, now);
    return;
  }

  last_cycle_ns_ = now;
  switch (state_) {
    case State::Read:
      write_in_read_state(address, value, now);
      return;
    case State::Program: {  // Jedec: the data cycle, any value at any address
      state_ = State::Read;
      if (locked_boot_block(address)) {
        notice(kLocked, "program at 0x%05X ignored: boot block locked", address);
        return;
      }
      if (value & ~array_[address]) notice(kCouldNotSet, "program could not set bits at 0x%05X", address);
      pending_address_ = address;
      pending_value_ = value;
      ++log_.program_operations;
      ++log_.bytes_written;
      log_.history.activity(Phase::Write, now);
      start_busy(Busy::Program, now, times_.byte_program_ns, value);
      return;
    }
    case State::SdpLoad:  // the first byte load after the prefix
      state_ = State::Read;
      begin_page_load(address, value, now);
      return;
    default:
      break;
  }

  // F0 anywhere in a sequence: read-array, ID mode left; parts that know
  // only the three-cycle exit take it as the third cycle alone
  if (value == kCmdReset && (row_.single_f0_exit || state_ == State::Unlock2)) {
    state_ = State::Read;
    held_count_ = 0;
    set_id_mode(false, now);
    return;
  }
  switch (state_) {
    case State::Unlock1:
      if (is_command(address, kAddr2AAA) && value == kUnlock2) {
        hold(address, value, now);
        state_ = State::Unlock2;
        return;
      }
      break;
    case State::Unlock2:
      if (third_cycle(address, value, now)) return;
      break;
    case State::EraseSetup:
      if (is_command(address, kAddr5555) && value == kUnlock1) {
        state_ = State::EraseUnlock1;
        return;
      }
      break;
    case State::EraseUnlock1:
      if (is_command(address, kAddr2AAA) && value == kUnlock2) {
        state_ = State::EraseUnlock2;
        return;
      }
      break;
    case State::EraseUnlock2:
      if (sixth_cycle(address, value, now)) return;
      break;
    default:
      break;
  }

  // A cycle that fits no command: back to read-array, and the cycle counts
  // on its own (it may start a new sequence or be a plain write).
  abort_sequence();
  settle(now);
  if (busy_ != Busy::None) return;
  if (loading_) load_byte(address, value, now);
  else write_in_read_state(address, value, now);
}

std::uint8_t ParallelFlash::peek(std::uint32_t address) {
  address = wrap(address);
  settle(clock_.now_ns);
  return array_[address];
}

const std::vector<std::uint8_t>& ParallelFlash::contents() {
  settle(clock_.now_ns);
  return array_;
}

void ParallelFlash::replace_contents(std::vector<std::uint8_t> array) {
  settle(clock_.now_ns);
  if (array.size() == array_.size()) array_ = std::move(array);
}

void ParallelFlash::settle(std::uint64_t now) {
  // On a page-write part each cycle of a command is also a byte load, so the
  // sequence lapses with the byte-load window.
  if (state_ != State::Read && row_.kind == ParallelKind::PageEeprom && now - last_cycle_ns_ > row_.byte_load_ns)
    abort_sequence();
  if (loading_ && now - last_load_ns_ > row_.byte_load_ns) commit_page(last_load_ns_ + row_.byte_load_ns);
  if (busy_ != Busy::None && now >= busy_until_) finish_busy();
  if (id_pending_ && now >= id_switch_ns_) {
    id_pending_ = false;
    id_answer_ = id_mode_;
  }
}

void ParallelFlash::write_in_read_state(std::uint32_t address, std::uint8_t value, std::uint64_t now) {
  if (is_command(address, kAddr5555) && value == kUnlock1) {
    held_count_ = 0;
    hold(address, value, now);
    state_ = State::Unlock1;
    return;
  }
  if (value == kCmdReset && (id_mode_ || row_.kind == ParallelKind::Jedec)) {
    if (row_.single_f0_exit) {
      set_id_mode(false, now);
      return;
    }
    if (id_mode_) notice(kIgnored, "F0h alone ignored: the part leaves ID mode only on AA 55 F0");
  }
  plain_write(address, value, now);
}

// Cycle 3, after AA@5555 55@2AAA (F0 is handled by the caller).
bool ParallelFlash::third_cycle(std::uint32_t address, std::uint8_t value, std::uint64_t now) {
  if (!is_command(address, kAddr5555)) return false;
  switch (value) {
    case kCmdIdEntry:
      if (!(row_.id_entry & kIdEntryThreeCycle)) return ignore_command(value);
      set_id_mode(true, now);
      break;
    case kCmdByteProgram:
      if (id_mode_) break;  // the part answers IDs until it is told to leave
      if (row_.kind == ParallelKind::Jedec) {
        state_ = State::Program;
        held_count_ = 0;
        return true;
      }
      // the prefix turns protection on, and it stays on (unless the part is faulty)
      if (!sdp_enabled_ && !faults_.protection_fails) notice(kProtection, "data protection enabled by a protected write");
      sdp_enabled_ = !faults_.protection_fails;
      state_ = State::SdpLoad;
      held_count_ = 0;
      refusing_ = false;
      return true;
    case kCmdEraseSetup:
      if (id_mode_) break;
      state_ = State::EraseSetup;
      held_count_ = 0;
      return true;
    case kUnlock1:
      return false;  // starts a new sequence
    default:
      return ignore_command(value);
  }
  state_ = State::Read;
  held_count_ = 0;
  refusing_ = false;
  return true;
}

// Cycle 6, after AA 55 80 AA 55.
bool ParallelFlash::sixth_cycle(std::uint32_t address, std::uint8_t value, std::uint64_t now) {
  const bool jedec = row_.kind == ParallelKind::Jedec;
  const bool at_command_address = is_command(address, kAddr5555);
  switch (value) {
    case kCmdChipErase:
      if (!at_command_address) return false;
      start_erase(0, size_, times_.chip_erase_ns, now);
      return true;
    case kCmdSectorErase:
    case kCmdBlockErase: {
      const bool sector = value == kCmdSectorErase;
      std::uint32_t first = 0, length = 0;
      if (!jedec || !erase_unit(sector ? row_.sectors : row_.blocks, address, &first, &length)) break;
      for (const BootBlock& b : row_.boot_blocks) {
        if (first >= b.first + b.size || b.first >= first + length) continue;
        if (row_.boot_sector_erase && !boot_locked_) continue;
        notice(kLocked, "%s erase at 0x%05X ignored: %s", sector ? "sector" : "block", address,
               row_.boot_sector_erase ? "boot block locked" : "the boot block is erased only by chip erase");
        state_ = State::Read;
        return true;
      }
      start_erase(first, length, sector ? times_.sector_erase_ns : times_.block_erase_ns, now);
      return true;
    }
    case kCmdSdpDisable:
      if (jedec || !at_command_address) break;
      if (sdp_enabled_) notice(kProtection, "data protection disabled");
      sdp_enabled_ = false;
      state_ = State::Read;
      refusing_ = false;
      return true;
    case kCmdIdEntryLong:
      if (jedec || !(row_.id_entry & kIdEntrySixCycle) || !at_command_address) break;
      set_id_mode(true, now);
      state_ = State::Read;
      refusing_ = false;
      return true;
    case kCmdBootLockout:
      if (!row_.lockout_command || !at_command_address) break;
      if (!boot_locked_) notice(kLocked, "boot block lockout enabled");
      boot_locked_ = true;
      state_ = State::Read;
      return true;
    default:
      break;
  }
  // not a command of this part: ignored when it came at the command address
  return at_command_address && ignore_command(value);
}

bool ParallelFlash::ignore_command(std::uint8_t value) {
  notice(kIgnored, "command %02Xh not decoded: sequence ignored", value);
  state_ = State::Read;
  held_count_ = 0;
  return true;
}

void ParallelFlash::set_id_mode(bool on, std::uint64_t now) {
  if (on) log_.history.activity(Phase::Identification, now);
  else log_.history.extend(now);
  if (on == id_mode_) return;
  id_mode_ = on;
  if (row_.id_delay_ns == 0) {
    id_answer_ = on;
    id_pending_ = false;
    return;
  }
  id_pending_ = true;
  id_switch_ns_ = now + row_.id_delay_ns;
}

std::uint8_t ParallelFlash::id_byte(std::uint32_t address) const {
  for (const BootBlock& b : row_.boot_blocks)
    if (address == b.status_address) return boot_locked_ ? kBootLocked : kBootUnlocked;
  return (address & 1) ? row_.device : row_.manufacturer;
}

const BootBlock* ParallelFlash::locked_boot_block(std::uint32_t address) const {
  if (!boot_locked_) return nullptr;
  for (const BootBlock& b : row_.boot_blocks)
    if (address - b.first < b.size) return &b;
  return nullptr;
}

void ParallelFlash::hold(std::uint32_t address, std::uint8_t value, std::uint64_t now) {
  if (held_count_ < 2) held_[held_count_++] = HeldWrite{address, value, now};
}

void ParallelFlash::abort_sequence() {
  state_ = State::Read;
  const int count = std::exchange(held_count_, 0);
  for (int i = 0; i < count; ++i) {
    settle(held_[i].ns);
    if (busy_ != Busy::None) continue;
    if (loading_) load_byte(held_[i].address, held_[i].value, held_[i].ns);
    else plain_write(held_[i].address, held_[i].value, held_[i].ns);
  }
}

// A write outside any command.
void ParallelFlash::plain_write(std::uint32_t address, std::uint8_t value, std::uint64_t now) {
  if (id_mode_ || row_.kind == ParallelKind::Jedec) return;  // NOR flash: no effect without a command
  if (sdp_enabled_ || row_.sdp_required) {
    if (!refusing_) notice(kRefused, "write refused by data protection");
    refusing_ = true;
    return;
  }
  begin_page_load(address, value, now);
}

void ParallelFlash::start_busy(Busy what, std::uint64_t start, std::uint64_t ns, std::uint8_t data) {
  busy_ = what;
  busy_until_ = faults_.busy_forever ? kNever : start + ns;
  busy_data_ = data;
  toggle_ = 0;
  busy_write_noted_ = false;
}

void ParallelFlash::finish_busy() {
  FlashHistory& h = log_.history;
  switch (busy_) {
    case Busy::Program:
      array_[pending_address_] = stuck(pending_address_, array_[pending_address_] & pending_value_);
      h.program(pending_address_, pending_value_);
      break;
    case Busy::Erase:
      erase_range(pending_first_, pending_length_);
      break;
    case Busy::PageWrite: {
      // the write cycle erases the page and writes what was loaded; bytes
      // not loaded come out erased, or keep their contents where the sheet
      // calls them indeterminate (the safe guess for a tester: not FFh)
      bool kept = false;
      for (std::uint32_t i = 0; i < load_buffer_.size() && load_page_ + i < size_; ++i) {
        const std::uint32_t a = load_page_ + i;
        const std::int16_t loaded = std::exchange(load_buffer_[i], -1);
        if (locked_boot_block(a)) {
          kept = true;
          continue;
        }
        const std::uint8_t unloaded = row_.unloaded_bytes_kept ? array_[a] : kErased;
        array_[a] = stuck(a, loaded < 0 ? unloaded : static_cast<std::uint8_t>(loaded));
        if (loaded >= 0) h.program(a, static_cast<std::uint8_t>(loaded));
        else if (!row_.unloaded_bytes_kept) h.erase(a, 1);
      }
      if (kept) notice(kLocked, "page write at 0x%05X left the locked boot block as it was", load_page_);
      break;
    }
    case Busy::None:
      break;
  }
  h.extend(busy_until_);
  busy_ = Busy::None;
}

void ParallelFlash::start_erase(std::uint32_t first, std::uint32_t length, std::uint64_t ns, std::uint64_t now) {
  state_ = State::Read;
  refusing_ = false;
  pending_first_ = first;
  pending_length_ = length;
  ++log_.erases;
  log_.history.activity(Phase::Erase, now);
  start_busy(Busy::Erase, now, ns, 0);
}

void ParallelFlash::begin_page_load(std::uint32_t address, std::uint8_t value, std::uint64_t now) {
  log_.history.activity(Phase::Write, now);
  refusing_ = false;
  loading_ = true;
  load_page_ = address - address % row_.page_size;
  load_buffer_[address - load_page_] = value;
  last_load_ns_ = now;
  last_load_value_ = value;
}

void ParallelFlash::load_byte(std::uint32_t address, std::uint8_t value, std::uint64_t now) {
  if (address - address % row_.page_size != load_page_) {
    notice(kLoadCrossing, "byte load at 0x%05X outside page 0x%05X: page closed", address, load_page_);
    commit_page(now);
    return;
  }
  load_buffer_[address - load_page_] = value;
  last_load_ns_ = now;
  last_load_value_ = value;
  log_.history.extend(now);
}

void ParallelFlash::commit_page(std::uint64_t start) {
  loading_ = false;
  ++log_.program_operations;
  for (const std::int16_t b : load_buffer_) log_.bytes_written += b >= 0;
  start_busy(Busy::PageWrite, start, times_.page_write_ns, last_load_value_);
}

std::uint8_t ParallelFlash::stuck(std::uint32_t address, std::uint8_t value) const {
  for (const StuckBits& s : faults_.stuck_bits)
    if (s.offset == address) value = static_cast<std::uint8_t>((value & ~s.mask) | (s.value & s.mask));
  return value;
}

void ParallelFlash::erase_range(std::uint32_t first, std::uint32_t length) {
  if (first >= size_) return;
  if (length > size_ - first) length = size_ - first;
  const std::uint32_t end = first + length;
  // a locked boot block survives (boot blocks are listed bottom to top)
  auto erase = [&](std::uint32_t a, std::uint32_t b) {
    std::fill(array_.begin() + a, array_.begin() + b, kErased);
    log_.history.erase(a, b - a);
  };
  std::uint32_t from = first;
  for (const BootBlock& b : row_.boot_blocks) {
    if (!boot_locked_ || b.first + b.size <= from || b.first >= end) continue;
    erase(from, std::max(from, b.first));
    notice(kLocked, "erase left the locked boot block 0x%05X-0x%05X as it was", b.first, b.first + b.size - 1);
    from = std::min(end, b.first + b.size);
  }
  erase(from, end);
  for (const StuckBits& s : faults_.stuck_bits)
    if (s.offset >= first && s.offset < end && !locked_boot_block(s.offset)) array_[s.offset] = stuck(s.offset, kErased);
}

bool ParallelFlash::erase_unit(std::span<const EraseRegion> regions, std::uint32_t address, std::uint32_t* first,
                               std::uint32_t* length) const {
  std::uint64_t base = 0;
  for (const EraseRegion& r : regions) {
    const std::uint64_t end = base + std::uint64_t{r.block_size} * r.block_count;
    if (address < end) {
      *first = static_cast<std::uint32_t>(base + (address - base) / r.block_size * r.block_size);
      *length = r.block_size;
      return true;
    }
    base = end;
  }
  return false;
}

void ParallelFlash::notice(Notice kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_.vnotice(&notices_[kind], format, args);
  va_end(args);
}

}  // namespace tarnex::sim
