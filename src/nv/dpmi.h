#pragma once
// Physical memory mapping for the NVIDIA side.
#include "platform/platform.h"

namespace tarnex {

// Maps len bytes of physical memory from addr; only addr and len are used.
// Null, after a message, when the range cannot be mapped.
Window mmap(DWORD addr, int len, int prot, int flags, int fd, int off);

}  // namespace tarnex
