#pragma once
// SPI serial flash and EEPROM parts. One behaviour runs every part; a
// catalogue row says which instructions the part decodes, what it answers
// to the identification instructions, its geometry, status register and
// datasheet times. The bus side is the neutral SerialPart interface.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sim/clock.h"
#include "sim/flash_log.h"
#include "sim/serial_part.h"

namespace tarnex::sim {

// What an instruction byte makes the part do.
enum class SerialOp : std::uint8_t {
  None,         // not decoded: the part ignores the frame and leaves SO to the pull
  Read,         // address, then data for as long as the clock runs
  FastRead,     // address, one dummy byte, then data
  ReadStatus,   // the status register, repeated
  WriteEnable,
  WriteDisable,  // also ends SST auto-address-increment programming
  WriteStatus,   // one data byte
  EnableWriteStatus,  // SST EWSR: the next frame may be a WRSR
  PageProgram,   // address, then up to a page of data, wrapping inside the page
  ByteProgram,   // address, one data byte (any further bytes are ignored)
  AutoIncrement, // SST AAI: address and a byte, then one byte per frame
  SectorErase,   // address; the row's small erase unit
  BlockErase,    // address; the row's large erase unit
  ChipErase,
  Signature,     // RES: three dummy bytes, then the row's signature bytes, repeated
  ManufacturerDevice,  // REMS: three address bytes, then manufacturer and device alternating (A0 = 1: device first)
  AtmelId,       // Atmel RDID 15h: the row's bytes, repeated
  JedecId,       // RDID 9Fh: the row's bytes, repeated
};

struct SerialInstruction {
  std::uint8_t opcode;
  SerialOp op;
};

// Bytes a part clocks out for an identification instruction, repeated while
// the clock runs.
struct IdBytes {
  std::array<std::uint8_t, 4> bytes;
  std::uint8_t length;
};

// The times of one timing class; the row's flat fields are the typical class.
struct SerialTimes {
  std::uint64_t program_ns = 0;
  std::uint64_t program_byte_ns = 0;
  std::uint64_t sector_erase_ns = 0;
  std::uint64_t block_erase_ns = 0;
  std::uint64_t chip_erase_ns = 0;
  std::uint64_t status_write_ns = 0;
};

struct SerialPartRow {
  const char* name;           // catalogue name, as in machine files
  std::uint32_t size;         // bytes, a power of two
  std::uint32_t page_size;    // page program wraps inside it (0: byte program only)
  std::uint8_t manufacturer;  // REMS pair (for reference where the part has no REMS)
  std::uint8_t device;
  IdBytes atmel_id;           // 15h
  IdBytes signature;          // ABh after its three dummy bytes
  IdBytes jedec_id;           // 9Fh
  std::span<const SerialInstruction> instructions;
  std::uint8_t opcode_mask;   // instruction bits the decoder sees (AT25F: bit 3 is not decoded)
  bool eeprom;                // a write stores the new bytes whatever was there, no erase needed
  bool write_enable_latch;    // WREN guards program, erase and status writes
  bool status_needs_ewsr;     // SST: WRSR only in the frame right after EWSR, not after WREN
  bool ready_bit;             // status bit 0 reads 1 when ready (busy: 0)
  bool erase_confirm;         // erase frames end with a D0h confirm byte after the address
  bool protection_bits;       // BP1/BP0 in status bits 3/2 (false: only the WP# pin, whole array)
  bool powers_up_protected;   // BP bits all set at every power-up
  std::uint32_t sector_size;  // small erase unit
  std::uint32_t block_size;   // large erase unit
  std::uint64_t program_ns;       // one page program or byte program
  std::uint64_t program_byte_ns;  // added per byte of a page program
  std::uint64_t sector_erase_ns;
  std::uint64_t block_erase_ns;
  std::uint64_t chip_erase_ns;
  std::uint64_t status_write_ns;  // 0: the register is volatile and changes at once
  const char* note;               // where a figure or behaviour was chosen rather than found in a datasheet
  SerialTimes max = {};           // the datasheet maxima (twice typical where none is known; the note says so)
  // identification instructions a relabelled part answers its own way, decoded over the set above
  std::array<SerialInstruction, 4> answers{};
  std::uint8_t answer_count = 0;
};

std::span<const SerialPartRow> serial_catalogue();
const SerialPartRow* find_serial_part(std::string_view name);

// A relabelled part's whole answer to one identification instruction: 15h,
// 9Fh or ABh (the bytes after its dummy bytes, repeated), or 90h (manufacturer
// and device). The row then decodes the instruction as that answer. Null, or
// what is wrong with the answer.
const char* set_answer(SerialPartRow& row, std::uint8_t opcode, std::span<const std::uint8_t> bytes);

// Status register bits (SST45 software status: only bit 0, as a ready bit).
constexpr std::uint8_t kSerialStatusBusy = 0x01;
constexpr std::uint8_t kSerialStatusWel = 0x02;
constexpr std::uint8_t kSerialStatusBp0 = 0x04;
constexpr std::uint8_t kSerialStatusBp1 = 0x08;
constexpr std::uint8_t kSerialStatusAai = 0x40;
constexpr std::uint8_t kSerialStatusSrwd = 0x80;  // SRWD, WPEN or BPL by maker
// SO while no part drives it: the board's pull-up.
constexpr std::uint8_t kSerialBusPull = 0xFF;

class SerialFlash : public SerialPart {
 public:
  // array: the part's contents (size bytes). bp_protected: the BP bits are all
  // set (parts without BP bits: WP# is held low, the whole array is protected).
  SerialFlash(const SerialPartRow& part, const VirtualClock& clock, std::vector<std::uint8_t> array,
              bool bp_protected, FlashFaults faults, TimingClass timing = TimingClass::Typical);

