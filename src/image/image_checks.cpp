// Identity checks of a ROM image before it is programmed: header and byte
// sum, PCI device ID, BIOS part number and version.
#include <cstring>

#include "image/debug.h"
#include "image/image.h"

namespace tarnex {

// Validates a ROM image and compares its identity with the installed chip and BIOS. The structural
// and device tests take raw bytes with a count, so a ROM window is first copied to memory and then
// goes through the same test as a file. The part-number tests work on strings of the form
// PartNumSearch stores: the first seven characters decide whether two match, the rest gives the
// version. Offsets found on the way stay in globals until the next search overwrites them.
WORD PCIpointer = 0;
WORD ATiROMpointer = 0;
int match = 0;

namespace {

constexpr const char* kPartNumMarker = "113-";

}  // namespace

DWORD RomFileCheck(const BYTE* data, DWORD available) {
  if (available < 1 || data[0] != kRomSignature0) return kRomFileNo55;
  if (available < 2 || data[1] != kRomSignature1) return kRomFileNoAA;
  const DWORD length = image_length(data, available);
  if (length == 0) return kRomFileZeroLength;
  if (length > available) return kRomFileChecksum;
  // The sum wraps at 256, so an image passes when its bytes add up to a multiple of 256.
  BYTE sum = 0;
  for (DWORD i = 0; i < length; ++i) sum = static_cast<BYTE>(sum + data[i]);
  return sum == 0 ? kRomFileGood : kRomFileChecksum;
}

const char* RomFileCheckMessage(DWORD code) {
  switch (code) {
    case kRomFileGood: return nullptr;
    case kRomFileNo55:
    case kRomFileNoAA: return "55AA not found in rom file.\n";
    case kRomFileZeroLength: return "Length in ROM header = 0 in rom file\n";
    default: return "Rom file data checksum error.\n";
  }
}

int PartNumSearch(const BYTE* rombuf, DWORD available, char* BiosPartNum) {
  if (!word_at(rombuf, available, kAtiTablePointer, &ATiROMpointer)) return 1;
  WORD start = 0;
  if (!word_at(rombuf, available, static_cast<DWORD>(ATiROMpointer) + kAtiTableTextArea, &start)) return 1;
  // the text area ends at its first zero byte
  for (DWORD at = start; at < available && rombuf[at] != 0; ++at) {
    if (!text_at(rombuf, available, at, kPartNumMarker)) continue;
    int n = 0;
    // Stops at 13 characters, a zero byte or the end of the data, so a shortened number is still
    // stored and counts as found.
    while (n < kPartNumLength && at + n < available && rombuf[at + n] != 0) {
      BiosPartNum[n] = static_cast<char>(rombuf[at + n]);
      ++n;
    }
    BiosPartNum[n] = '\0';
    return 0;
  }
  return 1;
}

void part_number_prefix(const char* part_number, char* prefix) {
  std::size_t n = 0;
  while (n < kPartPrefixLength && part_number[n] != '\0') {
    prefix[n] = part_number[n];
    ++n;
  }
  prefix[n] = '\0';
}

// 113-12345-678 leaves "45-678", which becomes "0450678" and gives 450678. Reading stops at the
// first character that is not a digit.
long bios_version_number(const char* part_number) {
  char text[kPartNumLength + 2] = "0";
  std::size_t length = 0;
  while (length < kPartNumLength && part_number[length] != '\0') ++length;
  std::size_t n = 1;
  for (std::size_t i = kPartPrefixLength; i < length; ++i) text[n++] = part_number[i] == '-' ? '0' : part_number[i];
  text[n] = '\0';
  long number = 0;
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) number = number * 10 + (*c - '0');
  dprintf("%s %ld\n", text, number);
  return number;
}

DeviceIdVerdict DeviceIdCheck(const BYTE* image, DWORD available, WORD asic_device, WORD idmask, WORD* file_device) {
  PCIpointer = 0;
  word_at(image, available, kPciPointerOffset, &PCIpointer);
  *file_device = 0;
  // an offset whose device ID lies past the image is no structure either
  if (PCIpointer == 0 ||
      !word_at(image, available, static_cast<DWORD>(PCIpointer) + kPciDeviceIdOffset, file_device))
    return kNoPciStructure;
  if ((*file_device & idmask) != (idmask & asic_device)) return kDeviceIdMismatch;
  match = 1;
  return kDeviceIdMatch;
}

// 113-12345-678 and 113-12399-001 are equal here, since both shorten to 113-123.
int PartNumCheck(const char* rom_part, const char* file_part) {
  char rom_prefix[kPartPrefixLength + 1];
  char file_prefix[kPartPrefixLength + 1];
  part_number_prefix(rom_part, rom_prefix);
  part_number_prefix(file_part, file_prefix);
  return std::strcmp(rom_prefix, file_prefix) == 0 ? 0 : 1;
}

int BiosVerCheck(const char* rom_part, const char* file_part) {
  const long rom_version = bios_version_number(rom_part);
  const long file_version = bios_version_number(file_part);
  return file_version < rom_version ? 1 : 0;
}

}  // namespace tarnex
