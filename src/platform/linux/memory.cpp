// Physical windows, only inside one memory BAR of a display adapter and no
// further than that BAR reaches: the BAR's sysfs resource file, or /dev/mem
// for the ROM BAR (which has none). Never over System RAM or another BAR.
// Mappings are uncached and shared, so every access below is one bus cycle
// of its width.
//
// When a driver binds to the device while we hold a mapping, the kernel
// revokes it and the next access raises SIGBUS. The handler puts all-ones
// memory in place of the window so the access completes, and the accessor
// then ends the run with one line instead of a crash.
#include <fcntl.h>
#include <signal.h>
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

// The close's register writes for an exit that skips it, in the order given.
struct ExitRestore {
  PhysWindow* window;
  DWORD offset;
  DWORD andmask;
  DWORD orvalue;
};
std::vector<ExitRestore>& exit_restores() {
  static std::vector<ExitRestore> list;
  return list;
}

void forget_window(PhysWindow* w) {
  std::vector<ExitRestore>& list = exit_restores();
  list.erase(std::remove_if(list.begin(), list.end(), [w](const ExitRestore& r) { return r.window == w; }),
             list.end());
}

// Set by the SIGBUS handler: the window whose mapping went away.
PhysWindow* volatile g_revoked = nullptr;
struct sigaction g_previous_sigbus;
bool g_sigbus_installed = false;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto* addr = static_cast<const volatile BYTE*>(info->si_addr);
  for (PhysWindow* w : live_windows()) {
    auto* first = static_cast<volatile BYTE*>(w->mapping);
    if (addr < first || addr >= first + w->mapping_length) continue;
    void* p = mmap(w->mapping, w->mapping_length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) break;
    std::memset(p, 0xFF, w->mapping_length);  // what a bus without a device answers
    if (g_revoked == nullptr) g_revoked = w;
    return;  // the access is retried on the new memory
  }
  // Not one of ours: whatever handled it before.
  if (g_previous_sigbus.sa_flags & SA_SIGINFO) {
    g_previous_sigbus.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous_sigbus.sa_handler != SIG_IGN && g_previous_sigbus.sa_handler != SIG_DFL) {
    g_previous_sigbus.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);  // re-raised by the retried access
}

void install_sigbus_handler() {
  if (g_sigbus_installed) return;
  g_sigbus_installed = true;
  struct sigaction sa = {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &g_previous_sigbus);
}

// Which device held the revoked window and who has it now.
[[noreturn]] void end_after_revocation(PhysWindow* w) {
  std::string name, path, driver;
  if (w->device >= 0) {
    const auto device = static_cast<std::size_t>(w->device);
    name = device_name(device);
    path = device_path(device);
    driver = bound_driver(device);
  }
  std::fflush(stdout);
  std::printf("%s\n", revoked_message(w->physical, name, path, driver).c_str());
  platform_exit(1);
}

inline void check_revoked() {
  if (g_revoked != nullptr) end_after_revocation(g_revoked);
}

template <typename T>
T load(Window w, DWORD offset) {
  if (w == nullptr || !fits(w->backed, offset, sizeof(T))) return static_cast<T>(~T{0});
  volatile BYTE* p = w->base + offset;
  T value = 0;
  if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0) {
    value = *reinterpret_cast<volatile T*>(p);
  } else {
    for (unsigned i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | T{p[i]} << (8 * i));
  }
  check_revoked();
  return value;
}

template <typename T>
void store(Window w, DWORD offset, T value) {
  if (w == nullptr || !fits(w->backed, offset, sizeof(T))) return;
  if (!w->written) {
    w->written = true;
    begin_card_work();
  }
  volatile BYTE* p = w->base + offset;
  if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0) {
    *reinterpret_cast<volatile T*>(p) = value;
  } else {
    for (unsigned i = 0; i < sizeof(T); ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
  }
  check_revoked();
}

}  // namespace

void release_windows() {
  for (PhysWindow* w : live_windows()) {
    if (w->mapping != nullptr) munmap(w->mapping, w->mapping_length);
    delete w;
  }
  live_windows().clear();
  exit_restores().clear();
}

bool windows_written() {
  for (const PhysWindow* w : live_windows())
    if (w->written) return true;
  return false;
}

