// What both families read in an image: bounded searches, the PCI data
// structure, the subsystem marker, the maker record and the ROM checksum.
#include <algorithm>
#include <cstring>

#include "image/image.h"

namespace tarnex {

namespace {

// Reads fields and looks for byte patterns in a ROM image held in memory. The searches take the
// number of bytes available, so a short image gives a miss instead of a read past its end.
// read_maker_record takes no length and relies on an offset from find_maker_record, which accepts
// only whole records. copy_rom_window fills the buffers these functions work on from a mapped
// window.
constexpr BYTE kStopPattern[4] = {0x00, 0xC0, 0x00, 0xF0};
constexpr const char* kPcirSignature = "PCIR";

constexpr const char* kMsgModelName = "\nVGA card Model name: %s\n";
constexpr const char* kMsgVersion = "\nBIOS version: %c%d\n";
constexpr const char* kMsgVersionSuffix = "\nBIOS version: %c%d%c\n";

}  // namespace

// Returns 0 when the length byte itself is out of reach, which callers see as an empty image.
DWORD image_length(const BYTE* data, DWORD available) {
  return available > kRomLengthByte ? static_cast<DWORD>(data[kRomLengthByte]) * kRomLengthUnit : 0;
}

bool text_at(const BYTE* data, DWORD available, DWORD offset, const char* text) {
  const std::size_t n = std::strlen(text);
  // The first test keeps the unsigned subtraction from wrapping. With 10 bytes available, "PCIR"
  // at offset 8 misses because only 2 remain.
  if (offset > available || available - offset < n) return false;
  return std::memcmp(data + offset, text, n) == 0;
}

// The limit bounds where a match starts, not where it ends: text beginning at to - 1 may run past
// it.
long find_text(const BYTE* data, DWORD available, DWORD from, DWORD to, const char* text) {
  const DWORD end = std::min(to, available);
  for (DWORD at = from; at < end; ++at)
    if (text_at(data, available, at, text)) return static_cast<long>(at);
  return kNotFound;
}

// Low byte first: bytes 02 10 give 1002h. On false the output is left as it was.
bool word_at(const BYTE* data, DWORD available, DWORD offset, WORD* value) {
  if (offset > available || available - offset < 2) return false;
  *value = static_cast<WORD>(data[offset] | data[offset + 1] << 8);
  return true;
}

long find_pcir(const BYTE* data, DWORD available) {
  return find_text(data, available, 0, kPciScanEnd, kPcirSignature);
}

bool pcir_device_id(const BYTE* data, DWORD available, WORD* device) {
  const long at = find_pcir(data, available);
  return at != kNotFound && word_at(data, available, static_cast<DWORD>(at) + kPciDeviceIdOffset, device);
}

long find_subsystem_id(const BYTE* data, DWORD available) {
  const DWORD end = std::min(kPciScanEnd, available);
  for (DWORD at = 0; at < end; ++at) {
    // The stop pattern is tested before the marker, so the search ends at whichever comes first in
    // the image.
    if (available - at >= sizeof kStopPattern && std::memcmp(data + at, kStopPattern, sizeof kStopPattern) == 0)
      return kNoSubsystem;
    WORD marker = 0;
    if (word_at(data, available, at, &marker) && marker == kMakerSubsystemVendor) {
      WORD id = 0;
      return word_at(data, available, at + 2, &id) ? id : kNoSubsystem;
    }
  }
  return kNoSubsystem;
}

long find_maker_record(const BYTE* data, DWORD available, DWORD search_end) {
  // Without this test the subtraction below would wrap to a huge limit.
  if (available < kMakerRecordSize) return kNotFound;
  // a "$QK" closer to the end than a whole record is not found, nor any later one
  const DWORD last = available - kMakerRecordSize + 1;
  return find_text(data, available, kMakerSearchStart, std::min(search_end, last), kMakerSignature);
}

MakerRecordInfo read_maker_record(const BYTE* data, long offset) {
  const BYTE* r = data + offset;
  // The braces zero the names, so bytes not copied over end the strings.
  MakerRecordInfo m{};
  m.format_version = r[kMakerFormat];
  std::memcpy(m.model_name, r + kMakerName1, kMakerNamePartLength);
  if (m.format_version >= kMakerFormatName2)
    std::memcpy(m.model_name + kMakerNamePartLength, r + kMakerName2, kMakerNamePartLength);
  std::memcpy(m.card_name, r + kMakerName1, kMakerNamePartLength);
  // Unlike the model name, the card name takes this character whatever the format version.
  m.card_name[kMakerNamePartLength] = static_cast<char>(r[kMakerName2]);
  m.version_letter = static_cast<char>(r[kMakerVersionLetter]);
  m.version_number = r[kMakerVersionNumber];
  m.version_suffix = m.format_version >= kMakerFormatSuffix ? static_cast<char>(r[kMakerVersionSuffix]) : ' ';
  m.card_number = r[kMakerCardNumber];
  return m;
}

void print_maker_record(const MakerRecordInfo& m) {
  std::printf(kMsgModelName, m.model_name);
  if (m.format_version >= kMakerFormatSuffix)
    std::printf(kMsgVersionSuffix, m.version_letter, m.version_number, m.version_suffix);
  else
    std::printf(kMsgVersion, m.version_letter, m.version_number);
}

WORD rom_checksum(const BYTE* data, DWORD length) {
  DWORD sum = 0;
  for (DWORD i = 0; i < length; ++i) sum += data[i];
  // Absent bytes count as FFh: a length 2 below the span adds 1FEh. Only the low 16 bits of the
  // sum are returned.
  if (length < kChecksumSpan) sum += 0xFFu * (kChecksumSpan - length);
  return static_cast<WORD>(sum);
}

}  // namespace tarnex
