#pragma once
// A device's window of 32-bit registers: plain storage, the byte and word
// lanes of bus cycles narrower than a register, and per register what the run
// did to it (reads, writes, the first and last value written) for the report.
//
// Storage comes in pages allocated on first touch, so a 16 MB window costs
// only what the run uses. The device decides what a register means: bus_read
// and bus_write hand it the aligned offset and the whole 32-bit value.
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnex::sim {

class RegisterFile {
 public:
  struct Stats {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint32_t first_written = 0;  // whole register values, after byte lanes are merged
    std::uint32_t last_written = 0;
  };

  // size: bytes of the window, a power of two and a multiple of 4. Offsets
  // wrap inside it.
  explicit RegisterFile(std::uint32_t size);

  std::uint32_t size() const { return size_; }

  // Storage, no bus cycle (set-up, the device's own changes, the report).
  std::uint32_t value(std::uint32_t offset) const;
  void set_value(std::uint32_t offset, std::uint32_t v) { slot(offset) = v; }

  // A bus read of width 1, 2 or 4 at offset: read(aligned offset) gives the
  // register's 32-bit value, of which the lanes the cycle covers are returned.
  template <typename Read>
  std::uint32_t bus_read(std::uint32_t offset, int width, Read&& read) {
    const std::uint32_t aligned = offset & mask_ & ~3u;
    ++page(aligned).stats[(aligned >> 2) & kPageMask].reads;
    return lanes_of(read(aligned), offset, width);
  }

  // A bus write: the lanes the cycle covers are merged into the stored value
  // and write(aligned offset, merged value) makes of it what the register does.
  template <typename Write>
  void bus_write(std::uint32_t offset, int width, std::uint32_t value, Write&& write) {
    const std::uint32_t aligned = offset & mask_ & ~3u;
    Page& p = page(aligned);
    const std::uint32_t i = (aligned >> 2) & kPageMask;
    const std::uint32_t merged = merge(p.values[i], offset, width, value);
    Stats& s = p.stats[i];
    if (s.writes++ == 0) s.first_written = merged;
    s.last_written = merged;
    write(aligned, merged);
  }

  // The lanes of a register value that a cycle of width at offset sees, and
  // a register value with those lanes replaced.
  static std::uint32_t lanes_of(std::uint32_t reg, std::uint32_t offset, int width) {
    if (width == 4) return reg;
    const unsigned shift = 8 * (offset & 3);
    return (reg >> shift) & (width == 2 ? 0xFFFFu : 0xFFu);
  }
  static std::uint32_t merge(std::uint32_t reg, std::uint32_t offset, int width, std::uint32_t value) {
    if (width == 4) return value;
    const unsigned shift = 8 * (offset & 3);
    const std::uint32_t lanes = (width == 2 ? 0xFFFFu : 0xFFu) << shift;
    return (reg & ~lanes) | ((value << shift) & lanes);
  }

  // Every register the bus reached, in offset order.
  struct Accessed {
    std::uint32_t offset;
    Stats stats;
  };
  std::vector<Accessed> accessed() const;

 private:
  static constexpr std::uint32_t kPageShift = 10;  // registers per page: 1024 (4 KB of window)
  static constexpr std::uint32_t kPageMask = (1u << kPageShift) - 1;
  struct Page {
    std::uint32_t values[1u << kPageShift] = {};
    Stats stats[1u << kPageShift] = {};
  };

  Page& page(std::uint32_t aligned) {
    std::unique_ptr<Page>& p = pages_[aligned >> (kPageShift + 2)];
    if (!p) p = std::make_unique<Page>();
    return *p;
  }
  std::uint32_t& slot(std::uint32_t offset) {
    const std::uint32_t aligned = offset & mask_ & ~3u;
    return page(aligned).values[(aligned >> 2) & kPageMask];
  }

  std::uint32_t size_;
  std::uint32_t mask_;
  std::vector<std::unique_ptr<Page>> pages_;
};

}  // namespace tarnex::sim
