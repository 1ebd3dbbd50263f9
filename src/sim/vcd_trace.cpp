/*
 * Draws bus activity as a VCD waveform. SerialPins and ParallelPins turn frames, bytes and
 * accesses into timed level changes on their own scope; drain() merges the scopes' queues by time,
 * and write() cuts the result to the window and formats it into a shared buffer. Scopes have to be
 * added before the first drain, which writes the header declaring them. finish() comes last, as it
 * empties the queues and reports whether the output succeeded.
 */
#include "sim/vcd_trace.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarnex::sim {

namespace {

// An engine's byte: the first bit's set-up, then eight bit periods.
constexpr std::uint64_t kMinLeadNs = 4;
// At least 2, so that bit / 2 in SerialPins::byte() is not zero and the two clock edges of a bit
// get different times.
constexpr std::uint64_t kMinBitNs = 2;
// CS# stays high at least this long between two frames of an engine.
constexpr std::uint64_t kCsGapNs = 2;
// A parallel bus cycle: the strobe's width, and the gap before the next one.
constexpr std::uint64_t kStrobeNs = 100;
constexpr std::uint64_t kDataValidNs = 50;  // a read: the part drives data this long after OE# falls
constexpr std::uint64_t kCycleGapNs = 10;

// VCD identifiers: printable characters from '!' on, in base 94.
std::string code_for(std::size_t index) {
  std::string code;
  do {
    code += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return code;
}

}  // namespace

std::string trace_scope(const std::string& flash_name, const std::string& part) {
  std::string scope = flash_name + "_";
  for (char c : part) scope += (c > ' ' && c < 127) ? c : '_';  // a scope name is one word
  return scope;
}

// Repeated levels are dropped here, so callers may pass lines that did not change.
void SerialPins::set(int line, std::uint64_t ns, bool level) {
  if (level_[line] == level) return;
  level_[line] = level;
  trace_.change(scope_, first_ + line, ns, level);
}

// Data-out is set ahead of the clock, so a change of both at one time lists the data before the
// edge that latches it.
void SerialPins::lines(std::uint64_t ns, bool cs_n, bool clk, bool mosi, bool miso) {
  set(kCs, ns, cs_n);
  set(kMosi, ns, mosi);
  set(kClk, ns, clk);
  set(kMiso, ns, miso);
}

// A select at the very time of the last release, say 1000, is drawn at 1002, so the high pulse
// stays visible.
void SerialPins::select(std::uint64_t ns) {
  if (!level_[kCs]) return;
  set(kCs, std::max(ns, released_ns_ + kCsGapNs), false);
}

void SerialPins::byte(std::uint64_t start, std::uint64_t end, std::uint8_t out, std::uint8_t in) {
  const std::uint64_t length = end > start ? end - start : 0;
  const std::uint64_t lead = std::max(length / 25, kMinLeadNs);
  // For 800 ns the lead is 32 and a bit 96. The inner min keeps the unsigned subtraction from
  // wrapping on short bytes; a length of 0 still draws 4 + 8 * 2 = 20 ns, past the given end.
  const std::uint64_t bit = std::max((length - std::min(length, lead)) / 8, kMinBitNs);
  std::uint64_t t = start + lead;
  for (int k = 7; k >= 0; --k, t += bit) {
    set(kMosi, t, (out >> k) & 1);
    set(kMiso, t, (in >> k) & 1);
    set(kClk, t + bit / 2, true);
    set(kClk, t + bit, false);
  }
}

void SerialPins::release(std::uint64_t ns) {
  if (level_[kCs]) return;
  released_ns_ = ns;
  set(kCs, ns, true);
}

// No filter for unchanged levels here; access() picks out the changed address and data lines
// itself.
void ParallelPins::set(int signal, std::uint64_t ns, bool level) {
  trace_.change(scope_, first_ + signal, ns, level);
}

void ParallelPins::access(std::uint64_t ns, std::uint32_t address, std::uint8_t data, bool write) {
  // cycles that come faster than a strobe (the bytes of one wide access) follow one another
  const std::uint64_t t = std::max(ns, strobe_end_ + kCycleGapNs);
  constexpr int kWe = 0, kOe = 1, kData = 2, kAddr = 10;
  // The shift is done in 64 bits so that 32 address lines also give a valid mask.
  const std::uint32_t address_changed = (address ^ address_) & ((std::uint64_t{1} << address_lines_) - 1);
  for (unsigned k = 0; k < address_lines_; ++k)
    if (address_changed >> k & 1) set(kAddr + static_cast<int>(k), t, (address >> k) & 1);
  address_ = address;
  const std::uint64_t data_at = write ? t : t + kDataValidNs;
  const int strobe = write ? kWe : kOe;
  set(strobe, t, false);
  const std::uint8_t data_changed = static_cast<std::uint8_t>(data ^ data_);
  for (int k = 0; k < 8; ++k)
    if (data_changed >> k & 1) set(kData + k, data_at, (data >> k) & 1);
  data_ = data;
  set(strobe, t + kStrobeNs, true);  // a write is latched here; a read's data is valid here
  // Two accesses both at 1000 are drawn with strobes at 1000 to 1100 and 1110 to 1210.
  strobe_end_ = t + kStrobeNs;
}

// The kLineRoom bytes past kBufferBytes let stamp() and write() format a line in place; put()
// fills only up to kBufferBytes.
VcdTrace::VcdTrace(std::FILE* out, TraceWindow window, const VirtualClock& host)
    : out_(out), window_(window), host_(host), buffer_(new char[kBufferBytes + kLineRoom]) {}

VcdTrace::~VcdTrace() = default;

// A signal's number indexes names_, codes_ and levels_ alike, and a scope's signals are
// consecutive; header() relies on this to find where each scope ends. levels needs an entry for
// every wire.
int VcdTrace::add_scope(const std::string& name, const std::vector<std::string>& wires,
                        const std::vector<bool>& levels) {
  Scope s;
  s.name = name;
  s.first_signal = static_cast<int>(names_.size());
  for (std::size_t i = 0; i < wires.size(); ++i) {
    codes_.push_back(code_for(names_.size()));
    names_.push_back(wires[i]);
    levels_.push_back(levels[i]);
  }
  scopes_.push_back(std::move(s));
  return static_cast<int>(scopes_.size() - 1);
}

SerialPins& VcdTrace::serial(const std::string& scope, bool miso) {
  const int index = add_scope(scope, {"cs_n", "clk", "mosi", "miso"}, {true, false, false, miso});
  serial_.push_back(std::unique_ptr<SerialPins>(new SerialPins(*this, index, scopes_[index].first_signal)));
  // The pins' own copy has to match the level declared to the trace, or set() would drop a real
  // first change.
  serial_.back()->level_[SerialPins::kMiso] = miso;
  return *serial_.back();
}

ParallelPins& VcdTrace::parallel(const std::string& scope, unsigned address_lines) {
  // This order, strobes, data from 2 and address from 10, has to match the offsets in
  // ParallelPins::access().
  std::vector<std::string> wires = {"we_n", "oe_n"};
  std::vector<bool> levels = {true, true};
  for (int k = 0; k < 8; ++k) {
    wires.push_back("data[" + std::to_string(k) + "]");
    levels.push_back(true);  // the data lines sit at FFh
  }
  for (unsigned k = 0; k < address_lines; ++k) {
    wires.push_back("addr[" + std::to_string(k) + "]");
    levels.push_back(false);
  }
  const int index = add_scope(scope, wires, levels);
  parallel_.push_back(
      std::unique_ptr<ParallelPins>(new ParallelPins(*this, index, scopes_[index].first_signal, address_lines)));
  return *parallel_.back();
}

void VcdTrace::put(const char* text, std::size_t n) {
  while (n > 0) {
    room();
    const std::size_t chunk = std::min(n, kBufferBytes - used_);
    std::memcpy(buffer_.get() + used_, text, chunk);
    used_ += chunk;
    text += chunk;
    n -= chunk;
  }
}

void VcdTrace::flush_buffer() {
  // A failure is remembered for finish(), and the buffer is emptied regardless so that the run can
  // go on.
  if (used_ != 0 && std::fwrite(buffer_.get(), 1, used_, out_) != used_) failed_ = true;
  used_ = 0;
}

void VcdTrace::header() {
  started_ = true;
  std::string h = "$version tarnex-sim $end\n$timescale 1ns $end\n";
  for (const Scope& s : scopes_) {
    h += "$scope module " + s.name + " $end\n";
    const std::size_t next = &s == &scopes_.back() ? names_.size()
                                                    : static_cast<std::size_t>((&s + 1)->first_signal);
    for (std::size_t i = static_cast<std::size_t>(s.first_signal); i < next; ++i)
      h += "$var wire 1 " + codes_[i] + " " + names_[i] + " $end\n";
    h += "$upscope $end\n";
  }
  h += "$enddefinitions $end\n";
  put(h.data(), h.size());
}

void VcdTrace::stamp(std::uint64_t ns) {
  // have_stamp_ lets the first stamp through whatever its time; later changes at the same time
  // share one stamp.
  if (have_stamp_ && ns == stamp_ns_) return;
  have_stamp_ = true;
  stamp_ns_ = ns;
  room();
  char* p = buffer_.get() + used_;
  *p++ = '#';
  // A 64-bit number has at most 20 digits, so 24 characters always suffice.
  p = std::to_chars(p, p + 24, ns).ptr;
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - buffer_.get());
}

