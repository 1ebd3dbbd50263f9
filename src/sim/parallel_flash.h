#pragma once
// Byte-wide parallel flash parts: the JEDEC command set flash (byte program,
// sector / block / chip erase) and the page-write EEPROM with software data
// protection. One catalogue row per part; two behaviours run them.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sim/clock.h"
#include "sim/flash_log.h"

namespace tarnex::sim {

class ParallelPins;

enum class ParallelKind {
  Jedec,       // byte program, erase sets FFh, program clears bits only
  PageEeprom,  // 128-byte page loads, each write cycle erases and writes the page
};

struct EraseRegion {
  std::uint32_t block_size;   // bytes
  std::uint32_t block_count;  // consecutive blocks of that size
};

// A boot block whose lockout a machine file (or the lockout command) can set.
struct BootBlock {
  std::uint32_t first;           // part address
  std::uint32_t size;            // bytes
  std::uint32_t status_address;  // ID mode: FFh here when locked, FEh when not (bit 0 = locked)
};

// The times of one timing class; the row's flat fields are the typical class.
struct ParallelTimes {
  std::uint64_t byte_program_ns = 0;
  std::uint64_t sector_erase_ns = 0;
  std::uint64_t block_erase_ns = 0;
  std::uint64_t chip_erase_ns = 0;
  std::uint64_t page_write_ns = 0;
};

// Product-ID entry sequences a part decodes.
constexpr std::uint8_t kIdEntryThreeCycle = 1;  // AA 55 90
constexpr std::uint8_t kIdEntrySixCycle = 2;    // AA 55 80 AA 55 60 (page-write EEPROMs)

struct ParallelPartRow {
  const char* name;            // catalogue name, as in machine files
  std::uint8_t manufacturer;   // byte at part address 0 in ID mode
  std::uint8_t device;         // byte at part address 1 in ID mode
  std::uint32_t size;          // bytes
  ParallelKind kind;
  std::uint32_t command_mask;  // address bits the command decoder sees (7FFFh, or 7FFh for AMD / PMC)
  // Jedec: the erase units of the 30h sector erase, bottom to top (empty: chip erase only).
  std::span<const EraseRegion> sectors;
  // Jedec: the erase units of the 50h block erase (empty: no block erase).
  std::span<const EraseRegion> blocks;
  std::uint32_t page_size;     // PageEeprom: bytes per page load
  bool sdp_required;           // PageEeprom: plain writes never load, even with protection off
  std::uint64_t byte_program_ns;
  std::uint64_t sector_erase_ns;
  std::uint64_t block_erase_ns;
  std::uint64_t chip_erase_ns;
  std::uint64_t page_write_ns;  // PageEeprom write cycle
  std::uint64_t byte_load_ns;   // PageEeprom tBLC: the next load must come within this
  const char* note;             // where a figure was chosen rather than found in a datasheet
  ParallelTimes max = {};       // the datasheet maxima (twice typical where none is known; the note says so)
  std::uint64_t id_delay_ns = 0;  // after ID entry or exit the part answers as before for this long
  std::uint8_t id_entry = kIdEntryThreeCycle;  // kIdEntry* bits
  bool single_f0_exit = true;   // a lone F0h leaves ID mode (false: only AA 55 F0)
  bool unloaded_bytes_kept = false;  // PageEeprom: bytes of a page not loaded keep their contents (else FFh)
  std::span<const BootBlock> boot_blocks = {};  // lockable boot blocks (empty: no lockout)
  bool boot_sector_erase = true;  // false: 30h/50h never erase a boot block, only chip erase does
  bool lockout_command = false;   // AA 55 80 AA 55 40 at 5555 locks the boot blocks for good
};

std::span<const ParallelPartRow> parallel_catalogue();
const ParallelPartRow* find_parallel_part(std::string_view name);

// How a machine file sets a part up beyond its contents.
struct ParallelSetup {
  bool boot_block_locked = false;  // the boot blocks' lockout is set (parts that have one)
  TimingClass timing = TimingClass::Typical;
};

class ParallelFlash {
 public:
  // array: the part's own contents, indexed by part address (size bytes).
  ParallelFlash(const ParallelPartRow& row, const VirtualClock& clock, std::vector<std::uint8_t> array,
                bool data_protected, FlashFaults faults, ParallelSetup setup = {});

  // One bus cycle each, at a part address (already through the board wiring).
  std::uint8_t read(std::uint32_t address);
  void write(std::uint32_t address, std::uint8_t value);

  // The stored byte, no bus cycle: what a programmer would read out of the
  // socket. Work whose time has come is finished first.
  std::uint8_t peek(std::uint32_t address);
  const std::vector<std::uint8_t>& contents();
  // New contents of the same size, as a programmer out of the socket writes them.
  void replace_contents(std::vector<std::uint8_t> array);

  // Draw every bus cycle on these pins (null: none); keep the run's history
  // for a picture of it, from now on.
  void trace(ParallelPins* pins) { pins_ = pins; }
  void record_history();
  // For tests: every bus cycle the part receives, in order.
  struct Cycle {
    std::uint32_t address;
    std::uint8_t data;  // written, or answered
    bool write;
  };
  void log_cycles(std::vector<Cycle>* cycles) { cycles_ = cycles; }
  // Address lines the part has.
  unsigned address_lines() const;

