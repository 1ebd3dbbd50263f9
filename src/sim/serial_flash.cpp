// SPI serial flash and EEPROM parts.
//
// A frame runs from CS# falling to CS# rising. Its first byte is the
// instruction; reads answer byte by byte while the frame runs, everything
// that changes the part (program, erase, status write, the latches) acts
// when CS# rises, and only if it rises on the byte boundary the datasheet
// asks for. While an internal program or erase runs, only the status read is
// decoded; every other frame is ignored and SO stays at the bus pull.
//
// Time is lazy: whatever the clock has decided since the last access (an
// operation that finished) is applied at the start of the next one.
#include "sim/serial_flash.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace tarnex::sim {
namespace {

// Besides being the erased state, this is the neutral value for programming, which ANDs into the
// array.
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kEraseConfirm = 0xD0;
// Bytes after the instruction are counted from 0, so 0 to 2 are the address and index 3 is the
// first data, dummy or confirm byte.
constexpr std::uint32_t kAddressBytes = 3;
constexpr std::uint8_t kSpiReadInstruction = 0x03;  // what a ROM engine sends to read the array
// settle() compares the clock with the end time, so an operation given this end stays busy for any
// real clock value.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Decides which instructions get a notice when CS# rises inside a byte. Latch instructions are
// dropped then too, but silently.
bool writes(SerialOp op) {
  switch (op) {
    case SerialOp::WriteStatus:
    case SerialOp::PageProgram:
    case SerialOp::ByteProgram:
    case SerialOp::AutoIncrement:
    case SerialOp::SectorErase:
    case SerialOp::BlockErase:
    case SerialOp::ChipErase:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Overrides how a row identifies itself and returns null on success or the reason for refusal. It
// must run before a SerialFlash is built from the row, because the constructor turns the answers
// into its decode table. The opcode is decoded afterwards even if the instruction table lacks it:
// 9Fh set on an M25P05 row makes that part answer RDID.
const char* set_answer(SerialPartRow& row, std::uint8_t opcode, std::span<const std::uint8_t> bytes) {
  SerialOp op;
  IdBytes* id = nullptr;
  switch (opcode) {
    case 0x15: op = SerialOp::AtmelId; id = &row.atmel_id; break;
    case 0x9F: op = SerialOp::JedecId; id = &row.jedec_id; break;
    case 0xAB: op = SerialOp::Signature; id = &row.signature; break;
    case 0x90: op = SerialOp::ManufacturerDevice; break;
    default: return "not an identification instruction (15, 90, 9F or AB)";
  }
  if (id != nullptr) {
    // An empty answer is refused because length 0 means that there is no ID.
    if (bytes.empty() || bytes.size() > id->bytes.size()) return "an answer is 1 to 4 bytes";
    // Clearing first keeps the tail of a longer ID from staying behind: 1F 60 written over C2 20
    // 10 leaves zeros after the 60.
    id->bytes = {};
    std::copy(bytes.begin(), bytes.end(), id->bytes.begin());
    id->length = static_cast<std::uint8_t>(bytes.size());
  } else {
    if (bytes.size() != 2) return "the answer to 90 is the manufacturer and the device byte";
    row.manufacturer = bytes[0];
    row.device = bytes[1];
  }
  // A second answer for the same opcode reuses its slot, so repeated calls do not fill the list.
  std::uint8_t i = 0;
  while (i < row.answer_count && row.answers[i].opcode != opcode) ++i;
  if (i == row.answers.size()) return "at most 4 answers";
  row.answers[i] = {opcode, op};
  if (i == row.answer_count) ++row.answer_count;
  return nullptr;
}

SerialFlash::SerialFlash(const SerialPartRow& part, const VirtualClock& clock, std::vector<std::uint8_t> array,
                         bool bp_protected, FlashFaults faults, TimingClass timing)
    : part_(part), clock_(clock), array_(std::move(array)), faults_(std::move(faults)) {
  // The timing class is settled once, here; the later code reads times_ and not the row's own
  // figures.
  times_ = timing == TimingClass::Max
               ? part_.max
               : SerialTimes{.program_ns = part_.program_ns, .program_byte_ns = part_.program_byte_ns,
                             .sector_erase_ns = part_.sector_erase_ns, .block_erase_ns = part_.block_erase_ns,
                             .chip_erase_ns = part_.chip_erase_ns, .status_write_ns = part_.status_write_ns};
  // the part decodes only the address bits its size needs; every address the
  // bus gives lands in the array, whatever the row says
  std::uint32_t decoded = 1;
  while (decoded < part_.size && decoded < (1u << 24)) decoded <<= 1;
  // A short image is padded with erased bytes and a long one is cut. A row size of 0x18000 would
  // give an array of 0x20000.
  array_.resize(decoded, kErased);
  size_ = decoded;
  // Masking works because size_ is a power of two: on a 64 KiB part, address 0x12345 lands at
  // 0x2345.
  address_mask_ = size_ - 1;
  // The lookup is worked out for all 256 byte values up front. The row's answers come after the
  // instruction table so that they win, and they are compared with the unmasked byte: an answer
  // for 15h does not touch 1Dh.
  for (unsigned x = 0; x < 256; ++x) {
    const unsigned seen = x & part_.opcode_mask;
    for (const SerialInstruction& i : part_.instructions)
      if (i.opcode == seen) decode_[x] = i.op;
    for (std::uint8_t k = 0; k < part_.answer_count; ++k)
      if (part_.answers[k].opcode == x) decode_[x] = part_.answers[k].op;
    // take() divides by page_size when it places a page byte, so a part without pages must not
    // decode this instruction.
    if (decode_[x] == SerialOp::PageProgram && part_.page_size == 0) decode_[x] = SerialOp::None;
  }
  if (part_.page_size) {
    page_.assign(part_.page_size, kErased);
    page_loaded_.assign(part_.page_size, 0);
  }
  // Both branches protect the whole array, but a status write can clear the BP bits, while no
  // instruction changes wp_low_.
  if (bp_protected) {
    if (part_.protection_bits) protect_bits_ = kSerialStatusBp1 | kSerialStatusBp0;
    else wp_low_ = true;
  }
  for (const StuckBits& s : faults_.stuck_bits)
    if (s.offset < size_) array_[s.offset] = stuck(s.offset, array_[s.offset]);
}

// Opens a frame. Finished work is settled first, then the state of the last frame is reset;
// protection, WEL and the AAI sequence carry over.
void SerialFlash::select() {
  settle();
  if (selected_) return;  // CS# is already low
  selected_ = true;
  op_ = SerialOp::None;
  count_ = 0;
  loaded_ = 0;
  opcode_ = 0;
  address_ = 0;
  // The flag moves to this frame and is cleared for later ones: 50h, then 05h, then 01h leaves the
  // status write refused, since the status read used the flag up.
  frame_ewsr_ = std::exchange(ewsr_, false);  // EWSR counts for the very next frame only
  first_byte_ = true;
  if (frames_ != nullptr) frames_->emplace_back();
}

// True while the coming byte still belongs to the address. The operations named here have none,
// nor has a frame that continues an AAI sequence.
bool SerialFlash::address_phase(std::uint32_t index) const {
  return index < kAddressBytes && op_ != SerialOp::ReadStatus && op_ != SerialOp::AtmelId &&
         op_ != SerialOp::JedecId && op_ != SerialOp::WriteStatus && !(op_ == SerialOp::AutoIncrement && aai_);
}

// Works out the byte the part drives next and returns false when it drives nothing. It does not
// advance the frame; take() does, so the two must alternate for a read to move on.
bool SerialFlash::next_out(std::uint8_t* value) {
  settle();
  if (!selected_ || first_byte_) return false;
  const std::uint32_t i = count_;  // index of the coming byte after the instruction
  if (address_phase(i)) return false;
  switch (op_) {
    // The mask makes a read run past the top into address 0: on a 64 KiB part, a read from 0xFFFF
    // gives that byte at index 3 and byte 0 at index 4.
    case SerialOp::Read:
      *value = array_[(address_ + i - kAddressBytes) & address_mask_];
      return true;
    case SerialOp::FastRead:
      if (i == kAddressBytes) return false;  // dummy byte
      *value = array_[(address_ + i - kAddressBytes - 1) & address_mask_];
      return true;
    case SerialOp::ReadStatus:
      *value = status();
      return true;
    case SerialOp::Signature:
      *value = reply(part_.signature, i - kAddressBytes);
      return true;
    // The two bytes alternate for as long as the frame runs. An SST25VF512 answers BF 48 BF from
    // address 0 and 48 BF 48 from address 1.
    case SerialOp::ManufacturerDevice:
      *value = ((i - kAddressBytes + (address_ & 1)) & 1) ? part_.device : part_.manufacturer;
      return true;
    case SerialOp::AtmelId:
      *value = reply(part_.atmel_id, i);
      return true;
    case SerialOp::JedecId:
      *value = reply(part_.jedec_id, i);
      return true;
    default:
      return false;
  }
}

// The answer must be fetched before take(), which counts the incoming byte. The other way round,
// data would appear while the last address byte is still being sent.
std::uint8_t SerialFlash::transfer(std::uint8_t out) {
  std::uint8_t so = kSerialBusPull;
  next_out(&so);  // what the part drives does not depend on the byte coming in meanwhile
  take(out);
  return so;
}

void SerialFlash::take(std::uint8_t out) {
  settle();
  if (!selected_) return;
  if (frames_ != nullptr && !frames_->empty()) frames_->back().push_back(out);
  if (first_byte_) {
    first_byte_ = false;
    opcode_ = out;
    op_ = decode_[out];
    // Called before the checks below can clear op_, so the history sees what was sent; it tests
    // for a busy part itself.
    note_instruction();
    if (op_ == SerialOp::None) return;
    if (busy_ != Busy::None && op_ != SerialOp::ReadStatus) {
      if (!busy_ignored_noted_) {
        busy_ignored_noted_ = true;
        notice(kWhileBusy, "instruction %02Xh ignored: part busy", out);
      }
      op_ = SerialOp::None;
    } else if (aai_ && op_ != SerialOp::AutoIncrement && op_ != SerialOp::ReadStatus &&
               op_ != SerialOp::WriteDisable) {
      notice(kWhileBusy, "instruction %02Xh ignored during auto-address-increment programming", out);
      op_ = SerialOp::None;
    } else if (op_ == SerialOp::PageProgram) {
      // Reached only when the part is not busy. A running page program still needs these marks in
      // finish_busy(), so an ignored frame must leave them alone.
      std::fill(page_loaded_.begin(), page_loaded_.end(), 0);
    }
    return;
  }

  const std::uint32_t i = count_++;  // index of this byte after the instruction
  if (address_phase(i)) {
    address_ = (address_ << 8 | out) & 0xFFFFFFu;
    return;
  }
  switch (op_) {
    case SerialOp::PageProgram: {
      // The position wraps inside the page: with 256-byte pages and address 0x10FE, the third data
      // byte goes to (0x10FE + 2) % 256 = 0. If more than a page is sent, later bytes replace
      // earlier ones.
      const std::uint32_t at = (address_ + i - kAddressBytes) % part_.page_size;
      page_[at] = out;
      page_loaded_[at] = 1;
      ++loaded_;
      return;
    }
    case SerialOp::AutoIncrement:
      // The data byte has index 3 in the frame that starts a sequence and index 0 in those that
      // continue it.
      if (aai_ ? i == 0 : i == kAddressBytes) data_ = out;
      return;
    case SerialOp::ByteProgram:
    case SerialOp::SectorErase:
    case SerialOp::BlockErase:
    case SerialOp::ChipErase:
      if (i == kAddressBytes) data_ = out;  // the data byte, or the erase confirm
      return;
    case SerialOp::WriteStatus:
      if (i == 0) data_ = out;
      return;
    default:
      return;
  }
}

// Ends the frame and carries out its instruction. op_ is cleared at once, so each frame acts at
// most once.
void SerialFlash::release(bool at_byte_boundary) {
  settle();
  if (!selected_) return;
  selected_ = false;
  const SerialOp op = std::exchange(op_, SerialOp::None);
  if (op == SerialOp::None) return;
  const std::uint32_t n = count_;  // bytes after the instruction
  if (!at_byte_boundary) {
    if (writes(op)) notice(kNotExecuted, "instruction %02Xh not executed: CS# rose inside a byte", opcode_);
    return;
  }
  auto wrong_length = [&] {
    notice(kNotExecuted, "instruction %02Xh not executed: CS# rose after %u bytes", opcode_, n + 1);
  };
  switch (op) {
    case SerialOp::WriteEnable:
      if (part_.write_enable_latch) wel_ = true;
      return;
    case SerialOp::WriteDisable:
      wel_ = false;
      aai_ = false;
      return;
    case SerialOp::EnableWriteStatus:
      ewsr_ = true;
      return;
    case SerialOp::WriteStatus:
      if (n != 1) return wrong_length();
      execute_write_status();
      return;
    case SerialOp::PageProgram:
      if (n <= kAddressBytes) return wrong_length();
      execute_page_program();
      return;
    case SerialOp::ByteProgram:
      if (n <= kAddressBytes) return wrong_length();
      execute_byte_program(address_ & address_mask_, data_, "byte program");
      return;
    case SerialOp::AutoIncrement:
      // Write enable, protection and the address are taken from the first frame; later frames go
      // on from aai_address_.
      if (!aai_) {
        if (n <= kAddressBytes) return wrong_length();
        if (!may_write("auto-address-increment program")) return;
        const std::uint32_t a = address_ & address_mask_;
        if (is_protected(a, 1)) {
          notice(kProtected, "auto-address-increment program at 0x%05X refused: protected area", a);
          wel_ = false;
          return;
        }
        aai_ = true;  // WEL stays set until WRDI ends the sequence
        aai_address_ = a;
      } else if (n == 0) {
        return wrong_length();
      }
      // After the byte at 0xFFFF of a 64 KiB part the address is 0x10000. The next frame ends the
      // sequence here instead of wrapping to 0.
      if (aai_address_ >= size_) {
        notice(kAaiEnd, "auto-address-increment program past the top of the array: sequence ended");
        aai_ = false;
        wel_ = false;
        return;
      }
      execute_byte_program(aai_address_++, data_, "auto-address-increment program");
      return;
    case SerialOp::SectorErase:
    case SerialOp::BlockErase:
    case SerialOp::ChipErase: {
      const std::uint32_t address_bytes = op == SerialOp::ChipErase && !part_.erase_confirm ? 0 : kAddressBytes;
      // Without a confirm the length must match exactly: 3 bytes for a sector or block, 0 for the
      // chip. With one, D0h must stand at index 3, and bytes after it do not matter.
      const bool complete = part_.erase_confirm ? n > address_bytes && data_ == kEraseConfirm : n == address_bytes;
      if (!complete) return wrong_length();
      execute_erase(op);
      return;
    }
    default:
      return;  // reads and identification end with the frame
  }
}

std::uint8_t SerialFlash::peek(std::uint32_t address) {
  settle();
  return array_[address & address_mask_];
}

// A read by the ROM engine skips the frame logic but is recorded like one: 03h and the address for
// a new frame, then a 00h for each byte read.
std::uint8_t SerialFlash::engine_read(std::uint32_t address, bool new_frame) {
  if (frames_ != nullptr) {
    if (new_frame)
      frames_->push_back({kSpiReadInstruction, static_cast<std::uint8_t>(address >> 16),
                          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
    if (!frames_->empty()) frames_->back().push_back(0x00);
  }
  const std::uint8_t v = peek(address);
  log_.history.read(clock_.now_ns);
  return v;
}

void SerialFlash::record_history() {
  settle();
  log_.history.start(array_);
}

// The history's view of an instruction as it arrives: identification and
// reads begin their kind of work; everything else (status, latches, an
// instruction a busy part ignores) belongs to the work in progress. Programs
// and erases count when they start, at CS# rising.
void SerialFlash::note_instruction() {
  FlashHistory& h = log_.history;
  if (!h.on) return;
  const bool busy = busy_ != Busy::None;
  switch (op_) {
    case SerialOp::Signature:
    case SerialOp::ManufacturerDevice:
    case SerialOp::AtmelId:
    case SerialOp::JedecId:
      // Work sent to a busy part falls through to extend(), so it does not start a new phase.
      if (busy) break;
      h.activity(Phase::Identification, clock_.now_ns);
      return;
    case SerialOp::Read:
    case SerialOp::FastRead:
      if (busy) break;
      h.read(clock_.now_ns);
      return;
    default:
      break;
  }
  h.extend(clock_.now_ns);
}

const std::vector<std::uint8_t>& SerialFlash::contents() {
  settle();
  return array_;
}

// An image of another size is ignored without a word. Settling first keeps a finished operation
// off the new image; one still running will be applied to it later.
void SerialFlash::replace_contents(std::vector<std::uint8_t> array) {
  settle();
  if (array.size() == array_.size()) array_ = std::move(array);
}

void SerialFlash::settle() {
  if (busy_ != Busy::None && clock_.now_ns >= busy_until_) finish_busy();
}

// The final settle() needs busy_ and busy_until_ set beforehand: with a time of 0, the operation
// finishes before this returns.
void SerialFlash::start_busy(Busy what, std::uint64_t ns) {
  busy_ = what;
  // a stuck embedded algorithm hangs program and erase; the status register still takes writes
  busy_until_ = faults_.busy_forever && what != Busy::Status ? kNever : clock_.now_ns + ns;
  busy_ignored_noted_ = false;
  settle();  // a volatile register changes at once
}

// This is where the array or the BP bits change, so until the time is up a read through peek()
// gives the old contents. Flash ANDs: F0h programmed over 3Ch leaves 30h, while an EEPROM part
// stores F0h.
void SerialFlash::finish_busy() {
  FlashHistory& h = log_.history;
  switch (busy_) {
    case Busy::PageProgram:
      for (std::uint32_t k = 0; k < part_.page_size; ++k)
        if (page_loaded_[k]) {
          const std::uint32_t a = (pending_first_ + k) & address_mask_;  // a page larger than the part folds
          store(a, part_.eeprom ? page_[k] : static_cast<std::uint8_t>(array_[a] & page_[k]));
          h.program(a, page_[k]);
        }
      break;
    case Busy::ByteProgram:
      store(pending_first_, part_.eeprom ? pending_value_
                                         : static_cast<std::uint8_t>(array_[pending_first_] & pending_value_));
      h.program(pending_first_, pending_value_);
      break;
    case Busy::Erase:
      h.erase(pending_first_, pending_length_);
      for (std::uint32_t a = pending_first_; a < pending_first_ + pending_length_; ++a) array_[a] = kErased;
      // The erase fills the array directly, so stuck cells in its range are put back here.
      for (const StuckBits& s : faults_.stuck_bits)
        if (s.offset >= pending_first_ && s.offset - pending_first_ < pending_length_)
          array_[s.offset] = stuck(s.offset, kErased);
      break;
    case Busy::Status:
      protect_bits_ = pending_value_;
      break;
    case Busy::None:
      break;
  }
  // The history gets the planned end, not the current clock, which may be far beyond it.
  h.extend(busy_until_);
  busy_ = Busy::None;
  if (!aai_) wel_ = false;  // the write-enable latch covers one operation
}

std::uint8_t SerialFlash::status() const {
  const bool busy = busy_ != Busy::None;
  if (part_.ready_bit) return busy ? 0x00 : 0x01;
  std::uint8_t s = protect_bits_;
  if (busy) s |= kSerialStatusBusy;
  if (wel_) s |= kSerialStatusWel;
  if (aai_) s |= kSerialStatusAai;
  return s;
}

std::uint8_t SerialFlash::reply(const IdBytes& id, std::uint32_t index) const {
  if (id.length == 0) return kSerialBusPull;
  return id.bytes[index % id.length];
}

// A program or erase that touches a protected area does not run. The
// datasheets do not say what becomes of WEL then; it is cleared, so a driver
// that counts on it afterwards is caught.
bool SerialFlash::is_protected(std::uint32_t first, std::uint32_t length) const {
  if (wp_low_) return true;
  if (!part_.protection_bits) return false;
  // BP1 BP0: 01 the top quarter, 10 the top half, 11 the whole array
  const unsigned bp = (protect_bits_ & (kSerialStatusBp1 | kSerialStatusBp0)) >> 2;
  if (bp == 0) return false;
  // On a 128 KiB part, setting 01 gives 0x20000 >> 2 = 0x8000, protected from 0x18000 up. A 32 KiB
  // erase at 0x10000 ends exactly there and is allowed.
  const std::uint32_t protected_size = bp == 3 ? size_ : size_ >> (3 - bp);
  return first + length > size_ - protected_size;
}

// The ignore-writes fault returns without a notice, so the failure shows just in the unchanged
// contents.
bool SerialFlash::may_write(const char* what) {
  if (faults_.ignore_writes) return false;
  if (part_.write_enable_latch && !wel_) {
    notice(kNoWriteEnable, "%s %02Xh without write enable: ignored", what, opcode_);
    return false;
  }
  return true;
}

void SerialFlash::execute_page_program() {
  if (!may_write("page program")) return;
  const std::uint32_t page = part_.page_size;
  const std::uint32_t start = address_ & address_mask_;
  const std::uint32_t base = start - start % page;
  // The whole page is tested, even if few of its bytes were sent.
  if (is_protected(base, page)) {
    notice(kProtected, "page program at 0x%05X refused: protected area", start);
    wel_ = false;
    return;
  }
  // With start 0x10FE and 4 bytes, 254 + 4 = 258 exceeds 256, so the notice is given; the program
  // still runs.
  if (start % page + loaded_ > page)
    notice(kWrapped, "page program at 0x%05X wrapped inside page 0x%05X (%u bytes sent)", start, base, loaded_);
  if (!part_.eeprom) {
    for (std::uint32_t k = 0; k < page; ++k)
      if (page_loaded_[k] && (page_[k] & ~array_[(base + k) & address_mask_])) {
        notice(kCouldNotSet, "page program could not set bits at 0x%05X", (base + k) & address_mask_);
        break;
      }
  }
  pending_first_ = base;
  ++log_.program_operations;
  // The marks are 0 or 1, so a position written twice by wrapping counts once.
  for (const std::uint8_t loaded : page_loaded_) log_.bytes_written += loaded;
  log_.history.activity(Phase::Write, clock_.now_ns);
  start_busy(Busy::PageProgram, times_.program_ns + times_.program_byte_ns * std::min(loaded_, page));
}

void SerialFlash::execute_byte_program(std::uint32_t address, std::uint8_t value, const char* what) {
  // During a sequence the latch was tested by the first frame.
  if (!aai_ && !may_write(what)) return;
  if (faults_.ignore_writes) return;
  if (is_protected(address, 1)) {
    notice(kProtected, "%s at 0x%05X refused: protected area", what, address);
    if (!aai_) wel_ = false;
    return;
  }
  if (!part_.eeprom && (value & ~array_[address])) notice(kCouldNotSet, "%s could not set bits at 0x%05X", what, address);
  pending_first_ = address;
  pending_value_ = value;
  ++log_.program_operations;
  ++log_.bytes_written;
  log_.history.activity(Phase::Write, clock_.now_ns);
  start_busy(Busy::ByteProgram, times_.program_ns);
}

void SerialFlash::execute_erase(SerialOp op) {
  const char* what = op == SerialOp::ChipErase ? "chip erase" : op == SerialOp::BlockErase ? "block erase" : "sector erase";
  if (!may_write(what)) return;
  std::uint32_t first = 0, length = size_;
  std::uint64_t ns = times_.chip_erase_ns;
  if (op != SerialOp::ChipErase) {
    length = op == SerialOp::BlockErase ? part_.block_size : part_.sector_size;
    ns = op == SerialOp::BlockErase ? times_.block_erase_ns : times_.sector_erase_ns;
    length = std::min(length, size_);
    // A size of 0 would divide by zero in the rounding below. That rounding takes address 0x12345
    // down to 0x12000 for a 4 KiB sector.
    if (length == 0) return;
    const std::uint32_t a = address_ & address_mask_;
    first = a - a % length;
  }
  if (is_protected(first, length)) {
    notice(kProtected, "%s at 0x%05X refused: protected area", what, first);
    wel_ = false;
    return;
  }
  pending_first_ = first;
  pending_length_ = length;
  ++log_.erases;
  log_.history.activity(Phase::Erase, clock_.now_ns);
  start_busy(Busy::Erase, ns);
}

void SerialFlash::execute_write_status() {
  if (faults_.ignore_writes) return;
  // An EWSR part looks at the frame just before and not at WEL; a part with neither mechanism
  // accepts the write.
  const bool enabled = part_.status_needs_ewsr ? frame_ewsr_ : !part_.write_enable_latch || wel_;
  if (!enabled) {
    notice(kNoWriteEnable, "write status %02Xh without %s: ignored", opcode_,
           part_.status_needs_ewsr ? "EWSR right before it" : "write enable");
    return;
  }
  const std::uint8_t writable =
      part_.protection_bits ? kSerialStatusSrwd | kSerialStatusBp1 | kSerialStatusBp0 : std::uint8_t{0};
  // Busy, WEL and AAI come from the part's state in status(), so a written value cannot set them.
  pending_value_ = static_cast<std::uint8_t>(data_ & writable);
  start_busy(Busy::Status, times_.status_write_ns);
}

// The mask picks the stuck bits and the value gives their level: mask 01h with value 00h turns FFh
// into FEh.
std::uint8_t SerialFlash::stuck(std::uint32_t address, std::uint8_t value) const {
  for (const StuckBits& s : faults_.stuck_bits)
    if (s.offset == address) value = static_cast<std::uint8_t>((value & ~s.mask) | (s.value & s.mask));
  return value;
}

void SerialFlash::store(std::uint32_t address, std::uint8_t value) {
  address &= address_mask_;
  array_[address] = stuck(address, value);
}

void SerialFlash::notice(Notice kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_.vnotice(&notices_[kind], format, args);
  va_end(args);
}

}  // namespace tarnex::sim
