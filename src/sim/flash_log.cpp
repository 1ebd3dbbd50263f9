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
  initial = array;
  written.assign(array.size(), -1);
  erased.assign(array.size(), 0);
  spans.clear();
  changed = false;
}

void FlashHistory::note(Phase phase, std::uint64_t ns) {
  if (!spans.empty() && spans.back().phase == phase) {
    spans.back().end_ns = std::max(spans.back().end_ns, ns);
    return;
  }
  if (spans.size() >= kMaxSpans) {  // a runaway alternation: the last span grows instead
    spans.back().end_ns = std::max(spans.back().end_ns, ns);
    return;
  }
  spans.push_back({phase, ns, ns});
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
