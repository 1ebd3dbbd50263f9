// The ASIC and flash-chip definition file, tarnex.cfg.
#include "settings/tarnex_config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "files/printable.h"
#include "image/debug.h"

namespace tarnex {

const char* config_system_path = kConfigSystemName;

std::FILE* open_definition_file(DefinitionOpen* result, std::string* why) {
  *result = DefinitionOpen::kUnreadable;
  std::string path = kConfigName;
  // O_NONBLOCK: a pipe without a writer must not hold the run before it is refused
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    path = config_system_path;
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      *result = DefinitionOpen::kMissing;
      *why = std::string("Error opening ") + kConfigName + " or " + printable(path);
      return nullptr;
    }
  }
  const std::string shown = printable(path);
  if (fd < 0) {
    *why = "Error opening " + shown;
    return nullptr;
  }
  struct stat st {};
  std::string refusal;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refusal = "it is no regular file";
  else if (geteuid() == 0 && st.st_uid != 0) refusal = "it belongs to user " + std::to_string(st.st_uid) + ", not root";
  else if (geteuid() == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refusal = "users other than root may write it";
  std::FILE* fp = refusal.empty() ? fdopen(fd, "r") : nullptr;
  if (fp == nullptr) {
    close(fd);
    *why = refusal.empty() ? "Error opening " + shown : "Not reading " + shown + ": " + refusal;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *result = DefinitionOpen::kOpened;
  return fp;
}

ASICINFO* asicinfo = nullptr;
WORD nasic = 0;
ROMINFO* rominfo = nullptr;
WORD nrom = 0;
WORD delaycount = 1;
WORD errorcount = 1;
char linebuf[kLineBufSize];

namespace {

// One character of the file read as text: CR in front of LF is dropped.
int text_getc(std::FILE* fp) {
  int c = std::fgetc(fp);
  if (c == '\r') {
    const int next = std::fgetc(fp);
    if (next == '\n') return '\n';
    if (next != EOF) std::ungetc(next, fp);
  }
  return c;
}

bool is_scan_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips white space as formatted input does; returns the first other character.
int skip_space(std::FILE* fp) {
  int c;
  do {
    c = text_getc(fp);
  } while (c != EOF && is_scan_space(c));
  return c;
}

int digit_value(int c, int base) {
  int v;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else return -1;
  return v < base ? v : -1;
}

// Formatted input of one integer field (%x or %d): optional sign, for hex an
// optional 0x prefix, then digits. Out-of-range values saturate as strtoul and
// strtol do before the value is cut to 32 bits. The first character that does
// not belong is put back.
bool scan_number(std::FILE* fp, int base, DWORD* out) {
  int c = skip_space(fp);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = text_getc(fp);
  }
  bool any = false;
  if (base == 16 && c == '0') {
    any = true;
    c = text_getc(fp);
    if (c == 'x' || c == 'X') c = text_getc(fp);
  }
  unsigned long long value = 0;
  bool saturated = false;
  for (int d; c != EOF && (d = digit_value(c, base)) >= 0; c = text_getc(fp)) {
    any = true;
    if (value > (~0ull - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) saturated = true;
    else value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (c != EOF) std::ungetc(c, fp);
  if (!any) return false;
  if (base == 10) {
    // %d: a signed long, saturating, then cut to int
    long long s;
    if (saturated || value > 0x7FFFFFFFFFFFFFFFull) s = negative ? (-0x7FFFFFFFFFFFFFFFll - 1) : 0x7FFFFFFFFFFFFFFFll;
    else s = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
    *out = static_cast<DWORD>(static_cast<unsigned long long>(s));
  } else {
    if (saturated) value = ~0ull;  // out of range: all ones, whatever the sign
    else if (negative) value = 0ull - value;
    *out = static_cast<DWORD>(value);
  }
  return true;
}

// Formatted input of a %s field: the whole run of non-white characters is
// consumed, at most kLineBufSize - 1 of them are kept.
bool scan_word(std::FILE* fp, char* out) {
  int c = skip_space(fp);
  if (c == EOF) return false;
  std::size_t n = 0;
  for (; c != EOF && !is_scan_space(c); c = text_getc(fp)) {
    if (n < kLineBufSize - 1) out[n++] = static_cast<char>(c);
  }
  if (c != EOF) std::ungetc(c, fp);
  out[n] = '\0';
  return true;
}

bool scan_hex(std::FILE* fp, DWORD* out) { return scan_number(fp, 16, out); }
bool scan_dec(std::FILE* fp, DWORD* out) { return scan_number(fp, 10, out); }

// Copies at most n - 1 characters and terminates.
void copy_text(char* dst, const char* src, std::size_t n) {
  std::size_t len = std::strlen(src);
  if (len > n - 1) len = n - 1;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

void copy_desc(char* dst, const char* src) { copy_text(dst, src, 16); }

ASICINFO* latest_asic() { return nasic == 0 ? nullptr : &asicinfo[nasic - 1]; }

void read_asic(std::FILE* fp, const char* keyword, bool serial) {
  DWORD id, idmask, flreg, flmask, flval;
  char desc[kLineBufSize];
  if (!scan_hex(fp, &id) || !scan_hex(fp, &idmask) || !scan_word(fp, desc) || !scan_hex(fp, &flreg) ||
      !scan_hex(fp, &flmask) || !scan_hex(fp, &flval))
    return;
  if (nasic >= kMaxAsic) return;
  ASICINFO& a = asicinfo[nasic];
  std::memset(&a, 0, sizeof a);
  copy_text(a.ref, keyword, sizeof a.ref);
  a.idmask = static_cast<WORD>(idmask);
  a.id = static_cast<WORD>(id & idmask);
  copy_desc(a.desc, desc);
  a.flreg = static_cast<WORD>(flreg);
  a.flmask = flmask;
  a.flval = flval;
  dprintf(serial ? "%d: asic_sf %x %x %s %x %x %x\n" : "%d: asic %x %x %s %x %x %x\n", nasic, a.id,
          a.idmask, a.desc, a.flreg, a.flmask, a.flval);
  ++nasic;
}

void read_rom(std::FILE* fp) {
  DWORD id, size, segsize;
  char desc[kLineBufSize];
  if (!scan_hex(fp, &id) || !scan_word(fp, desc) || !scan_hex(fp, &size) || !scan_dec(fp, &segsize)) return;
  // A size the window cannot hold would lead programming past it.
  if (size == 0 || size > kWindowSize) {
    dprintf("rom %x %s dropped: size %x is not 1 to %x bytes\n", id, desc, size, kWindowSize);
    return;
  }
  if (segsize > size) {
    dprintf("rom %x %s dropped: sector size %d is larger than the part\n", id, desc, static_cast<int>(segsize));
    return;
  }
  if (nrom >= kMaxRom) return;
  ROMINFO& r = rominfo[nrom];
  std::memset(&r, 0, sizeof r);
  r.id = static_cast<WORD>(id);
  copy_desc(r.desc, desc);
  r.size = size;
  r.segsize = segsize;
  dprintf("rom %x %s %x %d\n", r.id, r.desc, r.size, static_cast<int>(r.segsize));
  ++nrom;
}

void read_init(std::FILE* fp) {
  DWORD reg, andv, orv, and2, or2;
  if (!scan_hex(fp, &reg) || !scan_hex(fp, &andv) || !scan_hex(fp, &orv) || !scan_hex(fp, &and2) ||
      !scan_hex(fp, &or2))
    return;
  ASICINFO* a = latest_asic();
  if (a == nullptr || a->ninit >= kMaxInit) return;
  const int i = a->ninit++;
  a->initreg[i] = static_cast<WORD>(reg);
  a->initand[i] = andv;
  a->initor[i] = orv;
  a->initand2[i] = and2;
  a->initor2[i] = or2;
  dprintf("init_reg %x %x %x %x %x\n", a->initreg[i], a->initand[i], a->initor[i], a->initand2[i],
          a->initor2[i]);
}

// end_reg, wr_en and wr_dis: register, AND mask, OR value.
void read_triple(std::FILE* fp, const char* name, WORD ASICINFO::*count, int limit, WORD* (*regs)(ASICINFO&),
                 DWORD* (*ands)(ASICINFO&), DWORD* (*ors)(ASICINFO&)) {
  DWORD reg, andv, orv;
  if (!scan_hex(fp, &reg) || !scan_hex(fp, &andv) || !scan_hex(fp, &orv)) return;
  ASICINFO* a = latest_asic();
  if (a == nullptr || a->*count >= limit) return;
  const int i = (a->*count)++;
  regs(*a)[i] = static_cast<WORD>(reg);
  ands(*a)[i] = andv;
  ors(*a)[i] = orv;
  dprintf("%s %x %x %x\n", name, regs(*a)[i], ands(*a)[i], ors(*a)[i]);
}

void read_setting(std::FILE* fp, WORD* setting) {
  DWORD n;
  if (scan_dec(fp, &n)) *setting = static_cast<WORD>(n);
}

}  // namespace

int nextword(std::FILE* fp) {
  int c;
  for (;;) {
    c = text_getc(fp);
    if (c == EOF) return -1;
    if (c == ' ' || c == '\n') continue;
    if (c == ';') {
      nextline(fp);
      continue;
    }
    break;
  }
  int n = 0;
  for (; c != EOF && c != ' ' && c != '\n'; c = text_getc(fp)) {
    if (c == ';') {
      nextline(fp);
      break;
    }
    if (n < kLineBufSize - 1) linebuf[n++] = static_cast<char>(c);
  }
  linebuf[n] = '\0';
  return n;
}

void nextline(std::FILE* fp) {
  int c;
  do {
    c = text_getc(fp);
  } while (c != EOF && c != '\n');
}

int readconfig(std::FILE* fp) {
  delaycount = 1;
  errorcount = 1;
  while (nextword(fp) != -1) {
    if (strcasecmp(linebuf, "asic") == 0) {
      read_asic(fp, linebuf, false);
    } else if (strcasecmp(linebuf, "asic_sf") == 0) {
      read_asic(fp, linebuf, true);
    } else if (strcasecmp(linebuf, "rom") == 0) {
      read_rom(fp);
    } else if (strcasecmp(linebuf, "init_reg") == 0) {
      read_init(fp);
    } else if (strcasecmp(linebuf, "end_reg") == 0) {
      read_triple(fp, "end_reg", &ASICINFO::nend, kMaxEnd, [](ASICINFO& a) { return a.endreg; },
                  [](ASICINFO& a) { return a.endand; }, [](ASICINFO& a) { return a.endor; });
    } else if (strcasecmp(linebuf, "wr_en") == 0) {
      read_triple(fp, "wr_en", &ASICINFO::nenable, kMaxEnable, [](ASICINFO& a) { return a.enreg; },
                  [](ASICINFO& a) { return a.enand; }, [](ASICINFO& a) { return a.enor; });
    } else if (strcasecmp(linebuf, "wr_dis") == 0) {
      read_triple(fp, "wr_dis", &ASICINFO::ndisable, kMaxDisable, [](ASICINFO& a) { return a.disreg; },
                  [](ASICINFO& a) { return a.disand; }, [](ASICINFO& a) { return a.disor; });
    } else if (strcasecmp(linebuf, "repeat") == 0) {
      read_setting(fp, &errorcount);
    } else if (strcasecmp(linebuf, "delay") == 0) {
      read_setting(fp, &delaycount);
    }
    nextline(fp);
  }
  if (errorcount == 0) errorcount = 1;
  return 0;
}

}  // namespace tarnex
