// Physical windows: a BAR's sysfs resource file where the kernel's view of
// the BAR still matches config space, /dev/mem otherwise (a ROM BAR, or a BAR
// moved by config writes). Mappings are uncached and shared, so every access
// below is one bus cycle of its width.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace tarnex {
namespace linuxhost {

namespace {

std::vector<PhysWindow*>& live_windows() {
  static std::vector<PhysWindow*> windows;
  return windows;
}

template <typename T>
T load(Window w, DWORD offset) {
  if (w == nullptr || !fits(w->backed, offset, sizeof(T))) return static_cast<T>(~T{0});
  volatile BYTE* p = w->base + offset;
  if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0) return *reinterpret_cast<volatile T*>(p);
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | T{p[i]} << (8 * i));
  return value;
}

template <typename T>
void store(Window w, DWORD offset, T value) {
  if (w == nullptr || !fits(w->backed, offset, sizeof(T))) return;
  volatile BYTE* p = w->base + offset;
  if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0) {
    *reinterpret_cast<volatile T*>(p) = value;
    return;
  }
  for (unsigned i = 0; i < sizeof(T); ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}

}  // namespace

void release_windows() {
  for (PhysWindow* w : live_windows()) {
    if (w->mapping != nullptr) munmap(w->mapping, w->mapping_length);
    delete w;
  }
  live_windows().clear();
}

}  // namespace linuxhost

Window map_physical(DWORD physical_address, DWORD length) {
  using namespace linuxhost;
  if (length == 0) return nullptr;
  const std::vector<MemoryBar> bars = current_memory_bars();
  const WindowPlan plan = plan_window(bars, physical_address, length);
  const std::string path = plan.source == WindowPlan::kResourceFile
                               ? resource_path(bars[plan.bar].device, bars[plan.bar].index)
                               : devmem_path();

  const int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    check_rights(error, "open " + path);
    report_failure("open " + path, error);
    return nullptr;
  }
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // A resource file starts at the page holding the BAR, which matters for a
  // BAR smaller than a page.
  const std::uint64_t offset = plan.source == WindowPlan::kResourceFile
                                   ? bars[plan.bar].address % page + plan.file_offset
                                   : plan.file_offset;
  const std::uint64_t start = offset / page * page;
  const std::size_t lead = static_cast<std::size_t>(offset - start);
  const std::size_t span = lead + plan.backed;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
  const int error = errno;
  close(fd);
  if (p == MAP_FAILED) {
    check_rights(error, "map " + path);
    char what[96];
    std::snprintf(what, sizeof what, "map %u bytes at physical %08Xh through ",
                  static_cast<unsigned>(plan.backed), static_cast<unsigned>(physical_address));
    report_failure(what + path, error);
    return nullptr;
  }
  auto* w = new PhysWindow;
  w->physical = physical_address;
  w->length = length;
  w->backed = plan.backed;
  w->base = static_cast<volatile BYTE*>(p) + lead;
  w->mapping = p;
  w->mapping_length = span;
  live_windows().push_back(w);
  return w;
}

bool unmap_physical(Window window) {
  std::vector<PhysWindow*>& live = linuxhost::live_windows();
  const auto it = std::find(live.begin(), live.end(), window);
  if (it == live.end()) return false;
  live.erase(it);
  const bool ok = munmap(window->mapping, window->mapping_length) == 0;
  delete window;
  return ok;
}

int nearptr_enable() { return 1; }  // mappings are plain pointers already
void nearptr_disable() {}

BYTE mmio_read8(Window window, DWORD offset) { return linuxhost::load<BYTE>(window, offset); }
WORD mmio_read16(Window window, DWORD offset) { return linuxhost::load<WORD>(window, offset); }
DWORD mmio_read32(Window window, DWORD offset) { return linuxhost::load<DWORD>(window, offset); }
void mmio_write8(Window window, DWORD offset, BYTE value) {
  linuxhost::store(window, offset, value);
}
void mmio_write16(Window window, DWORD offset, WORD value) {
  linuxhost::store(window, offset, value);
}
void mmio_write32(Window window, DWORD offset, DWORD value) {
  linuxhost::store(window, offset, value);
}

}  // namespace tarnex
