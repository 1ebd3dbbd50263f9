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
  int device = -1;                // index of the device whose BAR holds it
  bool written = false;           // the run wrote through it
};

namespace linuxhost {

// ---- Set-up ----------------------------------------------------------------
// Installs the signal handling of a run: SIGPIPE ignored; INT, TERM, HUP, QUIT
// and TSTP held while the run has the card changed (see below), otherwise
// acted on at once with the terminal and speaker put back. Called once by the
// program's entry.
// Takes the machine lock first: a second run ends there with one line on
// stdout, status 1, before it reads anything of a card.
void startup();

// ---- One run at a time -------------------------------------------------------
// A record lock on this file, held from start-up to the end of the process
// (the kernel drops it however the process ends), by tarnex and tarnex-capture.
constexpr const char* kMachineLockPath = "/run/lock/tarnex.lock";
// "" once the lock is held (or, without root, when the file cannot be opened:
// such a run stops at its first access to a card); otherwise the line that
// refuses the run, naming the holder's process ID.
std::string take_machine_lock();
void release_machine_lock();
void set_machine_lock_path(const std::string& path);  // tests

// Points the backend at another PCI device directory, /dev/mem and
// /proc/iomem (tests). Drops every cached device and open file.
void set_host_paths(const std::string& pci_devices_dir, const std::string& devmem_path,
                    const std::string& iomem_path = "/proc/iomem");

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

// ---- Configuration headers ---------------------------------------------------
constexpr BYTE kClassDisplay = 0x03;  // base class of the only devices a run opens
constexpr BYTE kHeaderNormal = 0x00;
constexpr BYTE kHeaderBridge = 0x01;  // PCI-to-PCI bridge: two BARs, ROM BAR at 38h
constexpr BYTE kHeaderCardBus = 0x02;

// Where a header type keeps its BARs and its ROM BAR (rom_offset 0: none).
struct HeaderLayout {
  int bars = 0;
  unsigned rom_offset = 0;
};
HeaderLayout header_layout(BYTE header_type);

// Config registers a run may change on a display adapter: the command
// register, the BARs, the ROM BAR and the ATI registers at E0h..E7h; on a
// bridge header the command register and its two BARs.
bool config_register_writable(BYTE header_type, unsigned offset);

// ---- Memory BARs -----------------------------------------------------------
// A memory BAR at the address its device decodes now (config space), with the
// size the kernel found when it sized the BAR.
struct MemoryBar {
  std::size_t device = 0;     // index into the device list
  int index = 0;              // 0..5, or kRomResource
  std::uint64_t address = 0;  // from config space
  std::uint64_t size = 0;     // 0: unknown, only `address` itself is known to be inside
  bool kernel_file = false;   // resource<index> exists and maps exactly this address
  bool display = false;       // its device is a display adapter, which a run may open
};

// The memory BARs of one device from its first 64 config bytes (decoded by
// its header type, 64-bit BARs as one), its resource lines and a mask of the
// resource<N> files present (bit N).
std::vector<MemoryBar> memory_bars(std::size_t device, const BYTE* header,
                                   const std::vector<Resource>& resources, unsigned file_mask);

// The first BAR whose range holds the address.
std::optional<std::size_t> find_bar(const std::vector<MemoryBar>& bars, std::uint64_t address);

// A range of physical addresses, both ends included.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// The "System RAM" ranges of /proc/iomem, at any depth.
std::vector<Range> system_ram(std::string_view iomem);

// Where a window's memory comes from, or why it may not be mapped.
struct WindowPlan {
  enum Source { kResourceFile, kDevMem } source = kDevMem;
  enum Refusal { kMappable, kNoBar, kNotDisplay, kUnknownSize, kSystemRam, kOtherBar };
  Refusal refusal = kMappable;
  std::size_t bar = 0;             // the BAR holding the window (or the one it overlaps)
  std::uint64_t file_offset = 0;   // into resource<N>, or the physical address for /dev/mem
  DWORD backed = 0;                // bytes of the window that reach hardware
};
// Only inside one memory BAR of a display adapter, as far as that BAR reaches,
// and never over System RAM or another BAR.
WindowPlan plan_window(const std::vector<MemoryBar>& bars, const std::vector<Range>& ram,
                       DWORD address, DWORD length);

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
// "tarnex: <text>" on stderr, the first time this text comes up in the run.
void note_once(const std::string& text);
void forget_notes();  // a fresh run's notes (tests)

// Config space of a domain-0 function, as a PCI BIOS sees it. False when the
// function does not exist or the access failed.
bool config_read(BYTE bus, BYTE devfn, unsigned offset, void* data, unsigned width);
bool config_write(BYTE bus, BYTE devfn, unsigned offset, const void* data, unsigned width);
bool config_exists(BYTE bus, BYTE devfn);

// I/O ports decoded by an I/O BAR of a display adapter, through its
// resource<N> file. False for any other port (nothing is read or written).
bool io_bar_read(WORD port, void* data, unsigned width);
bool io_bar_write(WORD port, const void* data, unsigned width);

// Every memory BAR of every device, read now.
std::vector<MemoryBar> current_memory_bars();
// System RAM of the machine; false when /proc/iomem cannot be read.
bool read_system_ram(std::vector<Range>* ram);
// sysfs path of resource<index> of a device of the list, and /dev/mem.
std::string resource_path(std::size_t device, int index);
const std::string& devmem_path();

// ---- Devices a kernel driver owns --------------------------------------------
// A driver and tarnex must never drive a card at once: mapping, I/O or a config
// write on a device with a bound driver ends the run with this line, status 1.
// Config reads stay allowed (lspci does them too).
std::string driver_refusal(const std::string& device_name, const std::string& device_path,
                           const std::string& driver);
// The line when a driver bound to a card the run was working on: the run stops
// before its next flash step, card put back.
std::string driver_appeared(const std::string& device_name, const std::string& device_path,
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
// The list index of a domain-0 function (tools that name a card by address).
std::optional<std::size_t> device_index(BYTE bus, BYTE devfn);
std::string device_path(std::size_t device);

// Releases what the backend holds (windows, files); the terminal and the
// speaker are put back by restore_console.
void release_windows();
void close_device_files();
void restore_console();

// ---- Putting the card back -------------------------------------------------
// The run's undo record: the first value of every config register it changed
// (kept before the write, the ROM-size probe included) and the register
// writes the session's close would make (mmio_restore_at_exit).
//
// Card work begins just before the first write to a card and ends once no
// window written through is mapped and every config register the run changed
// holds its first value again. Meanwhile a terminating signal is held: one line
// says so, and it takes effect when card work ends, after a line saying so.

// Config space: true when a register the run changed differs from its first value.
bool config_changed();
// Writes every changed config register back, ROM BAR first, command last.
// Never refused: a driver that bound meanwhile does not stop it.
void restore_config();
// Devices the run touched (config writes or windows).
std::vector<std::size_t> opened_devices();
void mark_window(std::size_t device);  // a window of it was mapped
// True for the address a session maps after its ROM decoding was refused for
// want of a ROM address (already said once).
bool rom_refused_at(DWORD address);
// Window side: true while a window written through is mapped; the close's
// register writes for still-mapped windows of devices no driver holds.
bool windows_written();
void apply_exit_restores();

void begin_card_work();   // before a write to a card
void reset_guard();       // a fresh run: no card work, nothing held (tests)
void update_card_work();  // after a config write or an unmap
// The undo routine of every exit path: the close's register writes, windows
// released, config space written back.
void restore_machine();
// Ends the run on a held signal when one is pending (after restore_machine).
void act_on_held_signal();
// A key wait is no place to hold a signal: put the card back and act on it.
void held_signal_at_key_wait();

// Test seam: called as card work begins (count 0) and at each flash checkpoint
// (count 1, 2, ...), before the checkpoint looks at the card.
enum class GuardEvent { kCardWorkBegins, kFlashCheckpoint };
extern void (*guard_hook)(GuardEvent event, unsigned count);

// Terminal and speaker around a stop signal (async-signal-safe).
bool console_suspend();
void console_resume(bool was_raw);

}  // namespace linuxhost
}  // namespace tarnex
