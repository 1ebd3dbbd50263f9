#include "nv/dpmi.h"

#include <cstdio>

namespace tarnex {

Window mmap(DWORD addr, int len, int, int, int, int) {
  Window w = len > 0 ? map_physical(addr, static_cast<DWORD>(len)) : nullptr;
  if (w == nullptr) std::printf("mapping physical address failed\n");
  return w;
}

}  // namespace tarnex