void VcdTrace::dump_levels(std::uint64_t ns) {
  dumped_ = true;
  stamp(ns);
  put("$dumpvars\n", 10);
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    const std::string line = (levels_[i] ? "1" : "0") + codes_[i] + "\n";
    put(line.data(), line.size());
  }
  put("$end\n", 5);
}

// With a window of 1000 to 2000, a change at 400 only updates levels_, one at 1200 first causes
// the dump at 1000, and one at 2500 is dropped. The dump has to precede the update, or it would
// show the new level too early.
void VcdTrace::write(const Event& e) {
  if (e.ns > window_.to_ns) return;
  if (e.ns < window_.from_ns) {
    levels_[e.signal] = e.level;
    return;
  }
  if (!dumped_) dump_levels(window_.from_ns);
  levels_[e.signal] = e.level;
  stamp(e.ns);
  room();
  char* p = buffer_.get() + used_;
  *p++ = e.level ? '1' : '0';
  for (const char* c = codes_[e.signal].c_str(); *c != '\0'; ++c) *p++ = *c;
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - buffer_.get());
}

// Writes the queued changes earlier than before_ns. Only queue heads are compared, so each queue
// must be in time order.
void VcdTrace::drain(std::uint64_t before_ns) {
  if (!started_) header();
  for (;;) {
    Scope* next = nullptr;
    for (Scope& s : scopes_)
      if (s.head < s.queue.size() && s.queue[s.head].ns < before_ns && (!next || s.queue[s.head].ns < next->queue[next->head].ns))
        next = &s;
    if (next == nullptr) break;
    // the whole run of this scope's changes that come before every other scope's next one
    std::uint64_t limit = before_ns;
    // The + 1 lets this scope also write changes at the same time as another's head. With 10, 20,
    // 30 here and 25 elsewhere, the limit is 26 and 10 and 20 go out.
    for (const Scope& s : scopes_)
      if (&s != next && s.head < s.queue.size()) limit = std::min(limit, s.queue[s.head].ns + 1);
    while (next->head < next->queue.size() && next->queue[next->head].ns < limit) write(next->queue[next->head++]);
  }
  queued_ = 0;
  for (Scope& s : scopes_) {
    s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(s.head));
    s.head = 0;
    queued_ += s.queue.size();
  }
  flush_at_ = queued_ + kFlushEvery;  // what waits for the host's clock does not make every change drain
}

bool VcdTrace::finish(std::uint64_t end_ns) {
  drain(std::numeric_limits<std::uint64_t>::max());
  if (!dumped_ && end_ns >= window_.from_ns) dump_levels(window_.from_ns);
  // The closing stamp is capped at the window's end but does not go back before the last one: with
  // to_ns 2000 and a last stamp of 1800, an end of 2600 gives 2000 and 1500 adds nothing.
  if (dumped_) stamp(std::min(std::max(end_ns, stamp_ns_), std::max(window_.to_ns, stamp_ns_)));
  flush_buffer();
  if (std::fflush(out_) != 0) failed_ = true;
  return !failed_;
}

}  // namespace tarnex::sim
