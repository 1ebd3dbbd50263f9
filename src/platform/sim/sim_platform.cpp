// Every platform service answered by the simulated PC.
#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

#include "platform/platform.h"

namespace tarnex {

struct PhysWindow {
  DWORD base;
  DWORD length;
  bool live;  // false once released: a later access through it is a fault
  DWORD linear;  // where the DPMI host put it: the same in every run
};

namespace {

sim::Machine* g_machine = nullptr;
constexpr DWORD kFirstLinear = 0x00400000;
constexpr DWORD kPage = 0x1000;
std::vector<std::unique_ptr<PhysWindow>> g_windows;  // every mapping of the run, live or released
volatile std::sig_atomic_t g_stop_signal = 0;        // a signal that ends the run, 0: none

// The run ends at the program's next call on the machine once a signal came:
// the machine stops where it is, as a real one would be switched off.
void stop_if_signalled() {
  if (g_stop_signal != 0) throw sim::ProgramExit{128 + g_stop_signal};
}

sim::Machine& m() {
  stop_if_signalled();
  if (g_machine == nullptr) {
    std::fprintf(stderr, "tarnex-sim: a platform call without a machine\n");
    throw sim::ProgramExit{126};
  }
  return *g_machine;
}

bool in_window(Window w, DWORD offset, DWORD width) {
  stop_if_signalled();
  if (w == nullptr || !w->live) {
    m().program_fault("memory access through a window that is not mapped");
    return false;
  }
  if (offset > w->length || w->length - offset < width) {
    m().program_fault("memory access at offset " + std::to_string(offset) + " outside a window of " +
                      std::to_string(w->length) + " bytes");
    return false;
  }
  return true;
}

}  // namespace

BYTE pcibios_find_device(WORD device_id, WORD vendor_id, WORD index, BYTE* bus_number, BYTE* device_function) {
  return m().bios_find_device(device_id, vendor_id, index, bus_number, device_function);
}

BYTE pcibios_read_byte(BYTE bus_number, BYTE devfn, WORD index, BYTE* value) {
  DWORD v = 0;
  // The BIOS result is always 32 bits wide, so narrow reads go through a local and are cut to
  // size. The value is stored whatever the status; v starts at 0, so it is defined even if the
  // read sets nothing.
  const BYTE status = m().bios_config_read(bus_number, devfn, index, 1, &v);
  *value = static_cast<BYTE>(v);
  return status;
}

BYTE pcibios_read_word(BYTE bus_number, BYTE devfn, WORD index, WORD* value) {
  DWORD v = 0;
  const BYTE status = m().bios_config_read(bus_number, devfn, index, 2, &v);
  *value = static_cast<WORD>(v);
  return status;
}

BYTE pcibios_read_dword(BYTE bus_number, BYTE devfn, WORD index, DWORD* value) {
  return m().bios_config_read(bus_number, devfn, index, 4, value);
}

BYTE pcibios_write_byte(BYTE bus_number, BYTE devfn, WORD index, BYTE value) {
  return m().bios_config_write(bus_number, devfn, index, 1, value);
}

BYTE pcibios_write_word(BYTE bus_number, BYTE devfn, WORD index, WORD value) {
  return m().bios_config_write(bus_number, devfn, index, 2, value);
}

BYTE pcibios_write_dword(BYTE bus_number, BYTE devfn, WORD index, DWORD value) {
  return m().bios_config_write(bus_number, devfn, index, 4, value);
}

void video_write_char(char c, BYTE attribute) { m().video_write(c, attribute); }

void video_get_cursor(BYTE* row, BYTE* column) {
  unsigned r, c;
  m().cursor(&r, &c);
  *row = static_cast<BYTE>(r);
  *column = static_cast<BYTE>(c);
}

void video_set_cursor(BYTE row, BYTE column) { m().set_cursor(row, column); }

Window map_physical(DWORD physical_address, DWORD length) {
  m();
  if (length == 0) return nullptr;
  // linear addresses handed out upwards, page by page, from a fixed start
  DWORD linear = kFirstLinear;
  if (!g_windows.empty()) {
    const PhysWindow& last = *g_windows.back();
    linear = last.linear + (last.length + kPage - 1) / kPage * kPage;
  }
  g_windows.push_back(std::make_unique<PhysWindow>(PhysWindow{physical_address, length, true, linear}));
  return g_windows.back().get();
}

std::uintptr_t window_address(Window window) { return window == nullptr ? 0 : window->linear; }

DWORD window_reach(Window window) {
  if (window == nullptr || !window->live) return 0;
  // the BAR that answers the first byte, as an access there would find it now
  for (const auto& d : m().devices()) {
    std::uint32_t offset = 0;
    const int bar = d->decode_memory(window->base, &offset);
    if (bar >= 0) return std::min<DWORD>(window->length, d->bars()[static_cast<std::size_t>(bar)].size - offset);
  }
  return 0;
}

// A null handle or a second release returns false. The record is only marked, not erased, so later
// accesses through it can be recognised.
bool unmap_physical(Window window) {
  if (window == nullptr || !window->live) return false;
  window->live = false;
  return true;
}

// Memory is reached through the mmio functions, so there is no mode to switch and the pair keeps
// no state.
int nearptr_enable() { return 1; }
void nearptr_disable() {}

// A refused read yields all ones in its own width; otherwise the window base plus the offset is
// the physical address. Refused writes are dropped.
BYTE mmio_read8(Window w, DWORD offset) {
  if (!in_window(w, offset, 1)) return 0xFF;
  return static_cast<BYTE>(g_machine->mem_read(w->base + offset, 1));
}

WORD mmio_read16(Window w, DWORD offset) {
  if (!in_window(w, offset, 2)) return 0xFFFF;
  return static_cast<WORD>(g_machine->mem_read(w->base + offset, 2));
}

DWORD mmio_read32(Window w, DWORD offset) {
  if (!in_window(w, offset, 4)) return 0xFFFFFFFFu;
  return g_machine->mem_read(w->base + offset, 4);
}

void mmio_write8(Window w, DWORD offset, BYTE value) {
  if (in_window(w, offset, 1)) g_machine->mem_write(w->base + offset, 1, value);
}

void mmio_write16(Window w, DWORD offset, WORD value) {
  if (in_window(w, offset, 2)) g_machine->mem_write(w->base + offset, 2, value);
}

void mmio_write32(Window w, DWORD offset, DWORD value) {
  if (in_window(w, offset, 4)) g_machine->mem_write(w->base + offset, 4, value);
}

BYTE port_in8(WORD port) { return static_cast<BYTE>(m().port_read(port, 1)); }
WORD port_in16(WORD port) { return static_cast<WORD>(m().port_read(port, 2)); }
DWORD port_in32(WORD port) { return m().port_read(port, 4); }
void port_out8(WORD port, BYTE value) { m().port_write(port, 1, value); }
void port_out16(WORD port, WORD value) { m().port_write(port, 2, value); }
void port_out32(WORD port, DWORD value) { m().port_write(port, 4, value); }

void delay_ms(unsigned milliseconds) { m().sleep_ms(milliseconds); }
DWORD clock91() { return m().clock91(); }
void speaker_on(unsigned frequency_hz) { m().speaker_on(frequency_hz); }
void speaker_off() { m().speaker_off(); }

int kb_getch() {
  // Pushes out buffered text, such as a prompt without a newline, before the key is read.
  std::fflush(stdout);
  return m().key_read(false);
}

int kb_getche() {
  std::fflush(stdout);
  return m().key_read(true);
}

int kb_hit() { return m().key_waiting() ? 1 : 0; }

void platform_exit(int status) {
  std::fflush(stdout);
  // Thrown rather than calling exit, so the stack unwinds to run_program and the simulator can
  // still write its report and flash dump.
  throw sim::ProgramExit{status};
}

namespace simhost {

void bind(sim::Machine* machine) { g_machine = machine; }
sim::Machine* bound() { return g_machine; }

void request_stop(int signal) { g_stop_signal = signal; }
int stop_requested() { return g_stop_signal; }

namespace {

// The program's standard output, shown to the machine on its way to the
// stream it was (unbuffered: each write goes on at once, in its place).
struct ConsoleTee {
  sim::Machine* machine;
  std::FILE* out;
};

ssize_t console_write(void* cookie, const char* data, std::size_t n) {
  const auto* tee = static_cast<const ConsoleTee*>(cookie);
  tee->machine->console_output(data, n);
  const std::size_t written = std::fwrite(data, 1, n, tee->out);
  std::fflush(tee->out);
  return written > 0 || n == 0 ? static_cast<ssize_t>(written) : -1;
}

}  // namespace

int run_program(Entry entry, sim::Machine& machine, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back("tarnex");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  sim::Machine* previous = g_machine;
  bind(&machine);
  // glibc lets stdout be set. The console passes through unbuffered and each
  // write reaches the file at once: a flush the program makes must reach it,
  // and the cookie cannot tell a flush from a write.
  std::fflush(stdout);
  std::FILE* const original = stdout;
  ConsoleTee tee{&machine, original};
  std::FILE* const console = fopencookie(&tee, "w", cookie_io_functions_t{nullptr, console_write, nullptr, nullptr});
  if (console != nullptr) {
    std::setvbuf(console, nullptr, _IONBF, 0);
    stdout = console;
  }
  int status;
  try {
    status = entry(static_cast<int>(storage.size()), argv.data());
  } catch (const sim::ProgramExit& e) {
    status = e.status;
  }
  std::fflush(stdout);
  if (console != nullptr) {
    stdout = original;
    std::fclose(console);
  }
  machine.speaker_off();
  g_windows.clear();
  bind(previous);
  return status;
}

}  // namespace simhost
}  // namespace tarnex
