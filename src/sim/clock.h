#pragma once
#include <cstdint>

namespace tarnex::sim {

// The machine's one time base, in nanoseconds of virtual time.
struct VirtualClock {
  std::uint64_t now_ns = 0;
  void advance(std::uint64_t ns) { now_ns += ns; }
};

constexpr std::uint64_t kNsPerUs = 1000;
constexpr std::uint64_t kNsPerMs = 1000 * 1000;
constexpr std::uint64_t kNsPerS = 1000 * 1000 * 1000;

}  // namespace tarnex::sim
