// The debug print.
#include "image/debug.h"

#include <cstdarg>
#include <cstdio>

namespace tarnex {

int debugMode = 0;

void dprintf(const char* fmt, ...) {
  if (debugMode == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace tarnex
