#pragma once
// The simulated PC: one object holds the whole run (bus, clock, devices,
// keyboard script, speaker and screen records).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/flash_view.h"
#include "sim/pci_device.h"

namespace tarnex::sim {

struct Timing {
  std::uint64_t mmio_ns = 500;    // one memory-mapped access
  std::uint64_t port_ns = 1000;   // one I/O port access
  std::uint64_t config_ns = 1500; // one PCI BIOS configuration call
  std::uint64_t clock_ns = 1000;  // one read of the BIOS tick count
  std::uint64_t key_ns = 1000;    // one keyboard BIOS call
};

struct Counters {
  std::uint64_t mmio = 0;
  std::uint64_t mmio_unclaimed = 0;  // memory cycles no device decoded
  std::uint64_t port = 0;
  std::uint64_t config = 0;
};

struct Tone {
  std::uint64_t start_ns;
  std::uint64_t length_ns;
  unsigned pitch_hz;
};

struct ScreenCell {
  unsigned row;
  unsigned column;
  char character;
  std::uint8_t attribute;
};

// The run ends: the program's exit status travels up to the runner.
struct ProgramExit {
  int status;
};

constexpr int kStatusKeysRanDry = 125;
// BIOS tick: 65536 / 1193182 Hz.
constexpr std::uint64_t kBiosTickNs = 54925400;
// Port 61h bit 4 (refresh request) toggles with this period.
constexpr std::uint64_t kRefreshToggleNs = 15085;

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  std::string description;
  // "devices[i].FIELD: text": what a captured machine file says its copy lacks
  std::vector<std::string> not_captured;
  Timing timing;
  VirtualClock clock;
  Counters counters;

  // devices in bus order (bus, device, function)
  void add_device(std::unique_ptr<PciDevice> device);
  const std::vector<std::unique_ptr<PciDevice>>& devices() const { return devices_; }
  PciDevice* function_at(std::uint8_t bus, std::uint8_t devfn) const;
  // Every flash part of the machine, in the order its devices were added,
  // with the device holding it.
  struct FlashEntry {
    PciDevice* owner;
    FlashView* view;
  };
  std::vector<FlashEntry> flashes() const;

  // PCI BIOS services; return the AH status.
  std::uint8_t bios_find_device(std::uint16_t device_id, std::uint16_t vendor_id, std::uint16_t index,
                                std::uint8_t* bus, std::uint8_t* devfn);
  std::uint8_t bios_config_read(std::uint8_t bus, std::uint8_t devfn, std::uint16_t index, int width,
                                std::uint32_t* value);
  std::uint8_t bios_config_write(std::uint8_t bus, std::uint8_t devfn, std::uint16_t index, int width,
                                 std::uint32_t value);

  // Bus cycles.
  std::uint32_t mem_read(std::uint32_t address, int width);
  void mem_write(std::uint32_t address, int width, std::uint32_t value);
  std::uint32_t port_read(std::uint16_t port, int width);
  void port_write(std::uint16_t port, int width, std::uint32_t value);

  // Time.
  void sleep_ms(unsigned ms);
  std::uint32_t clock91();

  // Keyboard script.
  void set_keys(std::string keys) { keys_ = std::move(keys); key_pos_ = 0; }
  int key_read(bool echo);
  bool key_waiting();
  std::size_t keys_left() const { return keys_.size() - key_pos_; }
  std::uint64_t key_waits = 0;

  // Speaker.
  void speaker_on(unsigned hz);
  void speaker_off();
  const std::vector<Tone>& tones() const { return tones_; }

  // Screen: video BIOS character writes.
  void video_write(char c, std::uint8_t attribute);
  void cursor(unsigned* row, unsigned* column) const { *row = row_; *column = column_; }
  void set_cursor(unsigned row, unsigned column);
  const std::vector<ScreenCell>& screen() const { return screen_; }

  // Console: what the program writes to standard output passes here too; the
  // machine keeps the end of it, so that a key wait can say which prompt waits.
  void console_output(const char* data, std::size_t n);
  // The last line of text on the console, colour sequences left out ("" none).
  std::string console_last_line() const;
  bool console_ends_mid_line() const { return !console_tail_.empty() && console_tail_.back() != '\n'; }

  // Faults of the program seen by the machine (an access outside a mapping...).
  void program_fault(const std::string& what);
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  std::vector<std::unique_ptr<PciDevice>> devices_;
  std::vector<PciDevice*> added_;  // the same devices, in the order they were added
  std::uint32_t config_address_ = 0;  // port CF8h latch
  bool clock_started_ = false;
  std::uint64_t first_tick_ = 0;
  std::string keys_;
  std::size_t key_pos_ = 0;
  bool speaker_is_on_ = false;
  std::uint64_t speaker_start_ = 0;
  unsigned speaker_pitch_ = 0;
  std::vector<Tone> tones_;
  std::vector<ScreenCell> screen_;
  unsigned row_ = 0, column_ = 0;
  bool wrote_here_ = false;  // a character already stands at the cursor
  std::vector<std::string> faults_;
  std::string console_tail_;
  [[noreturn]] void keys_ran_dry();
};

}  // namespace tarnex::sim
