#pragma once
// Linux backend internals: the state its files share and the pure helpers
// behind it. Configuration space comes from the sysfs `config` files, BARs
// from sysfs `resource` files and the live config header, memory through
// mmap of `resourceN` or /dev/mem. Nothing here touches a real I/O port.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarnex {

// A mapped range of physical address space. Only the first `backed` bytes
// reach hardware; the rest of `length` reads all ones and drops writes (a
// window longer than the BAR behind it).
struct PhysWindow {
  DWORD physical = 0;
  DWORD length = 0;
  DWORD backed = 0;
  volatile BYTE* base = nullptr;  // where `physical` lies in our address space
  void* mapping = nullptr;        // what munmap gets back
  std::size_t mapping_length = 0;
  int device = -1;                // index of the device whose BAR holds it, -1: nobody's
};

namespace linuxhost {

// ---- Set-up ----------------------------------------------------------------
// Restores the terminal and silences the speaker on exit and on the usual
// terminating signals. Called once by the program's entry.
void startup();

// Points the backend at another PCI device directory and /dev/mem (tests).
// Drops every cached device and open file.
void set_host_paths(const std::string& pci_devices_dir, const std::string& devmem_path);

// ---- sysfs resource files --------------------------------------------------
constexpr std::uint64_t kResourceIo = 0x100;         // IORESOURCE_IO
constexpr std::uint64_t kResourceMem = 0x200;        // IORESOURCE_MEM
constexpr std::uint64_t kResourceRomShadow = 0x2;    // IORESOURCE_ROM_SHADOW: a copy at C0000h
constexpr int kRomResource = 6;                      // line 6: expansion ROM

struct Resource {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t flags = 0;
  // Zero for an unassigned line.
  std::uint64_t size() const { return end > start ? end - start + 1 : 0; }
};

// One Resource per well-formed line, in file order; parsing stops at the
// first line that is not three hex numbers.
std::vector<Resource> parse_resource(std::string_view text);

// ---- Memory BARs -----------------------------------------------------------
// A memory BAR at the address its device decodes now (config space), with the
// size the kernel found when it sized the BAR.
struct MemoryBar {
  std::size_t device = 0;     // index into the device list
  int index = 0;              // 0..5, or kRomResource
  std::uint64_t address = 0;  // from config space
  std::uint64_t size = 0;     // 0: unknown, only `address` itself is known to be inside
  bool kernel_file = false;   // resource<index> exists and maps exactly this address
};

// The memory BARs of one device from its first 64 config bytes, its resource
// lines and a mask of the resource<N> files present (bit N).
std::vector<MemoryBar> memory_bars(std::size_t device, const BYTE* header,
                                   const std::vector<Resource>& resources, unsigned file_mask);

// The first BAR whose range holds the address.
std::optional<std::size_t> find_bar(const std::vector<MemoryBar>& bars, std::uint64_t address);

// Where a window's memory comes from.
struct WindowPlan {
  enum Source { kResourceFile, kDevMem } source = kDevMem;
  std::size_t bar = 0;             // with kResourceFile
  std::uint64_t file_offset = 0;   // into resource<N>, or the physical address for /dev/mem
  DWORD backed = 0;                // bytes of the window that reach hardware
};
WindowPlan plan_window(const std::vector<MemoryBar>& bars, DWORD address, DWORD length);

// True when an access of `width` bytes at `offset` lies inside `length` bytes.
constexpr bool fits(DWORD length, DWORD offset, unsigned width) {
  return std::uint64_t{offset} + width <= length;
}

// ---- Configuration mechanism #1 --------------------------------------------
struct ConfigCycle {
  bool enabled = false;  // bit 31 of the address latch
  BYTE bus = 0;
  BYTE devfn = 0;
  BYTE offset = 0;       // register of the latch plus the data port's byte lane
};
ConfigCycle decode_config_cycle(DWORD address_latch, WORD data_port);

// ---- Time --------------------------------------------------------------------
constexpr std::uint64_t kRefreshHalfPeriodNs = 15085;   // port 61h bit 4 flips this often
constexpr std::uint64_t kBiosTickNs = 54925400;         // one BIOS timer tick
BYTE refresh_bit(std::uint64_t ns);                      // 00h or 10h
DWORD clock91_units(std::uint64_t ns_since_first_call);  // 5 per whole tick
std::uint64_t monotonic_ns();

// ---- Console -----------------------------------------------------------------
// SGR sequence for a PC text attribute: blink (bit 7), background (6..4),
// bright (3), foreground (2..0), PC colour order BGR turned into ANSI RGB.
std::string ansi_attribute(BYTE attribute);
// Relative cursor motion between two screen positions ("" when equal).
std::string cursor_move(int from_row, int from_column, int to_row, int to_column);

// ---- Shared by the backend's files -----------------------------------------
// Ends the run with one line on stdout when an operation needs rights we do
// not have: "tarnex: cannot <what>: tarnex must run as root".
[[noreturn]] void need_root(const std::string& what);
// Ends the run through need_root when `error` (from open, mmap or a write)
// means missing rights and we are not root; returns otherwise.
void check_rights(int error, const std::string& what);
// A failure the caller only sees as a status: one line on stderr, said once
// per run ("tarnex: cannot <what>: <reason>").
void report_failure(const std::string& what, int error);

// Config space of a domain-0 function, as a PCI BIOS sees it. False when the
// function does not exist or the access failed.
bool config_read(BYTE bus, BYTE devfn, unsigned offset, void* data, unsigned width);
bool config_write(BYTE bus, BYTE devfn, unsigned offset, const void* data, unsigned width);
bool config_exists(BYTE bus, BYTE devfn);

// I/O ports decoded by a PCI I/O BAR, through its resource<N> file.
bool io_bar_read(WORD port, void* data, unsigned width);
bool io_bar_write(WORD port, const void* data, unsigned width);

// Every memory BAR of every device, read now.
std::vector<MemoryBar> current_memory_bars();
// sysfs path of resource<index> of a device of the list, and /dev/mem.
std::string resource_path(std::size_t device, int index);
const std::string& devmem_path();

// ---- Devices a kernel driver owns --------------------------------------------
// A driver and tarnex must never drive a card at once: mapping, I/O or a config
// write on a device with a bound driver ends the run with this line, status 1.
// Config reads stay allowed (lspci does them too).
std::string driver_refusal(const std::string& device_name, const std::string& device_path,
                           const std::string& driver);
// Name of the driver bound to a device of the list, "" when none.
std::string bound_driver(std::size_t device);
void refuse_if_driven(std::size_t device);
// The line after a window's mapping was revoked under us (SIGBUS): the driver
// that took the device, or the plain bus error when none is bound.
std::string revoked_message(DWORD physical, const std::string& device_name,
                            const std::string& device_path, const std::string& driver);

// ROM BAR size by the sizing cycle on config offset 30h (all ones, read back,
// restore), for a ROM whose kernel resource is the shadow copy at C0000h and
// so tells nothing about the BAR. 0 when the BAR decodes nothing.
std::uint64_t probe_rom_size(std::size_t device);
// Size from what the sizing cycle reads back (address bits 31..11).
constexpr std::uint64_t rom_size_from_mask(DWORD readback) {
  const DWORD mask = readback & 0xFFFFF800u;
  return mask == 0 ? 0 : std::uint64_t{~mask} + 1;
}
// sysfs name (DDDD:BB:DD.F) and path of a device of the list.
std::string device_name(std::size_t device);
std::string device_path(std::size_t device);

// Releases what the backend holds (windows, files); the terminal and the
// speaker are put back by restore_console.
void release_windows();
void close_device_files();
void restore_console();

}  // namespace linuxhost
}  // namespace tarnex