  const ParallelPartRow& row() const { return row_; }
  const ParallelTimes& times() const { return times_; }  // of the timing class in use
  bool boot_block_locked() const { return boot_locked_; }
  const FlashLog& log() const { return log_; }
  std::uint32_t size() const { return row_.size; }

 private:
  // The command decoder, one state per bus cycle of the command table.
  enum class State {
    Read, Unlock1, Unlock2,                  // AA@5555, 55@2AAA seen
    Program,                                 // Jedec: A0 given, the next write is the data
    EraseSetup, EraseUnlock1, EraseUnlock2,  // 80 given, then AA, 55
    SdpLoad,                                 // PageEeprom: prefix given, the first load follows
  };
  // What the embedded algorithm is doing while the part answers status.
  enum class Busy { None, Program, Erase, PageWrite };
  enum Notice {
    kRefused, kWhileBusy, kLoadLate, kLoadCrossing, kCouldNotSet, kProtection, kLocked, kIgnored, kNoticeKinds
  };

  std::uint8_t read_cycle(std::uint32_t address);
  void write_cycle(std::uint32_t address, std::uint8_t value);
  void settle(std::uint64_t now);  // finish what the time up to now has decided
  std::uint32_t wrap(std::uint32_t address) const { return address < size_ ? address : address % size_; }
  bool is_command(std::uint32_t address, std::uint32_t command_address) const {
    return (address & row_.command_mask) == (command_address & row_.command_mask);
  }
  void write_in_read_state(std::uint32_t address, std::uint8_t value, std::uint64_t now);
  bool third_cycle(std::uint32_t address, std::uint8_t value, std::uint64_t now);
  bool ignore_command(std::uint8_t value);  // a whole sequence the part does not decode
  void set_id_mode(bool on, std::uint64_t now);
  std::uint8_t id_byte(std::uint32_t address) const;
  const BootBlock* locked_boot_block(std::uint32_t address) const;
  bool sixth_cycle(std::uint32_t address, std::uint8_t value, std::uint64_t now);
  void hold(std::uint32_t address, std::uint8_t value, std::uint64_t now);
  void abort_sequence();  // back to read-array; held loads are replayed
  void plain_write(std::uint32_t address, std::uint8_t value, std::uint64_t now);
  void start_busy(Busy what, std::uint64_t start, std::uint64_t ns, std::uint8_t data);
  void finish_busy();
  void start_erase(std::uint32_t first, std::uint32_t length, std::uint64_t ns, std::uint64_t now);
  void begin_page_load(std::uint32_t address, std::uint8_t value, std::uint64_t now);
  void load_byte(std::uint32_t address, std::uint8_t value, std::uint64_t now);
  void commit_page(std::uint64_t start);
  std::uint8_t stuck(std::uint32_t address, std::uint8_t value) const;
  void erase_range(std::uint32_t first, std::uint32_t length);
  bool erase_unit(std::span<const EraseRegion> regions, std::uint32_t address, std::uint32_t* first,
                  std::uint32_t* length) const;
  void notice(Notice kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const ParallelPartRow& row_;
  const VirtualClock& clock_;
  std::vector<std::uint8_t> array_;
  std::uint32_t size_;  // array_.size(), never 0
  FlashFaults faults_;
  FlashLog log_;
  State state_ = State::Read;
  std::uint64_t last_cycle_ns_ = 0;  // PageEeprom: a command sequence lapses after tBLC
  // PageEeprom without protection: the cycles of an unfinished command are
  // byte loads too, replayed as such when the sequence breaks
  struct HeldWrite {
    std::uint32_t address;
    std::uint8_t value;
    std::uint64_t ns;
  };
  HeldWrite held_[2] = {};
  int held_count_ = 0;
  // ID mode: what the commands asked for, and what the part answers; a
  // change takes effect id_delay_ns after its command
  bool id_mode_ = false;
  bool id_answer_ = false;
  bool id_pending_ = false;
  std::uint64_t id_switch_ns_ = 0;
  bool boot_locked_ = false;
  ParallelTimes times_;
  bool sdp_enabled_;
  bool refusing_ = false;  // inside a run of refused writes (logged once)
  // busy: an operation running until busy_until_ (never, with busy_forever)
  Busy busy_ = Busy::None;
  std::uint64_t busy_until_ = 0;
  std::uint8_t busy_data_ = 0;  // byte whose complement DQ7 shows while programming
  std::uint8_t toggle_ = 0;     // DQ6 flips on every read while busy
  bool busy_write_noted_ = false;
  // work applied when the busy time ends
  std::uint32_t pending_first_ = 0, pending_length_ = 0;  // erase range
  std::uint32_t pending_address_ = 0;                     // byte program
  std::uint8_t pending_value_ = 0;
  // PageEeprom byte-load phase
  bool loading_ = false;
  std::uint32_t load_page_ = 0;  // first address of the page being loaded
  std::uint64_t last_load_ns_ = 0;
  std::uint8_t last_load_value_ = 0;
  std::vector<std::int16_t> load_buffer_;  // -1: byte not loaded
  int notices_[kNoticeKinds] = {};
  ParallelPins* pins_ = nullptr;
  std::vector<Cycle>* cycles_ = nullptr;
};

}  // namespace tarnex::sim
