#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnex::sim {

// The kinds of work a part sees, as its commands tell them: identification
// instructions or ID mode, reads of the array (verifying once a program or
// erase has run), erases and programs with their busy times.
enum class Phase : std::uint8_t { Identification, Read, Erase, Write, Verify };
constexpr int kPhaseKinds = 5;

struct PhaseSpan {
  Phase phase;
  std::uint64_t start_ns;
  std::uint64_t end_ns;
};

// What a part did over a run, kept only when a picture of the run is asked
// for: the spans of each kind of work in virtual time, and for each byte of
// the part's own array whether an erase reached it and what was last
// programmed into it.
struct FlashHistory {
  bool on = false;
  std::vector<std::int16_t> written;   // last byte programmed at each address; -1: none
  std::vector<std::uint8_t> erased;    // 1: an erase reached the byte
  std::vector<PhaseSpan> spans;        // by start time; work of one kind less than kMergeNs apart merges
  bool changed = false;                // a program or erase ran: reads from then on verify
  static constexpr std::uint64_t kMergeNs = 1000 * 1000;
  static constexpr std::size_t kMaxSpans = 20000;

  void start(const std::vector<std::uint8_t>& array);
  void activity(Phase phase, std::uint64_t ns) {
    if (on) note(phase, ns);
  }
  // Work that belongs to the span in progress (status polls, busy time).
  void extend(std::uint64_t ns) {
    if (on && current != 0 && spans[current - 1].end_ns < ns) spans[current - 1].end_ns = ns;
  }
  void read(std::uint64_t ns) { activity(changed ? Phase::Verify : Phase::Read, ns); }
  void program(std::uint32_t address, std::uint8_t value) {
    if (!on || address >= written.size()) return;
    written[address] = value;
    changed = true;
  }
  void erase(std::uint32_t first, std::uint32_t length);

 private:
  void note(Phase phase, std::uint64_t ns);
  std::size_t current = 0;            // 1 + the span of the work in progress (0: none)
  std::size_t last[kPhaseKinds] = {};  // 1 + each kind's latest span (0: none)
};

// What a flash part did during a run, for the report.
struct FlashLog {
  std::uint64_t erases = 0;              // chip, sector or block erases started
  std::uint64_t program_operations = 0;  // byte programs, page write cycles, page programs
  std::uint64_t bytes_written = 0;       // bytes those operations stored (a page: the bytes loaded into it)
  std::vector<std::string> events;       // notable facts, in order

  void event(std::string text) {
    // a runaway loop must not grow the report without bound
    if (events.size() < kMaxEvents) events.push_back(std::move(text));
    else ++events_dropped;
  }
  static constexpr std::size_t kMaxEvents = 200;
  // One fact of a kind whose counter is *count: a runaway loop must not fill
  // the report with one fact, so each kind stops after kPerKind lines.
  void vnotice(int* count, const char* format, va_list args);
  static constexpr int kPerKind = 16;
  std::uint64_t events_dropped = 0;
  FlashHistory history;
};

// Faults a machine file can give a part.
struct StuckBits {
  std::uint32_t offset;  // part address
  std::uint8_t mask;     // bits that never change
  std::uint8_t value;    // what those bits always hold
};

// Which datasheet times a part takes: the typical ones, or the maxima (a
// rehearsal of a slow part).
enum class TimingClass : std::uint8_t { Typical, Max };

struct FlashFaults {
  bool busy_forever = false;   // program and erase never finish
  bool protection_fails = false;  // page-write EEPROM: data protection never turns on
  bool ignore_writes = false;  // every bus write is ignored
  std::vector<StuckBits> stuck_bits;
};

}  // namespace tarnex::sim
