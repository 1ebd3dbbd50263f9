/*
 * Builds a flash part from a socket's configuration and translates between the host's window and
 * the part's own lines. BoardWiring turns the wiring choice into lookup tables once, and the
 * parallel builder and both array conversions go through them. parallel_part_array and
 * parallel_host_view run the same mapping in opposite directions, so a change to the tables must
 * hold for both. Serial parts bypass the wiring.
 */
#include "sim/flash_socket.h"

namespace tarnex::sim {

namespace {

// Remapped boards: window address bit k carries part address bit kAddressLine[k],
// window data bit k carries part data bit kDataLine[k].
constexpr int kAddressLine[16] = {1, 2, 3, 4, 5, 6, 7, 12, 14, 13, 0, 8, 15, 10, 11, 9};
constexpr int kDataLine[8] = {0, 1, 2, 4, 5, 6, 7, 3};

}  // namespace

BoardWiring::BoardWiring(Wiring wiring, std::uint32_t part_size)
    : wiring_(wiring), part_size_(part_size), address_map_(65536) {
  for (std::uint32_t o = 0; o < 65536; ++o) {
    std::uint32_t a = o;
    if (wiring == Wiring::Remapped) {
      a = 0;
      for (int k = 0; k < 16; ++k)
        if (o & (1u << k)) a |= 1u << kAddressLine[k];
    } else if (wiring == Wiring::Inverted) {
      a = ~o & 0xFFFF;
    }
    address_map_[o] = static_cast<std::uint16_t>(a);
  }
  // One pass fills both directions, which needs each wiring to be a permutation of the 256 values;
  // otherwise some to_host_ entries would stay 0. Remapped 88h has bits 3 and 7, which go to 4 and
  // 3, so to_part_[88h] is 18h and to_host_[18h] is 88h.
  for (unsigned x = 0; x < 256; ++x) {
    unsigned p = x;
    if (wiring == Wiring::Remapped) {
      p = 0;
      for (int k = 0; k < 8; ++k)
        if (x & (1u << k)) p |= 1u << kDataLine[k];
    } else if (wiring == Wiring::Inverted) {
      p = ~x & 0xFF;
    }
    to_part_[x] = static_cast<std::uint8_t>(p);
    to_host_[p] = static_cast<std::uint8_t>(x);
  }
}

std::uint32_t BoardWiring::part_address(std::uint32_t window_offset) const {
  std::uint32_t a = address_map_[window_offset & 0xFFFF];
  std::uint32_t high = window_offset & 0x10000;
  // Bit 16 lies outside the 64K table, so it is inverted here. On an inverted 128K part, window
  // offset 0 gives FFFFh from the table plus 10000h: 1FFFFh. The mask below needs a power-of-two
  // size.
  if (wiring_ == Wiring::Inverted) high ^= 0x10000;
  a |= high;
  return part_size_ ? a & (part_size_ - 1) : a;
}

std::unique_ptr<ParallelFlash> build_parallel_part(const FlashConfig& config, const BoardWiring& wiring,
                                                   const VirtualClock& clock) {
  const ParallelPartRow& row = *config.parallel;
  std::vector<std::uint8_t> array = parallel_part_array(config.image, wiring, row.size);
  // stuck bits are given as the host sees them; the part sees them through the wiring
  FlashFaults faults = config.faults;
  for (StuckBits& s : faults.stuck_bits) {
    // A mask names lines, not levels, so inversion leaves it alone; inverting 01h would mark the
    // other seven bits. Only the value flips: mask 01h with value 01h becomes value 00h.
    const std::uint8_t mask = config.wiring == Wiring::Inverted ? s.mask : wiring.to_part(s.mask);
    s.value = static_cast<std::uint8_t>(wiring.to_part(s.value) & mask);
    s.mask = mask;
    s.offset = wiring.part_address(s.offset);
  }
  return std::make_unique<ParallelFlash>(row, clock, std::move(array), config.data_protected, std::move(faults),
                                         ParallelSetup{.boot_block_locked = config.boot_block_locked,
                                                       .timing = config.timing});
}

std::unique_ptr<SerialFlash> build_serial_part(const FlashConfig& config, const VirtualClock& clock) {
  // a serial part takes window offsets as its addresses: no board wiring in between
  const SerialPartRow& row = *config.serial;
  std::vector<std::uint8_t> array(config.image.begin(), config.image.end());
  array.resize(row.size, 0xFF);
  return std::make_unique<SerialFlash>(row, clock, std::move(array), config.data_protected, config.faults,
                                       config.timing);
}

std::vector<std::uint8_t> parallel_part_array(const std::vector<std::uint8_t>& host, const BoardWiring& wiring,
                                              std::uint32_t size) {
  std::vector<std::uint8_t> array(size, 0xFF);
  for (std::uint32_t o = 0; o < size; ++o) array[wiring.part_address(o)] = wiring.to_part(o < host.size() ? host[o] : 0xFF);
  return array;
}

std::vector<std::uint8_t> parallel_host_view(ParallelFlash& part, const BoardWiring& wiring) {
  const std::uint32_t size = part.size();
  std::vector<std::uint8_t> view(size);
  for (std::uint32_t o = 0; o < size; ++o) view[o] = wiring.to_host(part.peek(wiring.part_address(o)));
  return view;
}

}  // namespace tarnex::sim