  void select() override;
  std::uint8_t transfer(std::uint8_t out) override;
  bool next_out(std::uint8_t* value) override;
  void take(std::uint8_t out) override;
  void release(bool at_byte_boundary = true) override;

  // The stored byte, no bus cycle; work whose time has come is finished first.
  std::uint8_t peek(std::uint32_t address);
  // A read of the array by the GPU's own ROM engine (the host's PROM window):
  // the stored byte, as peek, seen by the part as a read. new_frame: the
  // engine starts a READ frame at this address (else it reads on in its frame).
  std::uint8_t engine_read(std::uint32_t address, bool new_frame);

  // Keep the history of the run for a picture of it, from now on.
  void record_history();
  // For tests: every frame the part receives, its bytes in order (the
  // engine's reads as READ frames with their address and 00h clocked in).
  void log_frames(std::vector<std::vector<std::uint8_t>>* frames) { frames_ = frames; }
  const std::vector<std::uint8_t>& contents();
  // New contents of the same size, as a programmer out of the socket writes them.
  void replace_contents(std::vector<std::uint8_t> array);

  const SerialPartRow& part() const { return part_; }
  const SerialTimes& times() const { return times_; }  // of the timing class in use
  const FlashLog& log() const { return log_; }
  std::uint32_t size() const { return size_; }

 private:
  enum class Busy : std::uint8_t { None, PageProgram, ByteProgram, Erase, Status };
  enum Notice {
    kNoWriteEnable, kProtected, kWrapped, kCouldNotSet, kWhileBusy, kNotExecuted, kAaiEnd, kNoticeKinds
  };

  void settle();
  void note_instruction();
  bool address_phase(std::uint32_t index) const;  // the instruction's address or dummy bytes
  void finish_busy();
  void start_busy(Busy what, std::uint64_t ns);
  void end_frame();
  std::uint8_t status() const;
  std::uint8_t reply(const IdBytes& id, std::uint32_t index) const;
  bool is_protected(std::uint32_t first, std::uint32_t length) const;
  bool may_write(const char* what);
  void execute_page_program();
  void execute_byte_program(std::uint32_t address, std::uint8_t value, const char* what);
  void execute_erase(SerialOp op);
  void execute_write_status();
  std::uint8_t stuck(std::uint32_t address, std::uint8_t value) const;
  void store(std::uint32_t address, std::uint8_t value);
  void notice(Notice kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const SerialPartRow& part_;
  const VirtualClock& clock_;
  std::vector<std::uint8_t> array_;
  std::uint32_t size_;
  std::uint32_t address_mask_;
  FlashFaults faults_;
  SerialTimes times_;
  FlashLog log_;
  std::array<SerialOp, 256> decode_{};

  // status register
  std::uint8_t protect_bits_ = 0;  // BP1, BP0 and SRWD as written
  bool wp_low_ = false;           // parts without BP bits: the whole array is protected
  bool wel_ = false;
  bool ewsr_ = false;  // EWSR seen in the last frame
  bool aai_ = false;   // SST auto-address-increment in progress
  std::uint32_t aai_address_ = 0;

  // the frame in progress (CS# low)
  bool selected_ = false;
  bool first_byte_ = false;  // the next byte is the instruction
  SerialOp op_ = SerialOp::None;
  std::uint8_t opcode_ = 0;
  bool frame_ewsr_ = false;  // this frame came right after an EWSR frame
  std::uint32_t count_ = 0;  // bytes after the instruction
  std::uint32_t address_ = 0;
  std::uint8_t data_ = 0;       // ByteProgram / AAI / WRSR data, erase confirm
  std::uint32_t loaded_ = 0;    // PageProgram data bytes received
  std::vector<std::uint8_t> page_;   // PageProgram: the page buffer
  std::vector<std::uint8_t> page_loaded_;

  // the internal operation running while the part answers only status
  Busy busy_ = Busy::None;
  std::uint64_t busy_until_ = 0;
  std::uint32_t pending_first_ = 0, pending_length_ = 0;
  std::uint8_t pending_value_ = 0;
  bool busy_ignored_noted_ = false;

  int notices_[kNoticeKinds] = {};
  std::vector<std::vector<std::uint8_t>>* frames_ = nullptr;
};

}  // namespace tarnex::sim
