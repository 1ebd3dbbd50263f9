// The tarnex.cfg reader. What must hold: every table stays within its
// bounds, every text field is terminated inside its array, an ASIC's ID is
// masked, every kept ROM row fits the window with a sector no larger than
// the part, the retry count is at least one, and the same file read again
// (with or without debug lines) gives the same definitions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "front/tarnex.h"

namespace {

constexpr tarnex::DWORD kRomWindow = 0x20000;

struct Definitions {
  std::vector<tarnex::ASICINFO> asics;
  std::vector<tarnex::ROMINFO> roms;
  tarnex::WORD delay;
  tarnex::WORD repeat;
};

bool terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }

Definitions read(const std::uint8_t* data, std::size_t size, int debug) {
  tarnex::reset_run_state();
  tarnex::debugMode = debug;
  tarnex::asicinfo = static_cast<tarnex::ASICINFO*>(std::calloc(tarnex::kMaxAsic, sizeof(tarnex::ASICINFO)));
  tarnex::rominfo = static_cast<tarnex::ROMINFO*>(std::calloc(tarnex::kMaxRom, sizeof(tarnex::ROMINFO)));
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (f == nullptr) std::abort();
  const int status = tarnex::readconfig(f);
  std::fclose(f);
  const std::string out = tarnex::fuzz::console_text();
  auto fail = [&](const std::string& what) { tarnex::fuzz::violated(what, out); };
  if (status != 0) fail("readconfig returned " + std::to_string(status));
  if (tarnex::nasic > tarnex::kMaxAsic) fail("more ASIC rows than the table holds");
  if (tarnex::nrom > tarnex::kMaxRom) fail("more ROM rows than the table holds");
  if (tarnex::errorcount == 0) fail("repeat count 0");
  Definitions d{{tarnex::asicinfo, tarnex::asicinfo + tarnex::nasic},
                {tarnex::rominfo, tarnex::rominfo + tarnex::nrom},
                tarnex::delaycount,
                tarnex::errorcount};
  for (const tarnex::ASICINFO& a : d.asics) {
    if (!terminated(a.ref, sizeof a.ref) || !terminated(a.desc, sizeof a.desc)) fail("ASIC text not terminated");
    if (a.ninit > tarnex::kMaxInit || a.nend > tarnex::kMaxEnd || a.nenable > tarnex::kMaxEnable ||
        a.ndisable > tarnex::kMaxDisable)
      fail("register list past its array");
    if ((a.id & a.idmask) != a.id) fail("ASIC ID not masked");
  }
  for (const tarnex::ROMINFO& r : d.roms) {
    if (!terminated(r.desc, sizeof r.desc)) fail("ROM description not terminated");
    // a part size of 0 or past the 128 KB ROM window, or a sector larger
    // than the part, would lead programming past the window or without end
    if (r.size == 0 || r.size > kRomWindow || r.segsize > r.size)
      fail("ROM row kept with size " + std::to_string(r.size) + ", sector " + std::to_string(r.segsize));
  }
  tarnex::reset_run_state();
  return d;
}

template <typename T>
bool same_rows(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same(const Definitions& a, const Definitions& b) {
  return same_rows(a.asics, b.asics) && same_rows(a.roms, b.roms) && a.delay == b.delay && a.repeat == b.repeat;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  tarnex::fuzz::console_clear();
  const Definitions quiet = read(data, size, 0);
  tarnex::fuzz::console_clear();
  const Definitions debug = read(data, size, 1);
  if (!same(quiet, debug)) tarnex::fuzz::violated("the same file read twice gave other definitions", "");
  return 0;
}
