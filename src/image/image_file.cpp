// The vendor BIOS file: its header and images, card matching of an image
// against the installed ROM, and the card-number rules for images without
// record.
#include <cstring>

#include "image/image.h"

namespace tarnex {

FILEHEADER FileHeader{};
DWORD lPtr = 0;
int iSize = 0;
BYTE cCardNo = 0;
int iNewest = 0;

namespace {

constexpr const char* kVendorFileId = "$QK0";
constexpr DWORD kFileHeaderSize = 36;

constexpr const char* kPciText = "PCI";  // the legacy rule looks for these three only
constexpr const char* kMarkerKv832 = "kv832";
constexpr const char* kMarkerKv867 = "kv867";
constexpr DWORD kMemoryVariantByte = 0x56;  // "9" on the 4x16 board of card number 1

// The defaults describe an image without marker and record. An unknown card number on the
// installed side later lets every file pass.
struct CardIdentity {
  long subsystem = kNoSubsystem;
  BYTE card_number = kCardNumberUnknown;
  BYTE version = 0;
  char name[kCardNameLength + 1] = "";
};

// Subsystem ID and, from the maker record, card number, version number and
// name of an image; false when it has no record.
bool identify(const BYTE* data, DWORD available, DWORD length, CardIdentity* id) {
  // Set before the record search, so the subsystem ID is valid even when false is returned.
  id->subsystem = find_subsystem_id(data, available);
  const long at = find_maker_record(data, available, length);
  if (at == kNotFound) return false;
  const MakerRecordInfo m = read_maker_record(data, at);
  id->card_number = m.card_number;
  id->version = m.version_number;
  std::memcpy(id->name, m.card_name, sizeof id->name);
  return true;
}

}  // namespace

std::size_t read_file_header(std::FILE* fp) {
  BYTE header[kFileHeaderSize] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, fp);
  std::memcpy(FileHeader.ID, header, sizeof FileHeader.ID);
  for (int i = 0; i < kVendorSlots; ++i) {
    const BYTE* b = header + 4 + 4 * i;
    FileHeader.MemTypeOffset[i] = static_cast<DWORD>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<DWORD>(b[3]) << 24;
  }
  return got;
}

bool plain_image_file(std::size_t got) {
  return got >= 2 && static_cast<BYTE>(FileHeader.ID[0]) == kRomSignature0 &&
         static_cast<BYTE>(FileHeader.ID[1]) == kRomSignature1;
}

bool vendor_file(std::size_t got) { return got >= 4 && std::memcmp(FileHeader.ID, kVendorFileId, 4) == 0; }

DWORD read_file_image(std::FILE* fp, DWORD offset, BYTE* buf) {
  std::memset(buf, 0, kImageReadSize);
  if (std::fseek(fp, static_cast<long>(offset), SEEK_SET) != 0) return 0;
  return static_cast<DWORD>(std::fread(buf, 1, kImageReadSize, fp));
}

int card_verdict(const BYTE* installed_rom, DWORD installed_bytes, const BYTE* buf, DWORD available, bool accept_all) {
  CardIdentity installed;
  identify(installed_rom, installed_bytes, image_length(installed_rom, installed_bytes), &installed);
  CardIdentity file;
  if (!identify(buf, available, image_length(buf, available), &file))
    file.card_number = GetCardNoForNoTable(buf, available);

  if (accept_all || installed.card_number == kCardNumberUnknown) return 0;
  if (installed.subsystem != file.subsystem)
    return std::strncmp(installed.name, file.name, kCardNameLength) == 0 && installed.version == 1 &&
                   file.version == 2
               ? 0
               : 1;
  return installed.card_number != file.card_number ? 1 : 0;
}

BYTE GetCardNoForNoTable(const BYTE* buf, DWORD available) {
  const long pci = find_text(buf, available, 0, kPciScanEnd, kPciText);
  WORD device = 0;
  // The device ID is six bytes after the text: "PCI" at 1A0h means the word at 1A6h.
  if (pci == kNotFound || !word_at(buf, available, static_cast<DWORD>(pci) + kPciDeviceIdOffset, &device))
    return kCardNumberUnknown;
  switch (device) {
    case kDeviceRL10K: return 0;
    case kDeviceRL40K: return 1;
    case kDeviceRL20K:
      // Offsets are tried in rising order, so the marker nearest the start decides when both are
      // present.
      for (DWORD at = kMarkerStart; at < kMarkerEnd; ++at) {
        if (text_at(buf, available, at, kMarker4x16))
          return available > kMemoryVariantByte && buf[kMemoryVariantByte] == '9' ? 1 : 2;
        if (text_at(buf, available, at, kMarker8x16)) return 0;
      }
      return kCardNumberUnknown;
    case kDeviceKV:
      for (DWORD at = kMarkerStart; at < kMarkerEnd; ++at) {
        if (text_at(buf, available, at, kMarkerKv832)) return 0;
        if (text_at(buf, available, at, kMarkerKv867)) return 1;
      }
      return kCardNumberUnknown;
    default: return kCardNumberUnknown;
  }
}

void image_reset() {
  FileHeader = FILEHEADER{};
  lPtr = 0;
  iSize = 0;
  cCardNo = 0;
  iNewest = 0;
  PCIpointer = 0;
  ATiROMpointer = 0;
  match = 0;
}

}  // namespace tarnex
