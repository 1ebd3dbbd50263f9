#pragma once
// A part on a serial (SPI) bus, as whatever drives the bus sees it: chip
// select, one byte shifted each way, chip select released. An ASIC's
// serial-EEPROM engine and a bit-banged GPU register both drive parts
// through this and nothing else.
#include <cstdint>

namespace tarnex::sim {

class SerialPart {
 public:
  virtual ~SerialPart() = default;
  // CS# falls.
  virtual void select() = 0;
  // One byte on SI; returns the byte the part drives on SO meanwhile.
  virtual std::uint8_t transfer(std::uint8_t out) = 0;
  // The same in two steps, for a bus that moves single bits: what the part
  // will drive during the next byte (false: it leaves SO to the pull), which
  // depends only on the bytes already clocked in, and then the byte itself.
  virtual bool next_out(std::uint8_t* value) = 0;
  virtual void take(std::uint8_t out) = 0;
  // CS# rises. at_byte_boundary false: it rose inside a byte, so program,
  // erase and status writes of the frame do not run.
  virtual void release(bool at_byte_boundary = true) = 0;
};

}  // namespace tarnex::sim
