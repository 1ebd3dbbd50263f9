#include "sim/flash_log.h"

#include <algorithm>
#include <cstdio>

namespace tarnex::sim {

void FlashLog::vnotice(int* count, const char* format, va_list args) {
  if (*count > kPerKind) {
    ++events_dropped;
    return;
  }
  char text[160];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line(text);
  if (++*count > kPerKind) line += " (further ones not logged)";
  event(std::move(line));
}

void FlashHistory::start(const std::vector<std::uint8_t>& array) {
  on = true;
  written.assign(array.size(), -1);
  erased.assign(array.size(), 0);
  spans.clear();
  changed = false;
  current = 0;
  for (std::size_t& k : last) k = 0;
}

void FlashHistory::note(Phase phase, std::uint64_t ns) {
  const std::size_t k = last[static_cast<int>(phase)];
  // the same work again soon after (a page's write and its read-back, over
  // and over) is one span; so is everything once the list is full
  if (k != 0 && (k == spans.size() || ns - spans[k - 1].end_ns < kMergeNs || spans.size() >= kMaxSpans)) {
    spans[k - 1].end_ns = std::max(spans[k - 1].end_ns, ns);
    current = k;
    return;
  }
  spans.push_back({phase, ns, ns});
  current = last[static_cast<int>(phase)] = spans.size();
}

void FlashHistory::erase(std::uint32_t first, std::uint32_t length) {
  if (!on) return;
  changed = true;
  for (std::uint32_t a = first; a < erased.size() && a - first < length; ++a) {
    erased[a] = 1;
    written[a] = -1;  // what was programmed before is gone
  }
}

}  // namespace tarnex::sim
