/*
 * Carries out the program's PCI BIOS calls, bus cycles, tick reads and key waits against the
 * device list, and records what it does to the speaker, screen and console. Each of those four
 * kinds of call charges its cost to the virtual clock before doing anything else, so polling loops
 * see time pass. Memory and port cycles go to the first device in bus order whose BAR decodes the
 * address. When the key script is empty, a key call ends the run by throwing ProgramExit, using
 * the console tail to name the prompt.
 */
#include "sim/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "files/printable.h"

namespace tarnex::sim {

namespace {
constexpr std::uint16_t kPortConfigAddress = 0xCF8;
constexpr std::uint16_t kPortConfigData = 0xCFC;
constexpr std::uint16_t kPortRefresh = 0x61;
constexpr std::uint16_t kPortDelay = 0xEB;
constexpr std::uint32_t kConfigEnable = 0x80000000u;

// Width is in bytes: 1 gives FFh, 2 gives FFFFh. Width 4 is split off because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t all_ones(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// ANSI SGR colour for a PC text attribute: bits 0-2 colour, bit 3 bright,
// bits 4-6 background, bit 7 blink. PC colour order is BGR; ANSI's is RGB.
void print_attribute(std::uint8_t attribute) {
  // Attribute 1Fh has colour 7 with the bright bit, 7 + 90 = 97, and background 1, which maps to 4
  // + 40 = 44.
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int fg = kAnsi[attribute & 7] + ((attribute & 8) ? 90 : 30);
  const int bg = kAnsi[(attribute >> 4) & 7] + 40;
  if (attribute & 0x80) std::printf("\x1b[0;5;%d;%dm", fg, bg);
  else std::printf("\x1b[0;%d;%dm", fg, bg);
}
}  // namespace

Machine::Machine() = default;
Machine::~Machine() = default;

void Machine::add_device(std::unique_ptr<PciDevice> device) {
  auto key = [](const PciDevice& d) { return d.bus() << 8 | d.devfn(); };
  // upper_bound puts a device after those with an equal key, so equal keys keep their order of
  // arrival. The vector owns the devices; added_ holds plain pointers, which survive insertions
  // because only the unique_ptrs move.
  auto at = std::upper_bound(devices_.begin(), devices_.end(), device,
                             [&](const auto& a, const auto& b) { return key(*a) < key(*b); });
  // Must come before the move below, which leaves device null.
  added_.push_back(device.get());
  devices_.insert(at, std::move(device));
}

PciDevice* Machine::function_at(std::uint8_t bus, std::uint8_t devfn) const {
  for (const auto& d : devices_)
    if (d->bus() == bus && d->devfn() == devfn) return d.get();
  return nullptr;
}

std::vector<Machine::FlashEntry> Machine::flashes() const {
  std::vector<FlashEntry> out;
  for (PciDevice* d : added_)
    for (FlashView* v : d->flash_parts()) out.push_back({d, v});
  return out;
}

std::uint8_t Machine::bios_find_device(std::uint16_t device_id, std::uint16_t vendor_id, std::uint16_t index,
                                       std::uint8_t* bus, std::uint8_t* devfn) {
  clock.advance(timing.config_ns);
  ++counters.config;
  // FFFFh is what an absent function reads as, so it can't name a vendor.
  if (vendor_id == 0xFFFF) return 0x83;  // bad vendor ID
  std::uint16_t seen = 0;
  for (const auto& d : devices_) {
    if (d->config_read(0x00, 2) != vendor_id || d->config_read(0x02, 2) != device_id) continue;
    // index counts matches from 0 in bus order: index 1 skips the first match and returns the
    // second. The outputs are written only on a match.
    if (seen++ == index) {
      *bus = d->bus();
      *devfn = d->devfn();
      return 0x00;
    }
  }
  return 0x86;  // device not found
}

std::uint8_t Machine::bios_config_read(std::uint8_t bus, std::uint8_t devfn, std::uint16_t index, int width,
                                       std::uint32_t* value) {
  clock.advance(timing.config_ns);
  ++counters.config;
  // The alignment mask works for widths 1, 2 and 4: register 42h with width 4 leaves 42h & 3 = 2
  // and is refused. On this path *value is left untouched.
  if (index > 0xFF || (index & (width - 1)) != 0) return 0x87;  // bad register number
  const PciDevice* d = function_at(bus, devfn);
  // like a real PCI BIOS: an absent function reads all ones and still succeeds
  *value = d ? d->config_read(static_cast<std::uint8_t>(index), width) : all_ones(width);
  return 0x00;
}

std::uint8_t Machine::bios_config_write(std::uint8_t bus, std::uint8_t devfn, std::uint16_t index, int width,
                                        std::uint32_t value) {
  clock.advance(timing.config_ns);
  ++counters.config;
  if (index > 0xFF || (index & (width - 1)) != 0) return 0x87;
  if (PciDevice* d = function_at(bus, devfn)) d->config_write(static_cast<std::uint8_t>(index), width, value);
  return 0x00;
}

std::uint32_t Machine::mem_read(std::uint32_t address, int width) {
  clock.advance(timing.mmio_ns);
  ++counters.mmio;
  std::uint32_t offset;
  // With overlapping BARs, the device earliest in bus order answers and later ones never see the
  // cycle. offset is meaningful only when a BAR was returned.
  for (const auto& d : devices_) {
    const int bar = d->decode_memory(address, &offset);
    if (bar >= 0) return d->bar_read(bar, offset, width);
  }
  ++counters.mmio_unclaimed;
  return all_ones(width);
}

void Machine::mem_write(std::uint32_t address, int width, std::uint32_t value) {
  clock.advance(timing.mmio_ns);
  ++counters.mmio;
  std::uint32_t offset;
  for (const auto& d : devices_) {
    const int bar = d->decode_memory(address, &offset);
    if (bar >= 0) {
      d->bar_write(bar, offset, width, value);
      return;
    }
  }
  ++counters.mmio_unclaimed;
}

std::uint32_t Machine::port_read(std::uint16_t port, int width) {
  clock.advance(timing.port_ns);
  ++counters.port;
  // Computed from the clock, with no stored state. At 20000 ns the quotient is 1 and bit 4 reads
  // set; at 31000 ns it is 2 and the bit reads clear.
  if (port == kPortRefresh) return ((clock.now_ns / kRefreshToggleNs) & 1) ? 0x10 : 0x00;
  // Only a 4-byte access reaches the latch; narrower ones at this port fall through to the
  // devices' I/O BARs.
  if (port == kPortConfigAddress && width == 4) return config_address_;
  if (port >= kPortConfigData && port < kPortConfigData + 4) {
    if ((config_address_ & kConfigEnable) == 0) return all_ones(width);
    const std::uint8_t bus = static_cast<std::uint8_t>(config_address_ >> 16);
    const std::uint8_t devfn = static_cast<std::uint8_t>(config_address_ >> 8);
    // The latch selects a dword and the port selects the byte in it. Latch 80010010h read at port
    // CFEh means bus 1, devfn 0, offset 10h + 2 = 12h.
    const std::uint8_t offset = static_cast<std::uint8_t>((config_address_ & 0xFC) + (port - kPortConfigData));
    const PciDevice* d = function_at(bus, devfn);
    return d ? d->config_read(offset, width) : all_ones(width);
  }
  std::uint32_t offset;
  for (const auto& d : devices_) {
    const int bar = d->decode_io(port, &offset);
    if (bar >= 0) return d->bar_read(bar, offset, width);
  }
  return all_ones(width);
}

void Machine::port_write(std::uint16_t port, int width, std::uint32_t value) {
  clock.advance(timing.port_ns);
  ++counters.port;
  // The write's only effect is the port time already charged above.
  if (port == kPortDelay) return;
  if (port == kPortConfigAddress && width == 4) {
    config_address_ = value;
    return;
  }
  if (port >= kPortConfigData && port < kPortConfigData + 4) {
    if ((config_address_ & kConfigEnable) == 0) return;
    const std::uint8_t bus = static_cast<std::uint8_t>(config_address_ >> 16);
    const std::uint8_t devfn = static_cast<std::uint8_t>(config_address_ >> 8);
    const std::uint8_t offset = static_cast<std::uint8_t>((config_address_ & 0xFC) + (port - kPortConfigData));
    if (PciDevice* d = function_at(bus, devfn)) d->config_write(offset, width, value);
    return;
  }
  std::uint32_t offset;
  for (const auto& d : devices_) {
    const int bar = d->decode_io(port, &offset);
    if (bar >= 0) {
      d->bar_write(bar, offset, width, value);
      return;
    }
  }
}

void Machine::sleep_ms(unsigned ms) { clock.advance(static_cast<std::uint64_t>(ms) * kNsPerMs); }

std::uint32_t Machine::clock91() {
  clock.advance(timing.clock_ns);
  const std::uint64_t tick = clock.now_ns / kBiosTickNs;
  if (!clock_started_) {
    clock_started_ = true;
    first_tick_ = tick;
  }
  // Ticks come about 18.2 a second, so five units per tick make about 91 a second. The count
  // starts at the first call, which returns 0; 18 ticks later it returns 90.
  return static_cast<std::uint32_t>((tick - first_tick_) * 5);
}

namespace {
constexpr std::size_t kConsoleTail = 512;  // more than any prompt line
}  // namespace

void Machine::console_output(const char* data, std::size_t n) {
  if (n >= kConsoleTail) {
    console_tail_.assign(data + n - kConsoleTail, kConsoleTail);
    return;
  }
  // Drops just enough from the front to end at the limit: 500 bytes held and 100 arriving erase
  // 88.
  if (console_tail_.size() + n > kConsoleTail) console_tail_.erase(0, console_tail_.size() + n - kConsoleTail);
  console_tail_.append(data, n);
}

std::string Machine::console_last_line() const {
  // the text without the colour sequences (ESC [ ... letter) the screen writes add
  std::string text;
  for (std::size_t i = 0; i < console_tail_.size(); ++i) {
    if (console_tail_[i] == '\x1b' && i + 1 < console_tail_.size() && console_tail_[i + 1] == '[') {
      // Steps past ESC and the bracket, then stops on the closing letter, which the loop's own ++i
      // skips. A sequence still unfinished at the end of the tail is dropped.
      i += 2;
      while (i < console_tail_.size() && !std::isalpha(static_cast<unsigned char>(console_tail_[i]))) ++i;
      continue;
    }
    text += console_tail_[i];
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  // Trailing blanks are gone by now, so a prompt followed by a newline is still found. A carriage
  // return also starts a new line: "10%\r20%" gives "20%".
  const std::size_t cut = text.find_last_of("\r\n");
  std::string line = cut == std::string::npos ? text : text.substr(cut + 1);
  std::size_t first = 0;
  while (first < line.size() && blank(line[first])) ++first;
  return line.substr(first);
}

// No key will ever come: say which prompt waited, and how to answer it.
void Machine::keys_ran_dry() {
  // Pushes out the program's own output first, so the message on stderr follows the prompt it
  // speaks of.
  std::fflush(stdout);
  const std::string prompt = printable(console_last_line());
  if (prompt.empty())
    std::fprintf(stderr, "tarnex-sim: the program waits for a key and the key script is empty; "
                         "give the answer with --keys\n");
  else
    std::fprintf(stderr, "tarnex-sim: the program waits for a key at \"%s\" and the key script is empty; "
                         "give the answer with --keys\n", prompt.c_str());
  throw ProgramExit{kStatusKeysRanDry};
}

int Machine::key_read(bool echo) {
  clock.advance(timing.key_ns);
  ++key_waits;
  if (key_pos_ >= keys_.size()) keys_ran_dry();
  // Through unsigned char, so a scripted byte of 80h or more comes back as 128 to 255 and not as a
  // negative number.
  const unsigned char c = static_cast<unsigned char>(keys_[key_pos_++]);
  if (echo) std::putchar(c);
  return c;
}

bool Machine::key_waiting() {
  clock.advance(timing.key_ns);
  if (key_pos_ < keys_.size()) return true;
  // Nothing more will ever be typed: a program polling for a key would wait for ever.
  ++key_waits;
  // Never returns, which is why this function may end without a return statement.
  keys_ran_dry();
}

void Machine::speaker_on(unsigned hz) {
  // Closes a tone already sounding, so a change of pitch without a stop is recorded as two tones,
  // end to end.
  if (speaker_is_on_) speaker_off();
  speaker_is_on_ = true;
  speaker_start_ = clock.now_ns;
  speaker_pitch_ = hz;
}

void Machine::speaker_off() {
  if (!speaker_is_on_) return;
  speaker_is_on_ = false;
  // Tones are recorded only here: one still sounding is not yet in tones().
  tones_.push_back({speaker_start_, clock.now_ns - speaker_start_, speaker_pitch_});
}

void Machine::video_write(char c, std::uint8_t attribute) {
  // The cell is recorded at the current position, and the position does not advance; the caller
  // moves it with set_cursor.
  screen_.push_back({row_, column_, c, attribute});
  std::fflush(stdout);
  if (wrote_here_) std::putchar('\b');  // the BIOS writes over what stands at the cursor
  print_attribute(attribute);
  std::putchar(c);
  std::printf("\x1b[0m");
  std::fflush(stdout);
  wrote_here_ = true;
}

void Machine::set_cursor(unsigned row, unsigned column) {
  // Setting the same position again keeps the flag, so the next character still backs up over the
  // one standing there.
  if (row != row_ || column != column_) wrote_here_ = false;
  row_ = row;
  column_ = column;
}

void Machine::program_fault(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "tarnex-sim: %s\n", what.c_str());
  // Every fault is printed, but only the first 100 are kept.
  if (faults_.size() < 100) faults_.push_back(what);
}

}  // namespace tarnex::sim
