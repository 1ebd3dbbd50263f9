// The card identity report and the ROM checksum, from the ROM's bytes.
#include "image/image.h"

namespace tarnex {

namespace {

constexpr DWORD kSignOn = 0x80;
constexpr DWORD kSignOnEnd = 0x100;
constexpr DWORD kSignOnBlank = 0x82;       // a blank here: the text starts 3 bytes in
constexpr DWORD kSkipBlank = 3;
constexpr DWORD kSkipCrLf = 2;             // CR LF at 80h: the text starts at 82h
constexpr DWORD kTextStart = 0x80;
constexpr DWORD kTextEnd = 0x300;          // part number and OEM text
constexpr DWORD kTextMax = 128;
constexpr const char* kPartNumText = "113";
constexpr const char* kOemQK = "QK-";  // tried first at each offset
constexpr const char* kOemRM = "RM-";
constexpr const char* kCrLf = "\r\n";

constexpr const char* kModelRL10K = "VGA card Model name: RL10K\n";
constexpr const char* kModelRL20KM = "VGA card Model name: RL20KM\n";
constexpr const char* kModelRL30KM = "VGA card Model name: RL30KM\n";
constexpr const char* kModelRL40KD = "VGA card Model name: RL40KD\n";
constexpr const char* kModelUnknown = "VGA card Model name: UNKNOWN\n";
constexpr const char* kVersion10 = "\nBIOS version: 1.0\n";
constexpr const char* kVersion11 = "\nBIOS version: 1.1\n";
constexpr const char* kVersionUnknown = "\nBIOS version: UNKNOWN\n";
constexpr const char* kRL30KMTag = "$RL30KM";

struct BuildName {
  const char* name;
  const char* version_line;
};
// R200 boards: the build-file name in the image gives the version.
constexpr BuildName kBuildNames[] = {
    {"qfbld7xz.002", "\nBIOS version: 0.1\n"}, {"qfbld7xz.kv4", "\nBIOS version: F1\n"},
    {"qfbld7xz.kv5", "\nBIOS version: F2\n"},  {"qfbld7xz.kv7", "\nBIOS version: F3\n"},
    {"qfbld7xz.kv8", "\nBIOS version: F4\n"},  {"qfbld7xz.f01", "\nBIOS version: F5\n"},
};

constexpr const char* kMsgPartNumber = "\nPart Number: %s";
constexpr const char* kMsgOem = "\n\nOEM message: %s";
constexpr const char* kMsgSignOn = "\nSign on message: %s";
constexpr const char* kMsgChecksum = "\nROM Check Sum (fill unused with ffh) = %04X\n";

// Up to max characters from offset, ending at a zero byte or the data's end.
void copy_text(const BYTE* data, DWORD available, DWORD offset, DWORD max, char* out) {
  // The output needs room for max + 1 characters. An offset at or past the data's end gives an
  // empty string.
  DWORD n = 0;
  for (; n < max && offset + n < available && data[offset + n] != 0; ++n) out[n] = static_cast<char>(data[offset + n]);
  out[n] = '\0';
}

void print_legacy(const BYTE* data, DWORD n) {
  WORD device = 0;
  // without a PCI data structure there is no row to choose: the unknown one
  if (!pcir_device_id(data, n, &device)) device = 0;
  if (device == kDeviceRL10K) {
    std::printf("%s%s", kModelRL10K, kVersion10);
  } else if (device == kDeviceRL20K) {
    // The lowest offset holding either marker decides the model.
    for (DWORD at = kMarkerStart; at < kMarkerEnd; ++at) {
      if (text_at(data, n, at, kMarker4x16)) {
        std::printf("%s%s", kModelRL20KM, kVersion10);
        return;
      }
      if (text_at(data, n, at, kMarker8x16)) {
        // The tag is searched over the whole marker range, so it may lie before or after the
        // marker just found.
        const bool tagged = find_text(data, n, kMarkerStart, kMarkerEnd, kRL30KMTag) != kNotFound;
        std::printf("%s%s", kModelRL30KM, tagged ? kVersion11 : kVersion10);
        return;
      }
    }
  } else if (device == kDeviceRL40K) {
    std::printf("%s", kModelRL40KD);
    // The lowest offset wins, not the table order, and the unknown version is printed only after
    // the full range has missed.
    for (DWORD at = kMarkerStart; at < kMarkerEnd; ++at)
      for (const BuildName& b : kBuildNames)
        if (text_at(data, n, at, b.name)) {
          std::printf("%s", b.version_line);
          return;
        }
    std::printf("%s", kVersionUnknown);
  } else {
    std::printf("%s%s", kModelUnknown, kVersionUnknown);
  }
}

}  // namespace

void print_card_identity(const BYTE* data, DWORD n) {
  const long record = find_maker_record(data, n, kInfoRecordEnd);
  if (record != kNotFound) print_maker_record(read_maker_record(data, record));
  else print_legacy(data, n);

  DWORD skip = 0;
  if (n > kSignOnBlank && data[kSignOnBlank] == ' ') skip = kSkipBlank;
  if (text_at(data, n, kSignOn, kCrLf)) skip = kSkipCrLf;
  char text[kTextMax + 1];
  copy_text(data, n, kSignOn + skip, kSignOnEnd - kSignOn - skip, text);

  const long pn = find_text(data, n, kTextStart, kTextEnd, kPartNumText);
  if (pn == kNotFound) {
    std::printf(kMsgSignOn, text);
    return;
  }
  char part[kTextMax + 1];
  copy_text(data, n, static_cast<DWORD>(pn), kTextMax, part);
  for (char* c = part; *c != '\0'; ++c)
    if (*c == ' ') {
      *c = '\0';
      break;
    }
  for (DWORD at = kTextStart; at < kTextEnd; ++at)
    if (text_at(data, n, at, kOemQK) || text_at(data, n, at, kOemRM)) {
      copy_text(data, n, at, kTextMax, text);
      break;
    }
  std::printf(kMsgPartNumber, part);
  std::printf(kMsgOem, text);
}

void print_rom_checksum(const BYTE* data, DWORD length) { std::printf(kMsgChecksum, rom_checksum(data, length)); }

}  // namespace tarnex
