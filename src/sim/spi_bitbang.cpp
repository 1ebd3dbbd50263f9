/*
 * Turns chip-select and clock edges from drive() into whole-byte calls on the attached part.
 * Rising edges gather the host's bits, and each eighth one hands over a byte and fetches the reply
 * that the falling edges then shift out.
 */
#include "sim/spi_bitbang.h"

#include "sim/vcd_trace.h"

namespace tarnex::sim {

void SpiBitBang::select() {
  cs_high_ = false;
  bits_ = 0;
  shift_in_ = 0;
  load_next_ = false;
  driven_ = false;  // high impedance until the part shifts its first bit out
  out_driven_ = false;
  if (part_ != nullptr) {
    part_->select();
    out_driven_ = part_->next_out(&out_);
  }
}

void SpiBitBang::deselect() {
  cs_high_ = true;
  driven_ = false;
  // a frame that ends inside a byte does not execute
  if (part_ != nullptr) part_->release(bits_ == 0);
  bits_ = 0;
}

void SpiBitBang::rising(bool data_out) {
  ++pulses_;
  if (trace_ != nullptr) trace_->push_back(data_out ? 1 : 0);
  shift_in_ = static_cast<std::uint8_t>(shift_in_ << 1 | (data_out ? 1 : 0));
  if (++bits_ < 8) return;
  bits_ = 0;
  if (part_ == nullptr) return;
  part_->take(shift_in_);
  next_driven_ = part_->next_out(&next_);
  load_next_ = true;
}

void SpiBitBang::falling() {
  // Only the falling edge after an eighth rising edge swaps bytes, so bit 0 of the old one stays
  // readable until then. With bits_ at 3, bit 4 is shown.
  if (bits_ == 0 && load_next_) {
    out_ = next_;
    out_driven_ = next_driven_;
    load_next_ = false;
  }
  driven_ = out_driven_;
  bit_ = (out_ >> (7 - bits_)) & 1;
}

void SpiBitBang::record(bool data_out) { pins_->lines(pins_clock_->now_ns, cs_high_, clock_, data_out, data_in()); }

}  // namespace tarnex::sim
