// Putting the card back: one undo routine for every way a run ends, and the
// terminating signals held while the card is changed, so that an interrupt
// never leaves a card half set up or a flash half erased.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace tarnex {
namespace linuxhost {

void (*guard_hook)(GuardEvent event, unsigned count) = nullptr;

namespace {

constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

volatile std::sig_atomic_t g_card_work = 0;   // the card differs from how the run found it
volatile std::sig_atomic_t g_held = 0;        // the signal waiting for the card, 0: none
volatile std::sig_atomic_t g_flash_write = 0; // a flash checkpoint passed in this card work
bool g_restoring = false;
unsigned g_checkpoints = 0;

const char* what_arrived(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "termination request";
    case SIGHUP: return "hang-up";
    case SIGQUIT: return "quit request";
    default: return "stop request";
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "SIGTSTP";
  }
}

// Async-signal-safe: plain writes to stderr (a hung-up terminal may refuse them).
void say(const char* a, const char* b, const char* c) {
  for (const char* text : {a, b, c}) {
    if (write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
  }
}

void on_terminating_signal(int sig);

void install(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = on_terminating_signal;
  sa.sa_flags = SA_RESTART;  // key waits poll, which a signal always interrupts
  sigemptyset(&sa.sa_mask);
  for (int other : kTerminating) sigaddset(&sa.sa_mask, other);
  sigaction(sig, &sa, nullptr);
}

// Stops the process as the default action would, terminal put back, and picks
// up where it was after SIGCONT. Async-signal-safe.
void stop_now() {
  const bool was_raw = console_suspend();
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stopped here until SIGCONT
  install(SIGTSTP);
  console_resume(was_raw);
}

void on_terminating_signal(int sig) {
  const int saved_errno = errno;
  if (g_card_work) {
    if (g_held == 0) {
      g_held = sig;
      say("tarnex: ", what_arrived(sig),
          g_flash_write ? " received; finishing the ROM write before stopping\n"
                        : " received; putting the card back before stopping\n");
    }
  } else if (sig == SIGTSTP) {
    stop_now();
  } else {
    // Nothing of the card is changed: the default action, terminal put back.
    console_suspend();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns
  }
  errno = saved_errno;
}

}  // namespace

void startup() {
  const std::string refusal = take_machine_lock();
  if (!refusal.empty()) {
    std::printf("%s\n", refusal.c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  std::atexit(restore_console);
  signal(SIGPIPE, SIG_IGN);  // a closed pipe must not end a run in the middle of card work
  for (int sig : kTerminating) install(sig);
}

void reset_guard() {
  g_card_work = 0;
  g_held = 0;
  g_flash_write = 0;
  g_checkpoints = 0;
  guard_hook = nullptr;
}

void begin_card_work() {
  if (g_card_work) return;
  g_flash_write = 0;
  g_card_work = 1;
  if (guard_hook != nullptr) guard_hook(GuardEvent::kCardWorkBegins, 0);
}

void update_card_work() {
  if (!g_card_work || g_restoring) return;
  if (windows_written() || config_changed()) return;
  g_card_work = 0;
  act_on_held_signal();
}

void restore_machine() {
  g_restoring = true;
  apply_exit_restores();
  release_windows();
  restore_config();
  g_restoring = false;
  if (!config_changed()) g_card_work = 0;
}

void act_on_held_signal() {
  const int sig = g_held;
  if (sig == 0 || g_card_work) return;
  g_held = 0;
  std::fflush(stdout);
  std::fprintf(stderr, "tarnex: card put back; %s on %s\n", sig == SIGTSTP ? "pausing" : "stopping",
               signal_name(sig));
  std::fflush(stderr);
  if (sig == SIGTSTP) {
    stop_now();
    return;
  }
  restore_console();
  signal(sig, SIG_DFL);
  raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action ends the run
}

void held_signal_at_key_wait() {
  if (g_held == 0) return;
  if (g_held == SIGTSTP) {
    // A pause changes nothing on the card, and the run goes on after it.
    g_held = 0;
    stop_now();
    return;
  }
  restore_machine();
  act_on_held_signal();
}

}  // namespace linuxhost

bool bar_relocation_allowed() { return false; }  // the kernel assigned every address

std::string pci_driver_holding(BYTE bus_number, BYTE devfn) {
  const std::optional<std::size_t> device = linuxhost::device_index(bus_number, devfn);
  return device ? linuxhost::bound_driver(*device) : "";
}

void flash_checkpoint() {
  using namespace linuxhost;
  g_flash_write = 1;
  ++g_checkpoints;
  if (guard_hook != nullptr) guard_hook(GuardEvent::kFlashCheckpoint, g_checkpoints);
  // /dev/mem mappings are not revoked when a driver binds: look before each step.
  for (std::size_t device : opened_devices()) {
    const std::string driver = bound_driver(device);
    if (driver.empty()) continue;
    std::fflush(stdout);
    std::printf("%s\n", driver_appeared(device_name(device), device_path(device), driver).c_str());
    platform_exit(1);
  }
}

}  // namespace tarnex
