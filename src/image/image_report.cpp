// The card identity report and the ROM checksum of the first ATI adapter.
#include <vector>

#include "ati/aticmd.h"
#include "image/image.h"

namespace tarnex {

namespace {

// Prints the identity and the ROM checksum of adapter 0. Both commands open a session, copy the
// ROM bytes they need, close the session and only then search and print, since the window must not
// be read after closing. The identity comes from the maker record if there is one, otherwise from
// the PCI device ID and marker texts. It is followed by either the sign-on message or the part
// number with an OEM message.
constexpr DWORD kInfoRecordEnd = 0xFFFF;  // the record search ends at FFFEh
// The extra record size leaves room for a record starting at the last searched offset, though
// copy_rom_window may deliver less.
constexpr DWORD kInfoBytes = kInfoRecordEnd + kMakerRecordSize;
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

// Opens a session with flag 2 on adapter 0; false after its message.
bool open_first_adapter(Window* rom) {
  FindAdapter();
  if (na == 0) {
    std::printf(kMsgAdapterNotFound, 0);
    return false;
  }
  ASICINFO* info = adapter_record(0);
  if (info == nullptr) return false;
  Window reg = nullptr;
  // A null result means success. After a failure callers return without calling close_session.
  if (const char* err = SetupAccess(bus[0], dev[0], info, &reg, rom, kSessionNoTest)) {
    std::printf("%s.\n", err);
    return false;
  }
  return true;
}

void close_session() { SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose); }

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

void ComKVInfo() {
  Window rom = nullptr;
  if (!open_first_adapter(&rom)) return;
  std::vector<BYTE> data(kInfoBytes);
  const DWORD n = copy_rom_window(rom, data.data(), kInfoBytes);
  // Everything below works on the copy, so the session can end here.
  close_session();

  const long record = find_maker_record(data.data(), n, kInfoRecordEnd);
  if (record != kNotFound) print_maker_record(read_maker_record(data.data(), record));
  else print_legacy(data.data(), n);

  DWORD skip = 0;
  if (n > kSignOnBlank && data[kSignOnBlank] == ' ') skip = kSkipBlank;
  // Tested last so that CR LF overrides the blank. For 0D 0A 20 at 80h, the blank at 82h first
  // sets 3, then this sets 2, and the text starts at that blank.
  if (text_at(data.data(), n, kSignOn, kCrLf)) skip = kSkipCrLf;
  char text[kTextMax + 1];
  // The limit shrinks with the skip so the copy stops before 100h: 128 characters with no skip,
  // which just fits the buffer, or 126 after CR LF.
  copy_text(data.data(), n, kSignOn + skip, kSignOnEnd - kSignOn - skip, text);

  const long pn = find_text(data.data(), n, kTextStart, kTextEnd, kPartNumText);
  // Without a part number the sign-on text is all that remains to report.
  if (pn == kNotFound) {
    std::printf(kMsgSignOn, text);
    return;
  }
  char part[kTextMax + 1];
  copy_text(data.data(), n, static_cast<DWORD>(pn), kTextMax, part);
  // The part number ends at its first blank, so "113-AB 64MB" becomes "113-AB".
  for (char* c = part; *c != '\0'; ++c)
    if (*c == ' ') {
      *c = '\0';
      break;
    }
  // The first match replaces the sign-on text in the same buffer. If neither prefix occurs, the
  // sign-on text is what gets printed as the OEM message.
  for (DWORD at = kTextStart; at < kTextEnd; ++at)
    if (text_at(data.data(), n, at, kOemQK) || text_at(data.data(), n, at, kOemRM)) {
      copy_text(data.data(), n, at, kTextMax, text);
      break;
    }
  std::printf(kMsgPartNumber, part);
  std::printf(kMsgOem, text);
}

void ComKVChecksum() {
  Window rom = nullptr;
  if (!open_first_adapter(&rom)) return;
  // Just large enough to include the length byte, which image_length needs before the full buffer
  // can be sized.
  BYTE head[kRomLengthByte + 1];
  copy_rom_window(rom, head, sizeof head);
  std::vector<BYTE> data(image_length(head, sizeof head));
  // The count copied, not the length in the header, goes into the checksum. A length of 0 copies
  // nothing, and the sum is then made of padding alone.
  const DWORD n = copy_rom_window(rom, data.data(), static_cast<DWORD>(data.size()));
  close_session();
  std::printf(kMsgChecksum, rom_checksum(data.data(), n));
}

}  // namespace tarnex
