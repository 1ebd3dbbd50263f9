/*
 * Escapes text byte by byte through an unsigned copy, so bytes from 0x80 up pass unchanged instead
 * of counting as controls.
 */
#include "files/printable.h"

#include <cstdio>

namespace tarnex {

std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarnex
