// PCI configuration space, BARs and I/O BAR ports through sysfs. The kernel
// serialises its own configuration cycles; going through its files keeps ours
// from racing them.
#include <dirent.h>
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
constexpr unsigned kBarOffset = 0x10;
constexpr unsigned kRomBarOffset = 0x30;
constexpr int kStandardBars = 6;
constexpr DWORD kBarIoSpace = 0x1;
constexpr DWORD kBarType64 = 0x4;  // bits 2..1 = 10b
constexpr DWORD kBarTypeMask = 0x6;
constexpr DWORD kMemBarAddressMask = 0xFFFFFFF0u;
// In a ROM BAR the address sits in bits 31..11 and bit 0 enables decoding, so a value cut down to
// this mask never switches the ROM on.
constexpr DWORD kRomBarAddressMask = 0xFFFFF800u;

// path is the base for the config, resource, resource<N> and driver entries. fd belongs to the
// config file: it is opened on first use and kept until close_device_files, and writable tells
// whether it also takes writes.
struct Device {
  std::string name;  // DDDD:BB:DD.F
  std::string path;  // .../DDDD:BB:DD.F
  unsigned domain = 0;
  BYTE bus = 0;
  BYTE devfn = 0;
  int fd = -1;
  bool writable = false;
};

// start and end are both inclusive, as the resource file gives them. device is an index into
// Host::devices, so that list must keep its order once this entry exists.
struct IoBar {
  std::size_t device;
  int index;
  std::uint64_t start;
  std::uint64_t end;
};

// The scanned flags are separate from the lists, so a machine with no devices or no I/O BARs is
// not scanned again on each call. Device numbers handed to callers, io_bars and rom_sizes all
// index devices.
struct Host {
  std::string devices_dir = "/sys/bus/pci/devices";
  std::string devmem = "/dev/mem";
  bool scanned = false;
  std::vector<Device> devices;  // sorted by domain, bus, devfn
  bool io_scanned = false;
  std::vector<IoBar> io_bars;
  std::vector<int> io_fds;  // per io_bars entry, -1 until opened
  std::vector<std::uint64_t> rom_sizes;  // per device, probed once; 0 until then
};

Host& host() {
  static Host h;
  return h;
}

// Reads until end of file, since the size stat gives for a sysfs text file is not the length of
// its content. When the open fails the caller's text is left as it was.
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

