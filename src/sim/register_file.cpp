/*
 * Reads stored register values and lists the registers the bus reached, without allocating pages.
 */
#include "sim/register_file.h"

namespace tarnex::sim {

// The page count rounds up, so a 256-byte window still gets one page: (256 + 4095) / 4096 = 1.
RegisterFile::RegisterFile(std::uint32_t size)
    : size_(size), mask_(size - 1), pages_((size + (4u << kPageShift) - 1) / (4u << kPageShift)) {}

std::uint32_t RegisterFile::value(std::uint32_t offset) const {
  const std::uint32_t aligned = offset & mask_ & ~3u;
  const std::unique_ptr<Page>& p = pages_[aligned >> (kPageShift + 2)];
  return p ? p->values[(aligned >> 2) & kPageMask] : 0;
}

std::vector<RegisterFile::Accessed> RegisterFile::accessed() const {
  std::vector<Accessed> out;
  for (std::size_t n = 0; n < pages_.size(); ++n) {
    if (!pages_[n]) continue;
    for (std::uint32_t i = 0; i <= kPageMask; ++i) {
      const Stats& s = pages_[n]->stats[i];
      // A register set through set_value alone has no counts and stays out.
      if (s.reads || s.writes)
        out.push_back({static_cast<std::uint32_t>(n << (kPageShift + 2) | i << 2), s});
    }
  }
  return out;
}

}  // namespace tarnex::sim
