// The vendor BIOS file: its header, the choice of the image that belongs to
// the installed card, and the card-number rules for images without record.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ati/aticmd.h"
#include "image/image.h"

namespace tarnex {

// Selects from a BIOS file the image that fits the installed card. GetFileInfo tells a plain image
// from a vendor file by the first bytes, loads each candidate into one 64 KB buffer and hands it
// to CheckCardNo. That function reads the ROM of adapter 0, reduces both images to a CardIdentity
// and compares them. Images without a maker record get their card number from device ID and marker
// texts instead. The outcome goes to the caller's pointers, while the header, the newest flag and
// the open windows stay in globals.
FILEHEADER FileHeader{};
DWORD lPtr = 0;
int iSize = 0;
BYTE cCardNo = 0;
int iNewest = 0;
Window cardno_reg = nullptr;
Window cardno_rom = nullptr;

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

[[noreturn]] void end_program() {
  // Flushed so that the message printed just before is out when the program ends.
  std::fflush(stdout);
  platform_exit(1);
}

// Reads up to a whole image buffer from offset; the buffer is cleared first,
// so bytes of an earlier image never stand in for missing ones.
DWORD read_image(std::FILE* fp, DWORD offset, BYTE* buf) {
  std::memset(buf, 0, kImageReadSize);
  if (std::fseek(fp, static_cast<long>(offset), SEEK_SET) != 0) return 0;
  return static_cast<DWORD>(std::fread(buf, 1, kImageReadSize, fp));
}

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

void GetFileInfo(DWORD* ptr, int* size, BYTE* card_no, std::FILE* fp) {
  std::unique_ptr<BYTE[]> image(new (std::nothrow) BYTE[kImageReadSize]);
  if (!image) {
    std::printf("%s", kMsgMemoryAllocation);
    std::fclose(fp);
    end_program();
  }
  BYTE header[kFileHeaderSize] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, fp);
  std::memcpy(FileHeader.ID, header, sizeof FileHeader.ID);
  // Offsets are put together byte by byte, lowest first: 00 00 01 00 gives 10000h. Slots missing
  // from a short file stay zero and so count as empty.
  for (int i = 0; i < kVendorSlots; ++i) {
    const BYTE* b = header + 4 + 4 * i;
    FileHeader.MemTypeOffset[i] = static_cast<DWORD>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<DWORD>(b[3]) << 24;
  }

  if (got >= 2 && header[0] == kRomSignature0 && header[1] == kRomSignature1) {
    *ptr = 0;
    // Goes back to the start, because the header read has already consumed the first 36 bytes.
    const DWORD n = read_image(fp, 0, image.get());
    *size = static_cast<int>(image_length(image.get(), n));
    CheckCardNo(image.get(), n, card_no);
    return;
  }
  if (got < 4 || std::memcmp(header, kVendorFileId, 4) != 0) {
    std::printf("%s", kMsgNotVendorFile);
    std::fclose(fp);
    end_program();
  }
  // The first slot whose image belongs to the card wins. When none does, the outputs keep the last
  // used slot's offset and length with verdict 1.
  for (int i = 0; i < kVendorSlots; ++i) {
    const DWORD offset = FileHeader.MemTypeOffset[i];
    if (offset == 0) continue;
    *ptr = offset;
    const DWORD n = read_image(fp, offset, image.get());
    *size = static_cast<int>(image_length(image.get(), n));
    if (CheckCardNo(image.get(), n, card_no) != 0) continue;
    if (find_maker_record(image.get(), n, n) != kNotFound) {
      iNewest = 1;
      std::printf("%s", kMsgNewest);
    }
    return;
  }
}

int CheckCardNo(const BYTE* buf, DWORD available, BYTE* CardNo) {
  FindAdapter();
  // Each call starts by closing the earlier session, so the windows kept from it must be forgotten
  // too. GetFileInfo comes through here once for every candidate.
  SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
  cardno_reg = nullptr;
  cardno_rom = nullptr;
  if (na == 0) {
    std::printf(kMsgAdapterNotFound, 0);
    end_program();
  }
  ASICINFO* info = adapter_record(0);
  if (info == nullptr) end_program();
  Window reg = nullptr;
  Window rom = nullptr;
  if (const char* err = SetupAccess(bus[0], dev[0], info, &reg, &rom, kSessionNoTest)) {
    std::printf("%s.\n", err);
    end_program();
  }

  // the installed ROM, with room for a record that starts near its end
  BYTE head[kRomLengthByte + 1];
  copy_rom_window(rom, head, sizeof head);
  const DWORD rom_length = image_length(head, sizeof head);
  // At least 1 KB is read even for a small length byte, since the subsystem search covers that
  // range. With a length of 65536 the buffer is 65726 bytes, unless the window is smaller.
  std::vector<BYTE> installed_rom(std::min(kWindowSize, std::max(rom_length, kPciScanEnd) + kMakerRecordSize));
  const DWORD rom_bytes = copy_rom_window(rom, installed_rom.data(), static_cast<DWORD>(installed_rom.size()));
  CardIdentity installed;
  // The result can be ignored: without a record the card number stays unknown, which the verdict
  // below handles.
  identify(installed_rom.data(), rom_bytes, rom_length, &installed);

  // Comes after the ROM has been copied, because the other branch closes the session and the
  // windows with it.
  if (CheckParSer(bus[0], dev[0]) == 1) {
    cardno_reg = reg;
    cardno_rom = rom;
  } else {
    SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
  }

  CardIdentity file;
  if (!identify(buf, available, image_length(buf, available), &file))
    file.card_number = GetCardNoForNoTable(buf, available);

  int verdict;
  // An override or an installed ROM without card number accepts any file. With different subsystem
  // IDs only the step from version 1 to version 2 under the same card name passes; 2 to 3 is
  // refused. With equal IDs the card numbers decide, so a file of unknown number is refused.
  if (uncheck == 1 || installed.card_number == kCardNumberUnknown)
    verdict = 0;
  else if (installed.subsystem != file.subsystem)
    verdict = std::strncmp(installed.name, file.name, kCardNameLength) == 0 && installed.version == 1 &&
                      file.version == 2
                  ? 0
                  : 1;
  else
    verdict = installed.card_number != file.card_number ? 1 : 0;
  *CardNo = static_cast<BYTE>(verdict);
  return verdict;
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

// Forgets the windows without closing a session, and is the one place where match goes back to 0.
void image_reset() {
  FileHeader = FILEHEADER{};
  lPtr = 0;
  iSize = 0;
  cCardNo = 0;
  iNewest = 0;
  cardno_reg = nullptr;
  cardno_rom = nullptr;
  PCIpointer = 0;
  ATiROMpointer = 0;
  match = 0;
}

}  // namespace tarnex
