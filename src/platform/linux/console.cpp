// The console: text-mode character writes as ANSI colour, a tracked cursor,
// keys from stdin (raw terminal while a key is awaited), the PC speaker via
// the VT tone ioctl, and the end of the run.
#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/linux/linux_host.h"

namespace tarnex {
namespace linuxhost {

namespace {

constexpr unsigned kPitHz = 1193180;  // the timer input clock the VT tone divides
constexpr const char* kSgrReset = "\x1b[0m";

// ---- terminal ----
termios g_saved_termios;
termios g_raw_termios;
volatile std::sig_atomic_t g_raw = 0;
int g_speaker_fd = -1;
bool g_speaker_tried = false;
int g_pending_key = -1;  // read by kb_hit, not yet handed out

bool stdin_is_terminal() {
  static const bool tty = isatty(STDIN_FILENO) != 0;
  return tty;
}

bool stdout_is_terminal() {
  static const bool tty = isatty(STDOUT_FILENO) != 0;
  return tty;
}

void enter_raw() {
  if (g_raw || !stdin_is_terminal()) return;
  if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
  g_raw_termios = g_saved_termios;
  // One key at a time, not echoed; Ctrl-C still interrupts.
  g_raw_termios.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  g_raw_termios.c_cc[VMIN] = 1;
  g_raw_termios.c_cc[VTIME] = 0;
  g_raw = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios) != 0) g_raw = 0;
}

// Async-signal-safe: used from the signal handlers too.
void leave_raw() {
  if (!g_raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  g_raw = 0;
}

void silence() {
  if (g_speaker_fd >= 0) ioctl(g_speaker_fd, KIOCSOUND, 0);
}

[[noreturn]] void no_more_input() {
  std::fflush(stdout);
  std::fputs("tarnex: no more input while waiting for a key\n", stderr);
  platform_exit(125);
}

// One byte from stdin, blocking; ends the run at end of input.
int read_key() {
  if (g_pending_key >= 0) {
    const int key = g_pending_key;
    g_pending_key = -1;
    return key;
  }
  for (;;) {
    // poll, unlike read, returns on every signal: a held one is acted on here.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) held_signal_at_key_wait();
      continue;
    }
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    no_more_input();  // end of file, hang-up or a read error: no key will come
  }
}

std::set<std::string> g_notes;  // every line note_once has said

// ---- cursor ----
BYTE g_row = 0;
BYTE g_column = 0;
bool g_ahead = false;  // the terminal sits one column right of the cursor after a write

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string ansi_attribute(BYTE attribute) {
  // PC colour bits are blue, green, red from bit 0; ANSI numbers red first.
  auto ansi = [](unsigned pc) { return (pc & 1) << 2 | (pc & 2) | (pc & 4) >> 2; };
  const unsigned foreground = ansi(attribute & 7) + ((attribute & 0x08) != 0 ? 90 : 30);
  const unsigned background = ansi(attribute >> 4 & 7) + 40;
  char sgr[24];
  std::snprintf(sgr, sizeof sgr, "\x1b[0%s;%u;%um", (attribute & 0x80) != 0 ? ";5" : "", foreground,
                background);
  return sgr;
}

std::string cursor_move(int from_row, int from_column, int to_row, int to_column) {
  // One CSI sequence per axis: count, then A/B (up/down) or D/C (left/right).
  auto step = [](int delta, char back, char forth) {
    char csi[16] = "";
    if (delta != 0)
      std::snprintf(csi, sizeof csi, "\x1b[%d%c", delta < 0 ? -delta : delta, delta < 0 ? back : forth);
    return std::string(csi);
  };
  return step(to_row - from_row, 'A', 'B') + step(to_column - from_column, 'D', 'C');
}

bool console_suspend() {
  const bool was_raw = g_raw != 0;
  silence();
  leave_raw();
  return was_raw;
}

void console_resume(bool was_raw) {
  if (was_raw && tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_termios) == 0) g_raw = 1;
}

void forget_notes() { g_notes.clear(); }

void restore_console() {
  silence();
  leave_raw();
}

void check_rights(int error, const std::string& what) {
  if ((error == EACCES || error == EPERM) && geteuid() != 0) need_root(what);
}

void report_failure(const std::string& what, int error) {
  note_once("cannot " + what + ": " + std::strerror(error) +
            (error == EPERM ? " (kernel lockdown, or a driver holding the device?)" : ""));
}

void note_once(const std::string& text) {
  if (!g_notes.insert(text).second) return;
  std::fflush(stdout);
  std::fprintf(stderr, "tarnex: %s\n", text.c_str());
}

void need_root(const std::string& what) {
  std::fflush(stdout);
  std::printf("tarnex: cannot %s: tarnex must run as root\n", what.c_str());
  platform_exit(1);
}

}  // namespace linuxhost

using namespace linuxhost;

void video_write_char(char c, BYTE attribute) {
  std::fflush(stdout);  // behind whatever printf has buffered
  if (stdout_is_terminal()) {
    std::string text = g_ahead ? "\b" : "";  // a write does not move the cursor
    text += ansi_attribute(attribute);
    text += c;
    text += kSgrReset;
    write_out(text);
  } else {
    write_out(std::string(1, c));
  }
  g_ahead = true;
}

void video_get_cursor(BYTE* row, BYTE* column) {
  *row = g_row;
  *column = g_column;
}

void video_set_cursor(BYTE row, BYTE column) {
  if (stdout_is_terminal()) {
    const std::string move = cursor_move(g_row, g_column + (g_ahead ? 1 : 0), row, column);
    if (!move.empty()) {
      std::fflush(stdout);
      write_out(move);
    }
  }
  g_row = row;
  g_column = column;
  g_ahead = false;
}

int kb_getch() {
  std::fflush(stdout);  // the prompt before the key
  enter_raw();
  const int key = read_key();
  leave_raw();
  return key;
}

int kb_getche() {
  const int key = kb_getch();
  std::putchar(key);
  std::fflush(stdout);
  return key;
}

int kb_hit() {
  if (g_pending_key >= 0) return 1;
  std::fflush(stdout);
  enter_raw();  // a key typed on a terminal must not wait for Enter
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return 0;
  // Readable or hung up: take the byte now so end of input shows at once.
  g_pending_key = read_key();
  return 1;
}

void speaker_on(unsigned frequency_hz) {
  if (!g_speaker_tried) {
    g_speaker_tried = true;
    for (const char* path : {"/dev/tty0", "/dev/console"}) {
      const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      if (ioctl(fd, KIOCSOUND, 0) == 0) {
        g_speaker_fd = fd;
        break;
      }
      close(fd);  // not a virtual console: no tone generator behind it
    }
  }
  if (g_speaker_fd < 0) return;
  if (frequency_hz == 0) {
    silence();
    return;
  }
  const unsigned divisor = kPitHz / frequency_hz;
  ioctl(g_speaker_fd, KIOCSOUND, divisor == 0 ? 1 : divisor > 0xFFFF ? 0xFFFF : divisor);
}

void speaker_off() { silence(); }

void platform_exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  restore_machine();
  restore_console();
  close_device_files();
  act_on_held_signal();
  std::exit(status);
}

}  // namespace tarnex
