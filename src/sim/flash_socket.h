#pragma once
// A board's flash socket: what the machine file's flash section fits in it
// (the same section for every adapter kind), the board wiring between the
// host's window and the part, and the part built from both.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/flash_log.h"
#include "sim/parallel_flash.h"
#include "sim/serial_flash.h"

namespace tarnex::sim {

// The largest part a socket takes (and the largest window offset a fault names).
constexpr std::uint32_t kMaxFlashSize = 128u << 10;

enum class Wiring {
  Straight,  // window address and data lines are the part's
  Remapped,  // address bits 0-15 and data bits permuted on the board
  Inverted,  // every address and data line passes an inverting driver
};

struct FlashConfig {
  // the fitted part's row, a variant's changes applied; neither: an empty socket
  std::optional<ParallelPartRow> parallel;
  std::optional<SerialPartRow> serial;
  Wiring wiring = Wiring::Straight;  // parallel parts
  bool data_protected = false;       // parallel: software data protection on; serial: BP bits set
  FlashFaults faults;                // stuck bits in the host's view: window offset and data lines
  bool boot_block_locked = false;    // parallel parts with a boot-block lockout
  TimingClass timing = TimingClass::Typical;
  std::vector<std::uint8_t> image;   // host view, padded with FFh to the part size
  std::string image_path;            // the file image was read from ("" built in or none)

  bool fitted() const { return parallel.has_value() || serial.has_value(); }
};

// Window offsets and data lines to the part's, as the board routes them.
class BoardWiring {
 public:
  // part_size: the parallel part's size (0: none; offsets are not folded).
  BoardWiring(Wiring wiring, std::uint32_t part_size);

  std::uint32_t part_address(std::uint32_t window_offset) const;
  std::uint8_t to_part(std::uint8_t host) const { return to_part_[host]; }
  std::uint8_t to_host(std::uint8_t part) const { return to_host_[part]; }

 private:
  Wiring wiring_;
  std::uint32_t part_size_;
  std::vector<std::uint16_t> address_map_;  // window bits 0-15 -> part bits 0-15
  std::uint8_t to_part_[256] = {};
  std::uint8_t to_host_[256] = {};
};

// The parts a flash section fits, holding its image. The part keeps a
// reference to config's row: config must outlive it.
std::unique_ptr<ParallelFlash> build_parallel_part(const FlashConfig& config, const BoardWiring& wiring,
                                                   const VirtualClock& clock);
std::unique_ptr<SerialFlash> build_serial_part(const FlashConfig& config, const VirtualClock& clock);

// A parallel part's contents as the host reads them through the wiring, and
// the part's own array for a host view (padded with FFh to size bytes).
std::vector<std::uint8_t> parallel_host_view(ParallelFlash& part, const BoardWiring& wiring);
std::vector<std::uint8_t> parallel_part_array(const std::vector<std::uint8_t>& host, const BoardWiring& wiring,
                                              std::uint32_t size);

}  // namespace tarnex::sim
