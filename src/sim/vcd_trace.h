#pragma once
// A logic analyzer on the flash parts' pins: a Value Change Dump (IEEE 1364)
// of the run in virtual time (1 ns steps), one scope per part. The buses and
// parts report the levels their pins see; only changes are written. Every
// wire is one bit (a bus is a wire per line, addr[0], addr[1] ...), the form
// every VCD reader takes.
//
// Changes are written in time order across parts. A part behind the ATI
// serial-EEPROM engine lives on the engine's timeline, which runs ahead of
// the host's, so changes wait in a queue per part until the host's clock has
// passed them: nothing can come earlier than the host's present.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace tarnex::sim {

class VcdTrace;

// A part's scope: its flash's name and its part, "b1d0_M25P05-A".
std::string trace_scope(const std::string& flash_name, const std::string& part);

// Only changes inside [from_ns, to_ns] are written; the levels at from_ns
// open the dump.
struct TraceWindow {
  std::uint64_t from_ns = 0;
  std::uint64_t to_ns = std::numeric_limits<std::uint64_t>::max();
};

// The four lines of a serial part: cs_n, clk, mosi, miso.
class SerialPins {
 public:
  // Lines driven bit by bit (a bit-banged register): their levels now.
  void lines(std::uint64_t ns, bool cs_n, bool clk, bool mosi, bool miso);
  // A bus that shifts whole bytes (an engine): CS# falls, one byte in SPI
  // mode 0 drawn over [start, end) (out on mosi, the part's reply on miso,
  // most significant bit first, each bit set up before its rising edge), CS#
  // rises.
  void select(std::uint64_t ns);
  void byte(std::uint64_t start, std::uint64_t end, std::uint8_t out, std::uint8_t in);
  void release(std::uint64_t ns);

 private:
  friend class VcdTrace;
  enum Line { kCs, kClk, kMosi, kMiso, kLines };
  SerialPins(VcdTrace& trace, int scope, int first_signal) : trace_(trace), scope_(scope), first_(first_signal) {}
  void set(int line, std::uint64_t ns, bool level);

  VcdTrace& trace_;
  int scope_;
  int first_;
  bool level_[kLines] = {true, false, false, true};
  std::uint64_t released_ns_ = 0;
};

// A byte-wide parallel part: addr[n], data[8], we_n, oe_n.
class ParallelPins {
 public:
  // One bus cycle at a part address: a strobe of we_n (write) or oe_n (read)
  // with the address and data lines as the part sees them.
  void access(std::uint64_t ns, std::uint32_t address, std::uint8_t data, bool write);

 private:
  friend class VcdTrace;
  ParallelPins(VcdTrace& trace, int scope, int first_signal, unsigned address_lines)
      : trace_(trace), scope_(scope), first_(first_signal), address_lines_(address_lines) {}
  void set(int signal, std::uint64_t ns, bool level);

  VcdTrace& trace_;
  int scope_;
  int first_;  // we_n, oe_n, data[0..7], addr[0..n-1]
  unsigned address_lines_;
  std::uint32_t address_ = 0;
  std::uint8_t data_ = 0xFF;
  std::uint64_t strobe_end_ = 0;
};

class VcdTrace {
 public:
  // host: the machine's clock, below which no part reports any more.
  VcdTrace(std::FILE* out, TraceWindow window, const VirtualClock& host);
  ~VcdTrace();
  VcdTrace(const VcdTrace&) = delete;
  VcdTrace& operator=(const VcdTrace&) = delete;

  // Scopes, all before the first change (the header names them all).
  // miso: the level the data-in line rests at (the board's pull).
  SerialPins& serial(const std::string& scope, bool miso = true);
  ParallelPins& parallel(const std::string& scope, unsigned address_lines);

  // Writes what is left and the run's end; false if the file could not be written.
  bool finish(std::uint64_t end_ns);

 private:
  friend class SerialPins;
  friend class ParallelPins;
  struct Event {
    std::uint64_t ns;
    std::uint32_t signal;
    bool level;
  };
  struct Scope {
    std::string name;
    int first_signal;
    std::vector<Event> queue;  // in time order
    std::size_t head = 0;
    std::uint64_t last_ns = 0;
  };

  int add_scope(const std::string& name, const std::vector<std::string>& wires, const std::vector<bool>& levels);
  void change(int scope, int signal, std::uint64_t ns, bool level) {
    Scope& s = scopes_[static_cast<std::size_t>(scope)];
    if (ns < s.last_ns) ns = s.last_ns;  // a part's own changes never go back in time
    s.last_ns = ns;
    if (!started_) header();
    if (scopes_.size() == 1) {  // one part: its changes are in time order already
      write({ns, static_cast<std::uint32_t>(signal), level});
      return;
    }
    s.queue.push_back({ns, static_cast<std::uint32_t>(signal), level});
    if (++queued_ >= flush_at_) drain(host_.now_ns);
  }
  void drain(std::uint64_t before_ns);  // writes every queued change earlier than before_ns
  void write(const Event& e);
  void header();
  void dump_levels(std::uint64_t ns);
  void stamp(std::uint64_t ns);
  void put(const char* text, std::size_t n);
  void room() {  // space for one more line
    if (used_ >= kBufferBytes) flush_buffer();
  }
  void flush_buffer();

  static constexpr std::size_t kFlushEvery = 1 << 14;
  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::size_t kLineRoom = 64;  // the longest line past kBufferBytes
  std::FILE* out_;
  TraceWindow window_;
  const VirtualClock& host_;
  std::vector<Scope> scopes_;
  std::vector<std::string> names_;  // per signal
  std::vector<std::string> codes_;  // per signal: its VCD identifier
  std::vector<bool> levels_;        // per signal: the level last written (or seen before the window)
  std::vector<std::unique_ptr<SerialPins>> serial_;
  std::vector<std::unique_ptr<ParallelPins>> parallel_;
  std::size_t queued_ = 0;
  std::size_t flush_at_ = kFlushEvery;
  bool started_ = false;  // the header is out
  bool dumped_ = false;   // the window has opened
  bool have_stamp_ = false;
  std::uint64_t stamp_ns_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace tarnex::sim
