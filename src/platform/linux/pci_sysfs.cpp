// PCI configuration space, BARs and I/O BAR ports through sysfs. The kernel
// serialises its own configuration cycles; going through its files keeps ours
// from racing them.
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace tarnex {
namespace linuxhost {

namespace {

constexpr unsigned kConfigSize = 256;     // what a PCI BIOS reaches
constexpr unsigned kUserConfigSize = 64;  // what sysfs shows a user without CAP_SYS_ADMIN
constexpr unsigned kHeaderSize = 64;
constexpr unsigned kCommandOffset = 0x04;
constexpr unsigned kClassOffset = 0x0B;
constexpr unsigned kHeaderTypeOffset = 0x0E;
// A multi-function device with a type 0 header reads 80h here; masked it gives 0, so header_layout
// sees the plain type.
constexpr BYTE kHeaderTypeMask = 0x7F;  // bit 7: multi-function
constexpr unsigned kBarOffset = 0x10;
constexpr unsigned kRomBarOffset = 0x30;
constexpr unsigned kBridgeRomBarOffset = 0x38;
constexpr unsigned kAtiRegistersFirst = 0xE0;  // the ASIC's own config registers
constexpr unsigned kAtiRegistersLast = 0xE7;
constexpr int kStandardBars = 6;
constexpr int kBridgeBars = 2;
constexpr DWORD kRomEnable = 0x1;
constexpr DWORD kBarIoSpace = 0x1;
constexpr DWORD kBarType64 = 0x4;  // bits 2..1 = 10b
constexpr DWORD kBarTypeMask = 0x6;
// The low four bits of a memory BAR are flags (space, type, prefetchable), so they must go before
// the value is used as an address.
constexpr DWORD kMemBarAddressMask = 0xFFFFFFF0u;
// Bit 0 is the decode enable and bits 10..1 are no part of the address, which puts ROM addresses
// on 2 KiB steps.
constexpr DWORD kRomBarAddressMask = 0xFFFFF800u;

// One PCI function and what the run has learnt or altered on it. Other code refers to it by its
// position in Host::devices, so an element must not move once the scan is over.
struct Device {
  std::string name;  // DDDD:BB:DD.F
  std::string path;  // .../DDDD:BB:DD.F
  unsigned domain = 0;
  BYTE bus = 0;
  BYTE devfn = 0;
  // Opened on first access, read-only unless a write comes first; open_config later swaps it for a
  // writable one.
  int fd = -1;
  bool writable = false;
  // Set even when the reads fail; the two fields below then stay FFh, a value a masked header type
  // cannot have.
  bool identified = false;  // class and header type read
  BYTE base_class = 0xFF;
  BYTE header_type = 0xFF;
  // Empty until the first write, then kConfigSize entries. They are ints because a byte can hold
  // any of 0 to 255, which leaves no byte value free to mean "unchanged".
  std::vector<int> original;  // first value of each config byte the run changed, -1: unchanged
  bool windows = false;       // the run mapped a window of it
  bool rom_refused = false;   // ROM decoding refused: no ROM address assigned
};

// An I/O port range of a display adapter. `device` is an index into Host::devices and `end` is
// inclusive, as in the sysfs resource file.
struct IoBar {
  std::size_t device;
  int index;
  std::uint64_t start;
  std::uint64_t end;
};

// State shared by the functions here. The lists are filled on first use and kept until
// set_host_paths replaces the whole object.
struct Host {
  std::string devices_dir = "/sys/bus/pci/devices";
  std::string devmem = "/dev/mem";
  std::string iomem = "/proc/iomem";
  bool scanned = false;
  std::vector<Device> devices;  // sorted by domain, bus, devfn
  bool io_scanned = false;
  std::vector<IoBar> io_bars;
  // Parallel to io_bars: the same index must name the same BAR in both.
  std::vector<int> io_fds;  // per io_bars entry, -1 until opened
  std::vector<std::uint64_t> rom_sizes;  // per device, probed once; 0 until then
};

Host& host() {
  static Host h;
  return h;
}

// Reads in pieces until end of file, because sysfs and procfs sizes from stat do not tell how much
// text there is. False means the open failed; a read error just ends the text early.
bool read_text_file(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Scans the directory once. The flag is set before opendir, so a missing directory is remembered
// as an empty list and not tried again.
std::vector<Device>& devices() {
  Host& h = host();
  if (h.scanned) return h.devices;
  h.scanned = true;
  DIR* dir = opendir(h.devices_dir.c_str());
  if (dir == nullptr) return h.devices;  // no PCI at all: every function is absent
  while (const dirent* entry = readdir(dir)) {
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    char tail = 0;
    // The trailing %c catches names that go on after the function number: "0000:01:00.0" converts
    // 4 fields, "0000:01:00.0x" converts 5 and is passed over. "." and ".." convert none.
    if (std::sscanf(entry->d_name, "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &tail) != 4)
      continue;
    // Keeps the packing below within a byte: slot 1Fh, function 7 gives FFh, the largest devfn.
    if (bus > 0xFF || slot > 0x1F || function > 7) continue;
    Device d;
    d.name = entry->d_name;
    d.path = h.devices_dir + "/" + entry->d_name;
    d.domain = domain;
    d.bus = static_cast<BYTE>(bus);
    // Slot in bits 7..3, function in bits 2..0: slot 2, function 1 becomes 11h.
    d.devfn = static_cast<BYTE>(slot << 3 | function);
    h.devices.push_back(d);
  }
  closedir(dir);
  // readdir promises no order. Sorting gives stable indices and lets pcibios_find_device count
  // matches in bus order.
  std::sort(h.devices.begin(), h.devices.end(), [](const Device& a, const Device& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.bus != b.bus) return a.bus < b.bus;
    return a.devfn < b.devfn;
  });
  return h.devices;
}

// A PCI BIOS addresses bus and devfn only: the functions of domain 0.
Device* find(BYTE bus, BYTE devfn) {
  for (Device& d : devices()) {
    if (d.domain == 0 && d.bus == bus && d.devfn == devfn) return &d;
  }
  return nullptr;
}

// Makes d.fd usable for the access asked for. A writable descriptor serves reads too, so at most
// one upgrade happens until the files are closed.
bool open_config(Device& d, bool for_writing) {
  if (d.fd >= 0 && (d.writable || !for_writing)) return true;
  const std::string path = d.path + "/config";
  const int fd = open(path.c_str(), (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once: building the message allocates and may overwrite errno.
    const int error = errno;
    const std::string what = "open " + path + (for_writing ? " for writing" : "");
    check_rights(error, what);
    report_failure(what, error);
    return false;
  }
  // The old descriptor goes only after the new open has succeeded, so a refused upgrade to writing
  // leaves reads working.
  if (d.fd >= 0) close(d.fd);
  d.fd = fd;
  d.writable = for_writing;
  return true;
}

// True only when all `width` bytes arrived. On failure the buffer may be partly filled, so callers
// must not use it.
bool config_read_device(Device& d, unsigned offset, void* data, unsigned width) {
  if (!open_config(d, false)) return false;
  ssize_t n;
  do {
    n = pread(d.fd, data, width, offset);
  } while (n < 0 && errno == EINTR);
  // A short read is a failure. Asking for all 256 bytes as an ordinary user yields 64; 0 + 256 is
  // beyond 64, so need_root is called below.
  if (n == static_cast<ssize_t>(width)) return true;
  // sysfs cuts the file short at 64 bytes for users without CAP_SYS_ADMIN.
  if (n >= 0 && offset + width > kUserConfigSize && geteuid() != 0)
    need_root("read " + d.path + "/config beyond its first 64 bytes");
  return false;
}

// Assembles little-endian bytes: 08 00 00 E0 gives E0000008h. The 64-bit result lets memory_bars
// shift an upper BAR half left by 32 without losing it.
std::uint64_t dword_at(const BYTE* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
         std::uint64_t{p[3]} << 24;
}

// Reads class and header type at most once per device; a failed read is not repeated.
void identify(Device& d) {
  if (d.identified) return;
  d.identified = true;
  BYTE b = 0;
  if (config_read_device(d, kClassOffset, &b, 1)) d.base_class = b;
  if (config_read_device(d, kHeaderTypeOffset, &b, 1)) d.header_type = b & kHeaderTypeMask;
}

bool is_display(Device& d) {
  identify(d);
  return d.base_class == kClassDisplay;
}

// Pointer arithmetic, so `d` must be the element inside devices() itself; a copy would give a
// meaningless index.
std::size_t index_of(const Device& d) { return static_cast<std::size_t>(&d - devices().data()); }

// Formats up to three unsigned values; printf ignores arguments the format does not use. Text
// beyond 95 characters is cut.
std::string hex(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[96];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// The write itself, the first value of each byte kept in the undo record
// before it. Not refused for a bound driver: the restore goes through here.
bool config_write_device(Device& d, unsigned offset, const void* data, unsigned width) {
  BYTE before[4];
  // A register whose old value cannot be read is not written, since it could not be put back.
  // `before` also limits a write to four bytes. The caller keeps offset + width within
  // kConfigSize, the length of the undo record.
  if (width > sizeof before || !config_read_device(d, offset, before, width)) return false;
  if (d.original.empty()) d.original.assign(kConfigSize, -1);
  // The first value wins: a byte going 10h, 20h, 30h over two writes keeps 10h on record. Later
  // writes, the restore included, leave that entry alone.
  for (unsigned i = 0; i < width; ++i)
    if (d.original[offset + i] < 0) d.original[offset + i] = before[i];
  // The read above may have opened the file read-only; this replaces it with a writable
  // descriptor.
  if (!open_config(d, true)) return false;
  // Comes before the bytes go out. config_write and probe_rom_size call update_card_work once
  // their writes are over.
  begin_card_work();
  ssize_t n;
  do {
    n = pwrite(d.fd, data, width, offset);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(width)) return true;
  if (n < 0) {
    const int error = errno;
    check_rights(error, "write " + d.path + "/config");
    report_failure("write " + d.path + "/config", error);
  }
  return false;
}

// The dword of config space at `at` (4-aligned) as it would read after
// writing `width` bytes of `data` at `offset`.
bool dword_after(Device& d, unsigned at, unsigned offset, const BYTE* data, unsigned width,
                 DWORD* now, DWORD* after) {
  BYTE bytes[4];
  if (!config_read_device(d, at, bytes, 4)) return false;
  *now = static_cast<DWORD>(dword_at(bytes));
  // Overlays the new bytes that fall inside this dword. One byte at 11h with `at` 10h replaces
  // bytes[1] and keeps the other three as read.
  for (unsigned i = 0; i < width; ++i)
    if (offset + i >= at && offset + i < at + 4) bytes[offset + i - at] = data[i];
  *after = static_cast<DWORD>(dword_at(bytes));
  return true;
}

// Whether a write the system asks for may reach the device; said once when not.
// `skip` is set for a write that would change nothing (no bus cycle needed).
bool write_permitted(Device& d, unsigned offset, const BYTE* data, unsigned width, bool* skip) {
  *skip = false;
  if (!is_display(d)) {
    note_once("dropped a configuration write to " + d.name + hex(" at %02Xh", offset) +
              ": tarnex opens display adapters only");
    return false;
  }
  // Every byte touched must be allowed, not just the first. A dword at 04h is refused because it
  // would also cover Status at 06h; a word at 04h passes.
  for (unsigned i = 0; i < width; ++i) {
    if (!config_register_writable(d.header_type, offset + i)) {
      note_once("dropped a configuration write to " + d.name + hex(" at %02Xh", offset) +
                ": not a register tarnex changes");
      return false;
    }
  }
  const HeaderLayout layout = header_layout(d.header_type);
  // One past the last BAR byte: 28h with six BARs, 18h with a bridge's two.
  const unsigned bars_end = kBarOffset + 4 * static_cast<unsigned>(layout.bars);
  DWORD now = 0, after = 0;
  if (offset >= kBarOffset && offset < bars_end) {
    // A byte or word write to a BAR is judged by the whole dword it lands in.
    const unsigned at = offset & ~3u;
    if (!dword_after(d, at, offset, data, width, &now, &after)) return false;
    // Writing back the value already there counts as success without touching the device; a
    // different value is refused.
    if (now != after) {
      note_once("not moving the BAR at " + hex("%02Xh", at) + " of " + d.name +
                hex(" from %08Xh to %08Xh", now, after) + ": the kernel owns PCI addresses");
      return false;
    }
    *skip = true;
  } else if (layout.rom_offset != 0 && offset >= layout.rom_offset && offset < layout.rom_offset + 4) {
    if (!dword_after(d, layout.rom_offset, offset, data, width, &now, &after)) return false;
    // Only the address bits are compared, so switching decoding on or off gets through: C0000000h
    // to C0000001h is no move.
    if ((now & kRomBarAddressMask) != (after & kRomBarAddressMask)) {
      note_once("not moving the ROM BAR of " + d.name + hex(" from %08Xh to %08Xh", now, after) +
                ": the kernel owns PCI addresses");
      return false;
    }
    // Turning decoding on at address 0 would put the ROM over low memory. The refusal is
    // remembered for rom_refused_at.
    if ((after & kRomEnable) != 0 && (after & kRomBarAddressMask) == 0) {
      d.rom_refused = true;
      note_once(d.name + hex(" has no ROM address assigned (ROM BAR %02Xh reads %08Xh)", layout.rom_offset, now) +
                "; its ROM is neither decoded nor mapped");
      return false;
    }
    *skip = now == after;
  } else if (offset >= kCommandOffset && offset < kCommandOffset + 2) {
    // The dword read here carries Status in its upper half, which changes by itself; the
    // comparison below masks it off.
    if (!dword_after(d, kCommandOffset, offset, data, width, &now, &after)) return false;
    *skip = (now & 0xFFFF) == (after & 0xFFFF);
  }
  // The ASIC's registers match none of the branches and leave `skip` false, so a write to them
  // goes to the device even when the value is the same.
  return true;
}

// Collects the I/O BARs of display adapters once, from the kernel's resource list. Ports outside
// these ranges are not handled by io_bar_for.
void scan_io_bars() {
  Host& h = host();
  if (h.io_scanned) return;
  h.io_scanned = true;
  std::vector<Device>& list = devices();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string text;
    // The class test comes first, so the resource files of other devices are not even opened.
    if (!is_display(list[i]) || !read_text_file(list[i].path + "/resource", &text)) continue;
    const std::vector<Resource> lines = parse_resource(text);
    // The first six lines are the standard BARs, and the line number is the N of resourceN; later
    // lines describe the ROM and other windows.
    for (int bar = 0; bar < kStandardBars && bar < static_cast<int>(lines.size()); ++bar) {
      const Resource& r = lines[static_cast<std::size_t>(bar)];
      if ((r.flags & kResourceIo) != 0 && r.size() != 0)
        h.io_bars.push_back(IoBar{i, bar, r.start, r.end});
    }
  }
  h.io_fds.assign(h.io_bars.size(), -1);
}

// The I/O BAR holding the whole access, with its resource file open.
const IoBar* io_bar_for(WORD port, unsigned width, int* fd) {
  scan_io_bars();
  Host& h = host();
  for (std::size_t i = 0; i < h.io_bars.size(); ++i) {
    const IoBar& b = h.io_bars[i];
    // The last byte must fit too: in a BAR at E000h-E0FFh a dword at E0FDh would end at E100h and
    // is passed over. The 64-bit sum keeps port FFFFh from wrapping to 0.
    if (port < b.start || std::uint64_t{port} + width - 1 > b.end) continue;
    if (h.io_fds[i] < 0) {
      // Must precede the open: with a kernel driver bound, the run ends here before any port of
      // the BAR is touched.
      refuse_if_driven(b.device);
      const std::string path = resource_path(b.device, b.index);
      h.io_fds[i] = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (h.io_fds[i] < 0) {
        const int error = errno;
        check_rights(error, "open " + path);
        report_failure("open " + path, error);
        // The slot stays at -1, so the next access to this BAR tries the open again.
        return nullptr;
      }
    }
    *fd = h.io_fds[i];
    return &b;
  }
  return nullptr;
}

}  // namespace

// Points the module at other paths and forgets what it knew. Windows and descriptors are released
// first, because assigning a fresh Host drops the device list and descriptor numbers needed to do
// so. Device indices obtained earlier are void afterwards.
void set_host_paths(const std::string& pci_devices_dir, const std::string& devmem,
                    const std::string& iomem) {
  release_windows();
  close_device_files();
  Host& h = host();
  h = Host{};
  h.devices_dir = pci_devices_dir;
  h.devmem = devmem;
  h.iomem = iomem;
  forget_notes();
  reset_guard();
}

// Walks h.devices directly, as devices() could start a scan just to close files. The undo records
// stay, and with fd back at -1 open_config reopens a file when it is next needed.
void close_device_files() {
  Host& h = host();
  for (Device& d : h.devices) {
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    d.writable = false;
  }
  for (int& fd : h.io_fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

const std::string& devmem_path() { return host().devmem; }

// Like the other functions taking a device index, this does no range check; the index must come
// from the current list.
std::string resource_path(std::size_t device, int index) {
  return devices()[device].path + "/resource" + std::to_string(index);
}

std::string device_name(std::size_t device) { return devices()[device].name; }

// Empty for an absent function and for one outside domain 0, since the lookup goes through find.
std::optional<std::size_t> device_index(BYTE bus, BYTE devfn) {
  const Device* d = find(bus, devfn);
  if (d == nullptr) return std::nullopt;
  return index_of(*d);
}
std::string device_path(std::size_t device) { return devices()[device].path; }

// Name of the driver bound to the device, empty when there is no `driver` link. The link is read
// afresh on each call, so a driver that binds during the run is noticed.
std::string bound_driver(std::size_t device) {
  char target[4096];
  const std::string link = devices()[device].path + "/driver";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  // readlink adds no terminator, so the length comes from its result. Of a target such as
  // ../../../bus/pci/drivers/vfio-pci the part after the last slash is kept.
  const std::string_view t(target, static_cast<std::size_t>(n));
  const std::size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

std::string driver_refusal(const std::string& device_name, const std::string& device_path,
                           const std::string& driver) {
  return "tarnex: " + device_name + " is in use by the kernel driver " + driver +
         "; unbind it first: echo " + device_name + " > " + device_path + "/driver/unbind";
}

std::string driver_appeared(const std::string& device_name, const std::string& device_path,
                            const std::string& driver) {
  return "tarnex: the kernel driver " + driver + " took " + device_name +
         " during the run; stopped before the next flash write, configuration put back; unbind it first: echo " +
         device_name + " > " + device_path + "/driver/unbind";
}

// Without both a device and a driver name there is nothing to unbind, and the text falls back to a
// plain bus error at the address.
std::string revoked_message(DWORD physical, const std::string& device_name,
                            const std::string& device_path, const std::string& driver) {
  char where[64];
  std::snprintf(where, sizeof where, "physical %08Xh", static_cast<unsigned>(physical));
  if (device_name.empty() || driver.empty())
    return std::string("tarnex: lost the mapping at ") + where + ": bus error";
  return "tarnex: lost the mapping of " + device_name + " at " + where +
         ": the kernel driver " + driver + " took it; unbind it first: echo " + device_name +
         " > " + device_path + "/driver/unbind";
}

// Returns only when no driver is bound; otherwise it prints how to unbind it and ends the run with
// status 1.
void refuse_if_driven(std::size_t device) {
  const std::string driver = bound_driver(device);
  if (driver.empty()) return;
  std::fflush(stdout);
  std::printf("%s\n", driver_refusal(device_name(device), device_path(device), driver).c_str());
  platform_exit(1);
}

// Sizes the ROM the PCI way: write ones to the address bits and see which ones stick. The result
// is cached per device, but 0 means "not known", so a failed probe is repeated on the next call.
// It uses offset 30h, where a type 0 header has its ROM BAR.
std::uint64_t probe_rom_size(std::size_t device) {
  Host& h = host();
  // The cache is empty at first and after set_host_paths; give it one slot per device before
  // indexing.
  if (h.rom_sizes.size() != devices().size()) h.rom_sizes.assign(devices().size(), 0);
  if (h.rom_sizes[device] != 0) return h.rom_sizes[device];
  Device& d = devices()[device];
  DWORD saved = 0;
  // Without the old value there would be nothing to put back, so the probe stops before its first
  // write.
  if (!config_read_device(d, kRomBarOffset, &saved, sizeof saved)) return 0;
  // All ones and straight back, with no signal between the two writes and the
  // old value in the undo record first; decoding stays off while the BAR
  // holds all ones.
  sigset_t terminating, previous;
  sigemptyset(&terminating);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&terminating, sig);
  sigprocmask(SIG_BLOCK, &terminating, &previous);
  const DWORD ones = kRomBarAddressMask;
  DWORD readback = 0;
  const bool sized = config_write_device(d, kRomBarOffset, &ones, sizeof ones) &&
                     config_read_device(d, kRomBarOffset, &readback, sizeof readback);
  // Runs whether or not sizing worked: the ones may have been written even if the readback failed.
  config_write_device(d, kRomBarOffset, &saved, sizeof saved);
  // A signal that arrived meanwhile is delivered here, when the write-back has already been made.
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  update_card_work();
  if (!sized) return 0;
  // By the PCI rule a readback of FFFE0000h stands for 128 KiB: the lowest address bit that sticks
  // is 20000h.
  h.rom_sizes[device] = rom_size_from_mask(readback);
  return h.rom_sizes[device];
}

// Number of BARs from 10h on and the place of the ROM BAR, 0 for none. An unknown type gets no
// BARs and no ROM, so the callers leave those registers alone.
HeaderLayout header_layout(BYTE header_type) {
  switch (header_type) {
    case kHeaderNormal: return {kStandardBars, kRomBarOffset};
    case kHeaderBridge: return {kBridgeBars, kBridgeRomBarOffset};
    case kHeaderCardBus: return {1, 0};
    default: return {0, 0};
  }
}

// Tests one byte offset, so a caller checks a wider write byte by byte. `header_type` must already
// have the multi-function bit removed.
bool config_register_writable(BYTE header_type, unsigned offset) {
  const HeaderLayout layout = header_layout(header_type);
  // Command only, 04h and 05h. Status shares the dword but has bits that clear when ones are
  // written to them.
  if (offset >= kCommandOffset && offset < kCommandOffset + 2) return true;
  if (offset >= kBarOffset && offset < kBarOffset + 4 * static_cast<unsigned>(layout.bars)) return true;
  if (header_type != kHeaderNormal) return false;  // a bridge's ROM BAR is never written
  return (offset >= kRomBarOffset && offset < kRomBarOffset + 4) ||
         (offset >= kAtiRegistersFirst && offset <= kAtiRegistersLast);
}

namespace {

// The lines of a sysfs or procfs text, the last one with or without its newline.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    out.emplace_back(text.substr(pos, eol - pos));
    // Steps over the newline. "a\nb\n" gives two lines, with no empty third; an empty line in the
    // middle is kept.
    pos = eol + 1;
  }
  return out;
}

}  // namespace

// Position in the result is the resource number. A malformed line therefore ends the list:
// skipping it would shift the later BARs to wrong numbers.
std::vector<Resource> parse_resource(std::string_view text) {
  std::vector<Resource> out;
  for (const std::string& line : lines_of(text)) {
    Resource r;
    char extra = 0;
    // The final %c makes a line with a fourth field convert 4 items, so just three hex numbers
    // pass.
    const int got = std::sscanf(line.c_str(), " %" SCNx64 " %" SCNx64 " %" SCNx64 " %c", &r.start,
                                &r.end, &r.flags, &extra);
    if (got != 3) break;
    out.push_back(r);
  }
  return out;
}

// Combines three sources: addresses come from config space, sizes from the kernel's resource list,
// and bit N of `file_mask` says that resourceN exists. `header` must hold kHeaderSize bytes.
std::vector<MemoryBar> memory_bars(std::size_t device, const BYTE* header,
                                   const std::vector<Resource>& resources, unsigned file_mask) {
  std::vector<MemoryBar> out;
  const HeaderLayout layout = header_layout(header[kHeaderTypeOffset] & kHeaderTypeMask);
  const bool display = header[kClassOffset] == kClassDisplay;
  auto add = [&](int index, std::uint64_t address, bool shadowed) {
    if (address == 0) return;  // unassigned
    MemoryBar bar;
    bar.device = device;
    bar.index = index;
    bar.address = address;
    bar.display = display;
    if (static_cast<std::size_t>(index) < resources.size()) {
      const Resource& r = resources[static_cast<std::size_t>(index)];
      // A ROM resource flagged as shadow describes the copy in low memory, not the BAR, so its
      // size is not taken over.
      if (!shadowed || (r.flags & kResourceRomShadow) == 0) bar.size = r.size();
      // The kernel's file is used only where its start agrees with the BAR; otherwise it would map
      // a different address from the one asked for.
      bar.kernel_file = (file_mask >> index & 1) != 0 && bar.size != 0 && r.start == address;
    }
    out.push_back(bar);
  };
  for (int i = 0; i < layout.bars; ++i) {
    const std::uint64_t low = dword_at(header + kBarOffset + 4 * i);
    if ((low & kBarIoSpace) != 0) continue;
    std::uint64_t address = low & kMemBarAddressMask;
    // Kept before `i` moves on, since a 64-bit BAR is numbered by its lower slot: one in slots 0
    // and 1 has index 0 and the next BAR has index 2.
    const int index = i;
    if ((low & kBarTypeMask) == kBarType64) {
      // The upper half takes the next slot; a 64-bit BAR in the last slot has none.
      if (i + 1 < layout.bars) address |= dword_at(header + kBarOffset + 4 * (i + 1)) << 32;
      // Skips the upper half, which is no BAR of its own. E000000Ch followed by 00000001h is one
      // BAR at 1E0000000h; without the upper half it would seem to lie at E0000000h.
      ++i;
    }
    add(index, address, false);
  }
  // The enable bit is masked out, so the ROM is listed whether or not it is being decoded.
  if (layout.rom_offset != 0)
    add(kRomResource, dword_at(header + layout.rom_offset) & kRomBarAddressMask, true);
  return out;
}

// Index of the first BAR containing the address. A BAR of unknown size matches at its base only,
// which lets plan_window report it as such.
std::optional<std::size_t> find_bar(const std::vector<MemoryBar>& bars, std::uint64_t address) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const MemoryBar& b = bars[i];
    // Subtracting the base, after checking that the address is not below it, avoids a base + size
    // sum that could overflow.
    if (b.size == 0 ? address == b.address
                    : address >= b.address && address - b.address < b.size)
      return i;
  }
  return std::nullopt;
}

std::vector<Range> system_ram(std::string_view iomem) {
  std::vector<Range> out;
  for (const std::string& line : lines_of(iomem)) {
    Range r;
    int name_at = 0;
    // %n is not counted by sscanf, so 2 means both numbers converted; name_at still 0 means the "
    // : " part did not match. In "00100000-7fffffff : System RAM" the name starts at 20.
    if (std::sscanf(line.c_str(), " %" SCNx64 "-%" SCNx64 " : %n", &r.start, &r.end, &name_at) < 2 ||
        name_at == 0)
      continue;
    // The rest of the line must match exactly, so a longer name that merely starts this way does
    // not count.
    if (line.compare(static_cast<std::size_t>(name_at), std::string::npos, "System RAM") == 0)
      out.push_back(r);
  }
  return out;
}

// Decides whether and from where a physical window can be mapped, without mapping it. The first
// refusal ends the checks. `bars` should cover the other devices too, as their BARs are tested for
// overlap.
WindowPlan plan_window(const std::vector<MemoryBar>& bars, const std::vector<Range>& ram,
                       DWORD address, DWORD length) {
  WindowPlan plan;
  // The offset for /dev/mem, where file position equals physical address; it is replaced below if
  // a resource file is used.
  plan.file_offset = address;
  const std::optional<std::size_t> hit = find_bar(bars, address);
  if (!hit) {
    plan.refusal = WindowPlan::kNoBar;
    return plan;
  }
  plan.bar = *hit;
  const MemoryBar& b = bars[*hit];
  if (!b.display) {
    plan.refusal = WindowPlan::kNotDisplay;
    return plan;
  }
  if (b.size == 0) {
    plan.refusal = WindowPlan::kUnknownSize;
    return plan;
  }
  const std::uint64_t into = address - b.address;
  // The window may ask for more than the BAR has left. With a 10000h BAR, F000h into it and a
  // length of 2000h, `backed` becomes 1000h and the overlap tests cover just that part.
  plan.backed = static_cast<DWORD>(std::min<std::uint64_t>(length, b.size - into));
  const std::uint64_t first = address, last = first + plan.backed - 1;
  for (const Range& r : ram) {
    // Both ranges include their last byte, hence <= on both sides; a single shared byte is an
    // overlap.
    if (r.start <= last && first <= r.end) {
      plan.refusal = WindowPlan::kSystemRam;
      return plan;
    }
  }
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const MemoryBar& o = bars[i];
    // A BAR without a known size has no end to compare, and size - 1 would wrap around.
    if (i == *hit || o.size == 0) continue;
    if (o.address <= last && first <= o.address + o.size - 1) {
      plan.refusal = WindowPlan::kOtherBar;
      // From here `bar` names the BAR in the way, not the one that was hit.
      plan.bar = i;
      return plan;
    }
  }
  // resource<N> maps the kernel's idea of the BAR; the ROM BAR has no such
  // file and comes from /dev/mem.
  if (b.kernel_file) {
    plan.source = WindowPlan::kResourceFile;
    // A resource file starts at the BAR's base, so the offset is relative: address E0001000h in a
    // BAR at E0000000h becomes 1000h.
    plan.file_offset = into;
  }
  return plan;
}

// On false `*ram` is left as it was, so the caller can tell "could not read" from "no RAM listed".
bool read_system_ram(std::vector<Range>* ram) {
  std::string text;
  if (!read_text_file(host().iomem, &text)) return false;
  *ram = system_ram(text);
  return true;
}

// Reads the headers anew on each call, so the result follows the current BAR values. It covers
// devices of all classes and domains, as plan_window must recognise windows that belong to
// something else.
std::vector<MemoryBar> current_memory_bars() {
  std::vector<MemoryBar> all;
  std::vector<Device>& list = devices();
  for (std::size_t i = 0; i < list.size(); ++i) {
    BYTE header[kHeaderSize];
    if (!config_read_device(list[i], 0, header, sizeof header)) continue;
    std::string text;
    // Without the text the BARs are still listed, but no size or resource file is filled in for
    // them.
    if (!read_text_file(list[i].path + "/resource", &text)) text.clear();
    unsigned mask = 0;
    // Bit n says that resource<n> exists, in the numbering memory_bars uses for its index.
    for (int n = 0; n <= kRomResource; ++n) {
      if (file_exists(resource_path(i, n))) mask |= 1u << n;
    }
    const std::vector<MemoryBar> bars = memory_bars(i, header, parse_resource(text), mask);
    all.insert(all.end(), bars.begin(), bars.end());
  }
  return all;
}

bool config_exists(BYTE bus, BYTE devfn) { return find(bus, devfn) != nullptr; }

bool config_read(BYTE bus, BYTE devfn, unsigned offset, void* data, unsigned width) {
  Device* d = find(bus, devfn);
  if (d == nullptr || offset + width > kConfigSize) return false;
  return config_read_device(*d, offset, data, width);
}

// Entry point for writes the system asks for. The order matters: permission first, then the driver
// check, which may end the run even for a write that would be skipped, and only then the device.
bool config_write(BYTE bus, BYTE devfn, unsigned offset, const void* data, unsigned width) {
  Device* d = find(bus, devfn);
  if (d == nullptr || offset + width > kConfigSize || width > 4) return false;
  const auto* bytes = static_cast<const BYTE*>(data);
  bool skip = false;
  if (!write_permitted(*d, offset, bytes, width, &skip)) return false;
  refuse_if_driven(index_of(*d));
  if (skip) return true;
  const bool ok = config_write_device(*d, offset, data, width);
  // Called whether or not the write succeeded, as config_write_device may already have called
  // begin_card_work.
  update_card_work();
  return ok;
}

// True if a recorded byte now differs from its first value. Bytes the run did not write are
// ignored, and a device that cannot be read in full is passed over.
bool config_changed() {
  for (Device& d : devices()) {
    if (d.original.empty()) continue;
    BYTE now[kConfigSize];
    if (!config_read_device(d, 0, now, kConfigSize)) continue;
    for (unsigned i = 0; i < kConfigSize; ++i)
      if (d.original[i] >= 0 && d.original[i] != now[i]) return true;
  }
  return false;
}

// Writes through config_write_device, past the permission and driver checks. The undo record is
// kept, so a second call compares again and writes only what still differs.
void restore_config() {
  for (Device& d : devices()) {
    if (d.original.empty()) continue;
    const HeaderLayout layout = header_layout(d.header_type);
    // ROM decoding off first, the BARs, the ASIC's registers, decoding last.
    std::vector<std::pair<unsigned, unsigned>> groups;
    if (layout.rom_offset != 0) groups.push_back({layout.rom_offset, 4});
    for (unsigned at = kBarOffset; at < kBarOffset + 4 * static_cast<unsigned>(layout.bars); at += 4)
      groups.push_back({at, 4});
    groups.push_back({kAtiRegistersFirst, 4});
    groups.push_back({kAtiRegistersFirst + 4, 4});
    // Command holds the I/O and memory decode enables, so the addresses are back before decoding
    // resumes. Two bytes wide, to leave Status alone.
    groups.push_back({kCommandOffset, 2});
    for (const auto& [at, group_width] : groups) {
      const unsigned width = group_width < 4 ? group_width : 4;  // the buffers below hold one dword
      BYTE now[4], want[4];
      if (!config_read_device(d, at, now, width)) continue;
      // Starts from the current contents, so bytes of the group without a record are written back
      // as they are.
      std::memcpy(want, now, width);
      for (unsigned i = 0; i < width; ++i)
        if (d.original[at + i] >= 0) want[i] = static_cast<BYTE>(d.original[at + i]);
      // Groups that already match cost no write.
      if (std::memcmp(want, now, width) != 0) config_write_device(d, at, want, width);
    }
  }
}

// Devices with an undo record or a mapped window. A function that was only read from is not
// listed.
std::vector<std::size_t> opened_devices() {
  std::vector<std::size_t> out;
  std::vector<Device>& list = devices();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].original.empty() || list[i].windows) out.push_back(i);
  return out;
}

