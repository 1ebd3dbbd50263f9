// Card matching and the identity report for NVIDIA boards. The installed ROM
// is copied out of the PROM window and the shared image rules read the copy,
// so every search stays inside the bytes copied.
#include "nv/image_nv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "nv/eeprom.h"
#include "settings/options.h"

namespace tarnex {

BYTE noMSG_flag = 0;
BYTE card_check_passed = 0;

namespace {

constexpr DWORD kSubsystemOffset = 0x56;  // NVIDIA images: the board's subsystem ID
// The sign-on texts reach at most 64 KB plus a few hundred bytes into the ROM.
constexpr DWORD kReportSpan = 0x10400;
constexpr const char* kVersionText = "Version";
constexpr DWORD kVersionSearchEnd = 0x7F00;
constexpr DWORD kGenerationAfter = 8;     // "Version" and one separator
constexpr DWORD kPcirSignOn = 0x18;       // the newer sign-on: after the PCI data structure's start
constexpr DWORD kPcirSignOnLength = 30;
constexpr DWORD kSignOnPointer = 0x90;    // word
constexpr DWORD kSignOnPointerMax = 0x200;
constexpr DWORD kSignOnPointerHigh = 0x89;  // high byte first when the word is beyond 200h
constexpr DWORD kSignOnLength = 128;
constexpr DWORD kSecondLineFrom = 0x51;
constexpr DWORD kSecondLineTo = 0x150;
constexpr DWORD kSecondLineLength = 255;

std::vector<BYTE> read_window(DWORD n) {
  std::vector<BYTE> v(n);
  for (DWORD i = 0; i < n; ++i) v[i] = prom_byte(i);
  return v;
}

BYTE card_number(const BYTE* data, DWORD n) {
  const long r = find_maker_record(data, n, kInfoRecordEnd);
  return r == kNotFound ? kCardNumberUnknown : data[r + kMakerCardNumber];
}

WORD subsystem(const BYTE* data, DWORD n) {
  WORD id = 0;
  word_at(data, n, kSubsystemOffset, &id);
  return id;
}

// Up to max bytes from offset (fewer at a zero byte or the data's end) into a
// text of max + 1 characters.
std::vector<char> text_from(const std::vector<BYTE>& rom, DWORD offset, DWORD max, bool stop_at_zero) {
  std::vector<char> t(max + 1, '\0');
  for (DWORD i = 0; i < max && offset + i < rom.size(); ++i) {
    if (stop_at_zero && rom[offset + i] == 0) break;
    t[i] = static_cast<char>(rom[offset + i]);
  }
  return t;
}

// Writes c at position at of the text when it lies inside its max characters.
void put(std::vector<char>& t, std::size_t at, char c) {
  if (at + 1 < t.size()) t[at] = c;
}

std::size_t first_blank(const std::vector<char>& t) {
  const char* p = std::strchr(t.data(), ' ');
  return p == nullptr ? std::string::npos : static_cast<std::size_t>(p - t.data());
}

}  // namespace

TX_NVBOOL check_cardno(WORD nvchip_type, const BYTE* buf) {
  const WORD file_subsystem = subsystem(buf, kFileBufferSize);
  const BYTE file_card = card_number(buf, kFileBufferSize);
  card_check_passed = 0;
  if (enable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  const std::vector<BYTE> rom = read_window(kInfoBytes);
  if (disable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  const WORD rom_subsystem = subsystem(rom.data(), kInfoBytes);
  const BYTE rom_card = card_number(rom.data(), kInfoBytes);

  const bool mismatch = uncheck != 1 && (file_subsystem != rom_subsystem ||
                                         (file_card != rom_card && rom_card != kCardNumberUnknown));
  card_check_passed = mismatch ? 0 : 1;
  if (!mismatch) return NVBOOL_True;
  if (noMSG_flag != 1) std::printf("%s", kMsgNotForCard);
  return NVBOOL_False;
}

TX_NVBOOL check_diff(WORD nvchip_type, const BYTE* buf) {
  // an image cannot reach past the image buffer; a zero length is no image
  const DWORD length = std::min(image_length(buf, kFileBufferSize), kFileBufferSize);
  if (enable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  bool differs = length == 0;
  for (DWORD i = 0; i < length && !differs; ++i) differs = prom_byte(i) != buf[i];
  if (disable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  return differs ? NVBOOL_True : NVBOOL_False;
}

TX_NVBOOL GetKVChecksum(WORD nvchip_type) {
  if (enable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  const DWORD length = static_cast<DWORD>(prom_byte(kRomLengthByte)) * kRomLengthUnit;
  const std::vector<BYTE> rom = read_window(length);
  print_rom_checksum(rom.data(), length);
  return disable_prom(nvchip_type);
}

TX_NVBOOL GetKVInfo(WORD nvchip_type) {
  if (enable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  const std::vector<BYTE> rom = read_window(kReportSpan);
  const BYTE* d = rom.data();
  const DWORD n = kReportSpan;

  const long rec = find_maker_record(d, n, kInfoRecordEnd);
  const bool have_record = rec != kNotFound;
  MakerRecordInfo m{};
  if (have_record) {
    m = read_maker_record(d, rec);
    print_maker_record(m);
  } else {
    std::printf("\nVGA card Model name: UNKNOWN\n");
    std::printf("\nBIOS version: UNKNOWN\n");
  }
  const char digit = static_cast<char>('0' + m.version_number);

  // No "Version" text counts as the newer generation.
  const long ver = find_text(d, n, kMakerSearchStart, kVersionSearchEnd, kVersionText);
  const char generation = ver == kNotFound ? ' ' : static_cast<char>(d[ver + kGenerationAfter]);
  if (generation > '3' || generation == ' ') {
    const long pcir = find_pcir(d, n);
    std::vector<char> text = pcir == kNotFound ? std::vector<char>(1, '\0')
                                               : text_from(rom, static_cast<DWORD>(pcir) + kPcirSignOn,
                                                           kPcirSignOnLength, false);
    const std::size_t b = first_blank(text);
    if (have_record && b != std::string::npos) {
      put(text, b + 1, m.version_letter);
      put(text, b + 2, digit);
      put(text, b + 3, ' ');
    }
    std::printf("\nSign On Message: %s", text.data());
  } else {
    WORD start = 0;
    word_at(d, n, kSignOnPointer, &start);
    if (start > kSignOnPointerMax)
      start = static_cast<WORD>(d[kSignOnPointerHigh] << 8 | d[kSignOnPointerHigh + 1]);
    const DWORD base = start;
    DWORD from = start;
    if (d[from] == ' ') from += 3;
    std::vector<char> text = text_from(rom, from, kSignOnLength, true);
    const std::size_t b = first_blank(text);
    if (have_record && b != std::string::npos) {
      if (m.version_letter == 'F' && m.version_number == 1 && text[b + 1] != 'F') put(text, b + 3, ' ');
      put(text, b + 1, m.version_letter);
      put(text, b + 2, digit);
    }
    std::printf("\nSign On Message: %s", text.data());
    const DWORD to = std::min(base + kSecondLineTo + 1, n);
    DWORD z = base + kSecondLineFrom;
    while (z < to && d[z] != 0) ++z;
    if (z < to) text = text_from(rom, z + 1, kSecondLineLength, true);
    std::printf("\n                 %s\n", text.data());
  }
  return disable_prom(nvchip_type);
}

}  // namespace tarnex
