#pragma once
// A bit-banged SPI bus in mode 0: the host drives chip select, clock and
// data out as plain lines and reads data in back. The bus turns the line
// changes into the byte frames of a serial part (select / byte / release):
// the part latches data out on the rising clock edge and changes data in
// after the falling edge. An undriven data-in line reads the board's pull.
#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/serial_part.h"

namespace tarnex::sim {

class SerialPins;

class SpiBitBang {
 public:
  // pull_high: an undriven data-in line reads 1 (else 0).
  explicit SpiBitBang(bool pull_high = true) : pull_(pull_high) {}

  void attach(SerialPart* part) { part_ = part; }

  // The lines as the host drives them now; only changes act.
  void drive(bool cs_high, bool clock, bool data_out) {
    if (cs_high != cs_high_) {
      if (cs_high) deselect();
      else select();
    }
    if (clock != clock_) {
      clock_ = clock;
      if (!cs_high_) {
        if (clock) rising(data_out);
        else falling();
      }
    }
    if (pins_ != nullptr) record(data_out);
  }

  // The data-in line now.
  bool data_in() const { return (!cs_high_ && driven_) ? bit_ : pull_; }

  // Bits clocked into the byte in progress (0 at a byte boundary).
  unsigned bits_pending() const { return bits_; }
  // Rising clock edges while the part was selected, over the whole run.
  std::uint64_t clock_pulses() const { return pulses_; }
  // With a trace, every data-out bit the part latches is appended to it.
  void trace(std::vector<std::uint8_t>* bits) { trace_ = bits; }
  // Draw the lines on the part's pins as they change (null: none); the
  // pins start at the idle levels, data-in at data_in().
  void trace(SerialPins* pins, const VirtualClock& clock) {
    pins_ = pins;
    pins_clock_ = &clock;
  }

 private:
  void select();
  void deselect();
  void rising(bool data_out);
  void falling();
  void record(bool data_out);

  SerialPart* part_ = nullptr;
  bool pull_;
  bool cs_high_ = true;
  bool clock_ = false;
  unsigned bits_ = 0;           // rising edges in the byte in progress
  std::uint8_t shift_in_ = 0;   // bits latched so far, first bit highest
  std::uint8_t out_ = 0;        // the byte the part shifts out now
  bool out_driven_ = false;
  std::uint8_t next_ = 0;       // the byte it loads at the next falling edge
  bool next_driven_ = false;
  bool load_next_ = false;
  bool driven_ = false;         // data-in is driven by the part (else the pull)
  bool bit_ = false;
  std::uint64_t pulses_ = 0;
  std::vector<std::uint8_t>* trace_ = nullptr;
  SerialPins* pins_ = nullptr;
  const VirtualClock* pins_clock_ = nullptr;
};

}  // namespace tarnex::sim