// Scans on the first call and returns the same list afterwards. The flag is set before opendir, so
// a directory that cannot be opened counts as an empty machine from then on. Pointers into the
// list hold until set_host_paths replaces the state.
std::vector<Device>& devices() {
  Host& h = host();
  if (h.scanned) return h.devices;
  h.scanned = true;
  DIR* dir = opendir(h.devices_dir.c_str());
  if (dir == nullptr) return h.devices;  // no PCI at all: every function is absent
  while (const dirent* entry = readdir(dir)) {
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    char tail = 0;
    // The extra %c catches trailing characters: 0000:00:1f.2 converts four fields, 0000:00:1f.2x
    // converts five and is skipped, and so are the . and .. entries.
    if (std::sscanf(entry->d_name, "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &tail) != 4)
      continue;
    // These limits make the packing below fit: slot 1Fh and function 7 give devfn FFh, the largest
    // a byte holds.
    if (bus > 0xFF || slot > 0x1F || function > 7) continue;
    Device d;
    d.name = entry->d_name;
    d.path = h.devices_dir + "/" + entry->d_name;
    d.domain = domain;
    d.bus = static_cast<BYTE>(bus);
    d.devfn = static_cast<BYTE>(slot << 3 | function);
    h.devices.push_back(d);
  }
  closedir(dir);
  // readdir promises no order, while pcibios_find_device counts its matches along this list.
  // Sorting has to come before any index or pointer into the list is handed out.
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

// Reuses the open descriptor when it is good enough. The first write replaces a read-only one with
// a read-write one, which then serves the reads too.
bool open_config(Device& d, bool for_writing) {
  if (d.fd >= 0 && (d.writable || !for_writing)) return true;
  const std::string path = d.path + "/config";
  const int fd = open(path.c_str(), (for_writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied first because building the message may allocate and overwrite it.
    const int error = errno;
    const std::string what = "open " + path + (for_writing ? " for writing" : "");
    check_rights(error, what);
    report_failure(what, error);
    return false;
  }
  // The old descriptor goes only after the new open succeeded, so a refused upgrade to writing
  // leaves reads working.
  if (d.fd >= 0) close(d.fd);
  d.fd = fd;
  d.writable = for_writing;
  return true;
}

// Only a transfer of the full width counts as success; after a failure data may be partly filled.
// pread takes its own offset, so the shared descriptor has no file position to look after.
bool config_read_device(Device& d, unsigned offset, void* data, unsigned width) {
  if (!open_config(d, false)) return false;
  ssize_t n;
  do {
    n = pread(d.fd, data, width, offset);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(width)) return true;
  // sysfs cuts the file short at 64 bytes for users without CAP_SYS_ADMIN.
  if (n >= 0 && offset + width > kUserConfigSize && geteuid() != 0)
    need_root("read " + d.path + "/config beyond its first 64 bytes");
  return false;
}

// Assembles a little-endian dword. The 64-bit result lets memory_bars shift the upper half of a
// 64-bit BAR up by 32 without losing it.
std::uint64_t dword_at(const BYTE* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
         std::uint64_t{p[3]} << 24;
}

void scan_io_bars() {
  Host& h = host();
  if (h.io_scanned) return;
  h.io_scanned = true;
  const std::vector<Device>& list = devices();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string text;
    if (!read_text_file(list[i].path + "/resource", &text)) continue;
    const std::vector<Resource> lines = parse_resource(text);
    // The line number is the BAR number. Lines after the first six, such as the ROM, are left out
    // here.
    for (int bar = 0; bar < kStandardBars && bar < static_cast<int>(lines.size()); ++bar) {
      const Resource& r = lines[static_cast<std::size_t>(bar)];
      if ((r.flags & kResourceIo) != 0 && r.size() != 0)
        h.io_bars.push_back(IoBar{i, bar, r.start, r.end});
    }
  }
  // Keeps io_fds parallel to io_bars; io_bar_for uses one index for both.
  h.io_fds.assign(h.io_bars.size(), -1);
}

// The I/O BAR holding the whole access, with its resource file open.
const IoBar* io_bar_for(WORD port, unsigned width, int* fd) {
  scan_io_bars();
  Host& h = host();
  for (std::size_t i = 0; i < h.io_bars.size(); ++i) {
    const IoBar& b = h.io_bars[i];
    // end is inclusive, so the last byte touched is port + width - 1. In a BAR at C000h..C0FFh a
    // dword at C0FCh fits, while one at C0FEh would end at C101h and is passed over.
    if (port < b.start || std::uint64_t{port} + width - 1 > b.end) continue;
    if (h.io_fds[i] < 0) {
      // The driver check comes with the open, not with each access; after close_device_files the
      // next access checks again.
      refuse_if_driven(b.device);
      const std::string path = resource_path(b.device, b.index);
      h.io_fds[i] = open(path.c_str(), O_RDWR | O_CLOEXEC);
      // A failed open leaves -1 in the slot, so the next access to this BAR tries again.
      if (h.io_fds[i] < 0) {
        const int error = errno;
        check_rights(error, "open " + path);
        report_failure("open " + path, error);
        return nullptr;
      }
    }
    *fd = h.io_fds[i];
    return &b;
  }
  return nullptr;
}

}  // namespace

// Windows and descriptors must go before the state is replaced, because the new Host no longer
// knows the old descriptors. Device indexes and pointers obtained earlier are void afterwards.
void set_host_paths(const std::string& pci_devices_dir, const std::string& devmem) {
  release_windows();
  close_device_files();
  Host& h = host();
  h = Host{};
  h.devices_dir = pci_devices_dir;
  h.devmem = devmem;
}

// Walks h.devices directly, so closing never starts a scan. The lists stay, and with the
// descriptors back at -1 a later access opens its file again.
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

std::string resource_path(std::size_t device, int index) {
  return devices()[device].path + "/resource" + std::to_string(index);
}

std::string device_name(std::size_t device) { return devices()[device].name; }
std::string device_path(std::size_t device) { return devices()[device].path; }

// The driver entry is a symbolic link whose last path component names the driver: a target ending
// in /drivers/e1000e gives e1000e. Without a link the result is empty, which callers take as not
// driven.
std::string bound_driver(std::size_t device) {
  char target[4096];
  const std::string link = devices()[device].path + "/driver";
  // readlink adds no terminator, so the text is bounded by the returned length.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string_view t(target, static_cast<std::size_t>(n));
  const std::size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

std::string driver_refusal(const std::string& device_name, const std::string& device_path,
                           const std::string& driver) {
  return "tarnex: " + device_name + " is in use by the kernel driver " + driver +
         "; unbind it first: echo " + device_name + " > " + device_path + "/driver/unbind";
}

// Works from its arguments alone and does not look at sysfs. The parameters device_name and
// device_path hide the functions of the same names here.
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

// Does not return when a driver is bound, so code after the call runs only if none was found at
// that moment.
void refuse_if_driven(std::size_t device) {
  const std::string driver = bound_driver(device);
  if (driver.empty()) return;
  std::fflush(stdout);
  std::printf("%s\n", driver_refusal(device_name(device), device_path(device), driver).c_str());
  platform_exit(1);
}

// Finds the ROM size by writing ones to the address bits and reading back which of them stick.
// Only a non-zero size is remembered; zero also stands for a failed probe, which is repeated on
// the next call. Because it goes through config_write, a bound driver ends the program.
std::uint64_t probe_rom_size(std::size_t device) {
  Host& h = host();
  if (h.rom_sizes.size() != devices().size()) h.rom_sizes.assign(devices().size(), 0);
  if (h.rom_sizes[device] != 0) return h.rom_sizes[device];
  Device& d = devices()[device];
  DWORD saved = 0;
  // Without the old value there would be nothing to restore, so the probe stops before it writes.
  if (!config_read_device(d, kRomBarOffset, &saved, sizeof saved)) return 0;
  const BYTE bus = d.bus, devfn = d.devfn;
  if (d.domain != 0) return 0;  // config_write reaches domain 0 only
  // Decoding stays off while the BAR holds all ones; the saved value goes
  // straight back.
  const DWORD ones = kRomBarAddressMask;
  DWORD readback = 0;
  const bool sized = config_write(bus, devfn, kRomBarOffset, &ones, sizeof ones) &&
                     config_read_device(d, kRomBarOffset, &readback, sizeof readback);
  // Restores even when sizing failed, since the write of ones may have reached the BAR before the
  // readback went wrong.
  config_write(bus, devfn, kRomBarOffset, &saved, sizeof saved);
  if (!sized) return 0;
  h.rom_sizes[device] = rom_size_from_mask(readback);
  return h.rom_sizes[device];
}

// The position in the result is the resource number. Parsing therefore stops at the first
// malformed line; skipping it would shift the numbers of all later ones.
std::vector<Resource> parse_resource(std::string_view text) {
  std::vector<Resource> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string line(text.substr(pos, eol - pos));
    pos = eol + 1;
    Resource r;
    char extra = 0;
    // The space before %c passes over trailing blanks, so only a real fourth field raises the
    // count to 4 and rejects the line.
    const int got = std::sscanf(line.c_str(), " %" SCNx64 " %" SCNx64 " %" SCNx64 " %c", &r.start,
                                &r.end, &r.flags, &extra);
    if (got != 3) break;
    out.push_back(r);
  }
  return out;
}

// Addresses come from the config header, which must hold at least 64 bytes, and sizes from the
// kernel's resource list. A BAR beyond the end of that list is still reported, without a size from
// it.
std::vector<MemoryBar> memory_bars(std::size_t device, const BYTE* header,
                                   const std::vector<Resource>& resources, unsigned file_mask) {
  std::vector<MemoryBar> out;
  auto add = [&](int index, std::uint64_t address, bool shadowed) {
    if (address == 0) return;  // unassigned
    MemoryBar bar;
    bar.device = device;
    bar.index = index;
    bar.address = address;
    if (static_cast<std::size_t>(index) < resources.size()) {
      const Resource& r = resources[static_cast<std::size_t>(index)];
      if (!shadowed || (r.flags & kResourceRomShadow) == 0) bar.size = r.size();
      // The resource file is usable only if it exists, the size is known and the kernel's start
      // agrees with the address now in config space.
      bar.kernel_file = (file_mask >> index & 1) != 0 && bar.size != 0 && r.start == address;
    }
    out.push_back(bar);
  };
  for (int i = 0; i < kStandardBars; ++i) {
    const std::uint64_t low = dword_at(header + kBarOffset + 4 * i);
    if ((low & kBarIoSpace) != 0) continue;
    std::uint64_t address = low & kMemBarAddressMask;
    const int index = i;
    // A 64-bit BAR takes two slots: E000000Ch followed by 00000001h gives address 1E0000000h under
    // the index of the lower slot. The last slot has no partner and is taken as 32 bits wide.
    if ((low & kBarTypeMask) == kBarType64 && i + 1 < kStandardBars) {
      address |= dword_at(header + kBarOffset + 4 * (i + 1)) << 32;
      ++i;  // the upper half takes the next slot
    }
    add(index, address, false);
  }
  add(kRomResource, dword_at(header + kRomBarOffset) & kRomBarAddressMask, true);
  return out;
}

// The first match in list order wins. A BAR of unknown size matches only at its exact base.
std::optional<std::size_t> find_bar(const std::vector<MemoryBar>& bars, std::uint64_t address) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const MemoryBar& b = bars[i];
    if (b.size == 0 ? address == b.address
                    : address >= b.address && address - b.address < b.size)
      return i;
  }
  return std::nullopt;
}

