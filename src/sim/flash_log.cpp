/*
 * Formats notices into log events; past the limit for a kind they are only counted as dropped.
 */
#include "sim/flash_log.h"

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

}  // namespace tarnex::sim