void mark_window(std::size_t device) { devices()[device].windows = true; }

// Tells whether a mapping request stems from a refused ROM: without an assigned address the system
// asks for one below 800h, which masks to 0.
bool rom_refused_at(DWORD address) {
  if ((address & kRomBarAddressMask) != 0) return false;
  for (const Device& d : devices())
    if (d.rom_refused) return true;
  return false;
}

// False both for a port outside the known I/O BARs and for a failed access. The file offset is
// relative to the BAR: port E004h in one starting at E000h is offset 4.
bool io_bar_read(WORD port, void* data, unsigned width) {
  int fd = -1;
  const IoBar* b = io_bar_for(port, width, &fd);
  if (b == nullptr) return false;
  ssize_t n;
  do {
    n = pread(fd, data, width, static_cast<off_t>(port - b->start));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(width);
}

bool io_bar_write(WORD port, const void* data, unsigned width) {
  int fd = -1;
  const IoBar* b = io_bar_for(port, width, &fd);
  if (b == nullptr) return false;
  ssize_t n;
  do {
    n = pwrite(fd, data, width, static_cast<off_t>(port - b->start));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(width);
}

}  // namespace linuxhost

// ---- PCI BIOS --------------------------------------------------------------

namespace {

using linuxhost::config_read;
using linuxhost::config_write;

constexpr WORD kConfigSpaceEnd = 0x100;

// A PCI BIOS reads all ones from a function that is not there and still says
// success, as the configuration mechanism does.
template <typename T>
BYTE bios_read(BYTE bus, BYTE devfn, WORD index, T* value) {
  *value = static_cast<T>(~T{0});
  // An access must be aligned to its own size: a dword at 06h is refused since 6 % 4 is 2. An
  // aligned access that starts below 100h also ends there.
  if (index >= kConfigSpaceEnd || index % sizeof(T) != 0) return kPciBadRegister;
  if (!linuxhost::config_exists(bus, devfn)) return kPciSuccessful;
  T v;
  // Read into a local first, so after a failure the caller still sees all ones.
  if (!config_read(bus, devfn, index, &v, sizeof v)) return kPciDeviceNotFound;
  *value = v;
  return kPciSuccessful;
}

template <typename T>
BYTE bios_write(BYTE bus, BYTE devfn, WORD index, T value) {
  if (index >= kConfigSpaceEnd || index % sizeof(T) != 0) return kPciBadRegister;
  // A write to an absent function is dropped and reported as success, matching the read side.
  if (!linuxhost::config_exists(bus, devfn)) return kPciSuccessful;
  // Refused and failed writes look the same to the caller: both come back as this code.
  if (!config_write(bus, devfn, index, &value, sizeof value)) return kPciDeviceNotFound;
  return kPciSuccessful;
}

}  // namespace

// Finds the index-th match, counting from 0 in bus and devfn order; index 1 passes over the first
// one. The outputs are set only on success.
BYTE pcibios_find_device(WORD device_id, WORD vendor_id, WORD index, BYTE* bus_number,
                         BYTE* device_function) {
  unsigned seen = 0;
  for (const auto& d : linuxhost::devices()) {
    if (d.domain != 0) continue;
    // The dword at offset 0 holds the vendor ID in its low word and the device ID in its high
    // word, hence ids[0] and ids[1].
    WORD ids[2];
    if (!config_read(d.bus, d.devfn, 0, ids, sizeof ids)) continue;
    if (ids[0] != vendor_id || ids[1] != device_id) continue;
    if (seen++ == index) {
      *bus_number = d.bus;
      *device_function = d.devfn;
      return kPciSuccessful;
    }
  }
  return kPciDeviceNotFound;
}

// In these wrappers the type behind `value` selects the template instance, and with it the access
// width and the required alignment.
BYTE pcibios_read_byte(BYTE bus_number, BYTE devfn, WORD index, BYTE* value) {
  return bios_read(bus_number, devfn, index, value);
}
BYTE pcibios_read_word(BYTE bus_number, BYTE devfn, WORD index, WORD* value) {
  return bios_read(bus_number, devfn, index, value);
}
BYTE pcibios_read_dword(BYTE bus_number, BYTE devfn, WORD index, DWORD* value) {
  return bios_read(bus_number, devfn, index, value);
}
BYTE pcibios_write_byte(BYTE bus_number, BYTE devfn, WORD index, BYTE value) {
  return bios_write(bus_number, devfn, index, value);
}
BYTE pcibios_write_word(BYTE bus_number, BYTE devfn, WORD index, WORD value) {
  return bios_write(bus_number, devfn, index, value);
}
BYTE pcibios_write_dword(BYTE bus_number, BYTE devfn, WORD index, DWORD value) {
  return bios_write(bus_number, devfn, index, value);
}

}  // namespace tarnex
