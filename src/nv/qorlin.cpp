#include "nv/qorlin.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "platform/platform.h"

namespace tarnex {

namespace {
constexpr int kLineBuffer = 81;  // a screen line and its terminator
}  // namespace

void display_title() {}

void display_warning() {
  QORLIN_PRINTF("The attached monitor may flicker\n");
  QORLIN_PRINTF("as the PROM pins are enabled and disabled!\n");
  QORLIN_PRINTF("\n");
}

void display_usage() {
  std::printf("\nExample of use: TARNEX -p BIOS.ROM\n");
  std::printf(" -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n");
  std::printf(" -s <filename>  Read ROM and save to <filename>.\n");
  std::printf(" -v            Display VGA card model name and BIOS version.\n");
  std::printf(" -c            Display ROM check sum.\n");
}

void user_signal(TX_USERSIGNAL) {}

void beep(DWORD duration_msecs) {
  speaker_on(kNvTonePitch);
  delay_ms(duration_msecs);
  speaker_off();
}

void beep_progress(DWORD duration_msecs) { beep(duration_msecs); }

void multibeep_err(WORD numbeeps, DWORD duration_msecs, DWORD separation_msecs) {
  for (WORD i = 0; i < numbeeps; ++i) {
    beep(duration_msecs);
    delay_ms(separation_msecs);
  }
}

WORD QORLIN_PRINTF(const char* msg, ...) {
  char line[kLineBuffer];
  va_list ap;
  va_start(ap, msg);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(line, sizeof line, msg, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return 0;
  }
  std::size_t written;
  if (n < kLineBuffer) {
    written = std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
  } else {
    // a long file name in the text: write it whole rather than cut it off
    std::vector<char> whole(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(whole.data(), whole.size(), msg, again);
    written = std::fwrite(whole.data(), 1, static_cast<std::size_t>(n), stdout);
  }
  va_end(again);
  return static_cast<WORD>(written);
}

void nv_reset() {
  nIndex = 0;
  nv_base = nullptr;
  nv_base_char = nullptr;
  eeprom_reset();
}

}  // namespace tarnex