void apply_exit_restores() {
  for (const ExitRestore& r : exit_restores()) {
    PhysWindow* w = r.window;
    // A window the kernel took back, or a card a driver now holds, is theirs.
    if (w == g_revoked || w->device < 0 || !bound_driver(static_cast<std::size_t>(w->device)).empty())
      continue;
    if (r.andmask == 0) store<DWORD>(w, r.offset & ~3u, r.orvalue);
    else store<DWORD>(w, r.offset & ~3u, (load<DWORD>(w, r.offset & ~3u) & r.andmask) | r.orvalue);
  }
  exit_restores().clear();
}

// Why a window may not be mapped, said once.
void refuse_window(const WindowPlan& plan, const std::vector<MemoryBar>& bars, DWORD address) {
  char where[48];
  std::snprintf(where, sizeof where, "refusing to map physical %08Xh: ", static_cast<unsigned>(address));
  auto bar_name = [&](const MemoryBar& b) {
    char text[32];
    if (b.index == kRomResource) std::snprintf(text, sizeof text, "the ROM BAR of ");
    else std::snprintf(text, sizeof text, "BAR %d of ", b.index);
    return text + device_name(b.device);
  };
  switch (plan.refusal) {
    case WindowPlan::kMappable: return;
    case WindowPlan::kNoBar:
      if (rom_refused_at(address)) return;
      note_once(where + std::string("no memory BAR of a PCI device holds it"));
      return;
    case WindowPlan::kNotDisplay:
      note_once(where + std::string("it lies in ") + bar_name(bars[plan.bar]) + ", not a display adapter");
      return;
    case WindowPlan::kUnknownSize:
      note_once(where + std::string("the size of ") + bar_name(bars[plan.bar]) + " is unknown");
      return;
    case WindowPlan::kSystemRam:
      note_once(where + std::string("the window would reach System RAM"));
      return;
    case WindowPlan::kOtherBar:
      note_once(where + std::string("the window would reach ") + bar_name(bars[plan.bar]));
      return;
  }
}

}  // namespace linuxhost

Window map_physical(DWORD physical_address, DWORD length) {
  using namespace linuxhost;
  if (length == 0) return nullptr;
  std::vector<MemoryBar> bars = current_memory_bars();
  const std::optional<std::size_t> hit = find_bar(bars, physical_address);
  if (hit && bars[*hit].display) {
    refuse_if_driven(bars[*hit].device);
    // A shadowed ROM's resource line is the copy at C0000h: only the BAR
    // itself says how far the ROM reaches before the next BAR begins.
    if (bars[*hit].index == kRomResource && bars[*hit].size == 0)
      bars[*hit].size = probe_rom_size(bars[*hit].device);
  }
  std::vector<Range> ram;
  if (!read_system_ram(&ram)) {
    note_once("refusing to map physical memory: cannot read /proc/iomem to keep off System RAM");
    return nullptr;
  }
  const WindowPlan plan = plan_window(bars, ram, physical_address, length);
  if (plan.refusal != WindowPlan::kMappable) {
    refuse_window(plan, bars, physical_address);
    return nullptr;
  }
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
  install_sigbus_handler();
  auto* w = new PhysWindow;
  w->device = static_cast<int>(bars[plan.bar].device);
  mark_window(bars[plan.bar].device);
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
  linuxhost::forget_window(window);
  const bool ok = munmap(window->mapping, window->mapping_length) == 0;
  delete window;
  linuxhost::update_card_work();
  return ok;
}

void mmio_restore_at_exit(Window window, DWORD offset, DWORD andmask, DWORD orvalue) {
  const std::vector<PhysWindow*>& live = linuxhost::live_windows();
  if (std::find(live.begin(), live.end(), window) == live.end()) return;
  linuxhost::exit_restores().push_back({window, offset, andmask, orvalue});
}

DWORD window_reach(Window window) {
  const std::vector<PhysWindow*>& live = linuxhost::live_windows();
  if (std::find(live.begin(), live.end(), window) == live.end()) return 0;
  return window->backed;  // the part of the window its BAR covers, fixed when it was mapped
}

std::uintptr_t window_address(Window window) {
  return window == nullptr ? 0 : reinterpret_cast<std::uintptr_t>(window->base);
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
