#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnex::sim {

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
