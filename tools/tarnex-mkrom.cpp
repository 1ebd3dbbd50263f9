// tarnex-mkrom: writes a small PCI expansion ROM image for rehearsals on the
// simulated PC (55h AAh, length, PCI data structure, sign-on text, byte sum 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/sample_rom.h"

namespace {

void usage() {
  std::fprintf(stderr, "usage: tarnex-mkrom [--vendor ID] [--device ID] [--length BYTES] FILE\n"
                       "  numbers in decimal or 0x hex; length a multiple of 512, 512..131072 (default 32768)\n");
}

bool number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long vendor = 0x1002, device = 0x5159, length = 0x8000;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    unsigned long* target = a == "--vendor" ? &vendor : a == "--device" ? &device : a == "--length" ? &length : nullptr;
    const unsigned long max = a == "--length" ? 0x20000 : 0xFFFF;
    if (target != nullptr) {
      if (i + 1 >= argc || !number(argv[++i], max, target)) {
        std::fprintf(stderr, "tarnex-mkrom: %s needs a number up to %#lx\n", a.c_str(), max);
        return 2;
      }
    } else if (a[0] == '-' || file != nullptr) {
      usage();
      return 2;
    } else {
      file = argv[i];
    }
  }
  if (file == nullptr || length < 512 || length % 512 != 0) {
    usage();
    return 2;
  }
  const auto rom = tarnex::sim::sample_rom(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(device),
                                           static_cast<std::uint32_t>(length));
  std::FILE* f = std::fopen(file, "wb");
  if (f == nullptr || std::fwrite(rom.data(), 1, rom.size(), f) != rom.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "tarnex-mkrom: cannot write %s\n", file);
    return 1;
  }
  return 0;
}