// Starts from a plan that takes everything from /dev/mem and narrows it when a BAR is hit. With a
// BAR at E0000000h of size 1000h, a request for 200h bytes at E0000F00h gets backed = 100h.
WindowPlan plan_window(const std::vector<MemoryBar>& bars, DWORD address, DWORD length) {
  WindowPlan plan;
  plan.file_offset = address;
  plan.backed = length;
  const std::optional<std::size_t> hit = find_bar(bars, address);
  if (!hit) return plan;  // nobody claims it: all of it from /dev/mem
  const MemoryBar& b = bars[*hit];
  const std::uint64_t into = address - b.address;
  // find_bar only returns a sized BAR when into is below its size, so the subtraction cannot wrap.
  if (b.size != 0) plan.backed = static_cast<DWORD>(std::min<std::uint64_t>(length, b.size - into));
  // resource<N> maps the kernel's idea of the BAR; once the BAR was moved in
  // config space only /dev/mem reaches where the device now decodes.
  if (b.kernel_file) {
    plan.source = WindowPlan::kResourceFile;
    plan.bar = *hit;
    // Offset 0 of a resource file is the start of the BAR, so the physical address is replaced by
    // the distance into it.
    plan.file_offset = into;
  }
  return plan;
}

// Reads headers and resource files anew on each call, so a BAR moved in config space shows up;
// only the device list is cached. A device whose header cannot be read adds nothing.
std::vector<MemoryBar> current_memory_bars() {
  std::vector<MemoryBar> all;
  std::vector<Device>& list = devices();
  for (std::size_t i = 0; i < list.size(); ++i) {
    BYTE header[kHeaderSize];
    if (!config_read_device(list[i], 0, header, sizeof header)) continue;
    std::string text;
    if (!read_text_file(list[i].path + "/resource", &text)) text.clear();
    unsigned mask = 0;
    // Bit n records that resource<n> exists, up to and including the ROM; memory_bars tests the
    // bit by the same number.
    for (int n = 0; n <= kRomResource; ++n) {
      if (file_exists(resource_path(i, n))) mask |= 1u << n;
    }
    const std::vector<MemoryBar> bars = memory_bars(i, header, parse_resource(text), mask);
    all.insert(all.end(), bars.begin(), bars.end());
  }
  return all;
}

bool config_exists(BYTE bus, BYTE devfn) { return find(bus, devfn) != nullptr; }

// False covers both an absent function and a failed read. bios_read asks config_exists first to
// tell the two apart.
bool config_read(BYTE bus, BYTE devfn, unsigned offset, void* data, unsigned width) {
  Device* d = find(bus, devfn);
  if (d == nullptr || offset + width > kConfigSize) return false;
  return config_read_device(*d, offset, data, width);
}

bool config_write(BYTE bus, BYTE devfn, unsigned offset, const void* data, unsigned width) {
  Device* d = find(bus, devfn);
  if (d == nullptr || offset + width > kConfigSize) return false;
  // find returns a pointer into the devices vector, so the difference is the device index. Unlike
  // the I/O BAR path, this check runs on every write.
  refuse_if_driven(static_cast<std::size_t>(d - devices().data()));
  if (!open_config(*d, true)) return false;
  ssize_t n;
  do {
    n = pwrite(d->fd, data, width, offset);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(width)) return true;
  if (n < 0) {
    const int error = errno;
    check_rights(error, "write " + d->path + "/config");
    report_failure("write " + d->path + "/config", error);
  }
  return false;
}

bool io_bar_read(WORD port, void* data, unsigned width) {
  int fd = -1;
  const IoBar* b = io_bar_for(port, width, &fd);
  if (b == nullptr) return false;
  ssize_t n;
  do {
    // The file starts at the BAR's first port: port C010h in a BAR at C000h is offset 10h.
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
  // The register must be a multiple of the access width: a word at 3Dh is a bad register, a byte
  // there is fine. value already holds all ones by then.
  if (index >= kConfigSpaceEnd || index % sizeof(T) != 0) return kPciBadRegister;
  if (!linuxhost::config_exists(bus, devfn)) return kPciSuccessful;
  T v;
  // Reading into a local keeps a partial transfer out of *value, which stays all ones when a
  // function that exists cannot be read.
  if (!config_read(bus, devfn, index, &v, sizeof v)) return kPciDeviceNotFound;
  *value = v;
  return kPciSuccessful;
}

// A write to an absent function is dropped and reported as success, matching bios_read.
template <typename T>
BYTE bios_write(BYTE bus, BYTE devfn, WORD index, T value) {
  if (index >= kConfigSpaceEnd || index % sizeof(T) != 0) return kPciBadRegister;
  if (!linuxhost::config_exists(bus, devfn)) return kPciSuccessful;
  if (!config_write(bus, devfn, index, &value, sizeof value)) return kPciDeviceNotFound;
  return kPciSuccessful;
}

}  // namespace

// index counts from zero among the matching functions in bus and devfn order. The outputs are
// written only on success.
BYTE pcibios_find_device(WORD device_id, WORD vendor_id, WORD index, BYTE* bus_number,
                         BYTE* device_function) {
  unsigned seen = 0;
  for (const auto& d : linuxhost::devices()) {
    if (d.domain != 0) continue;
    // One dword read fetches both IDs: the vendor ID at offset 0 lands in ids[0], the device ID at
    // offset 2 in ids[1].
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

// The pointer type picks T in bios_read, and with it the width and the alignment rule.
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
