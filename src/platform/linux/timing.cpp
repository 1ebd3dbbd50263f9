// Time from CLOCK_MONOTONIC: the millisecond sleep, the 1/91-second BIOS tick
// clock and the refresh toggle the fine delay counts.
#include <time.h>

#include <cerrno>

#include "platform/linux/linux_host.h"

namespace tarnex {
namespace linuxhost {

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

BYTE refresh_bit(std::uint64_t ns) {
  return (ns / kRefreshHalfPeriodNs) % 2 != 0 ? 0x10 : 0x00;
}

DWORD clock91_units(std::uint64_t ns_since_first_call) {
  // The BIOS counts 18.2 ticks a second; 91 units a second is 5 per tick.
  return static_cast<DWORD>(ns_since_first_call / kBiosTickNs * 5);
}

}  // namespace linuxhost

void delay_ms(unsigned milliseconds) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += milliseconds / 1000;
  until.tv_nsec += long(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

DWORD clock91() {
  static const std::uint64_t first = linuxhost::monotonic_ns();
  return linuxhost::clock91_units(linuxhost::monotonic_ns() - first);
}

}  // namespace tarnex
