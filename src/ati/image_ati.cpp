// The BIOS image rules on ATI adapters: the installed ROM is adapter 0's,
// read through the access session.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "files/printable.h"
#include "image/image.h"
#include "settings/backup.h"

namespace tarnex {

namespace {

constexpr WORD kAllDeviceBits = 0xFFFF;

[[noreturn]] void end_program() {
  std::fflush(stdout);
  platform_exit(1);
}

// The ROM's first length bytes, its length being its byte 2 * 512 (at most
// the window), with room past it for what a search beyond the length reads.
std::vector<BYTE> read_rom(Window rom, DWORD extra_from, DWORD extra, DWORD* got) {
  BYTE head[kRomLengthByte + 1];
  copy_rom_window(rom, head, sizeof head);
  const DWORD length = image_length(head, sizeof head);
  std::vector<BYTE> data(std::min(kWindowSize, std::max(length, extra_from) + extra));
  *got = copy_rom_window(rom, data.data(), static_cast<DWORD>(data.size()));
  return data;
}

// The reports read adapter 0, found afresh, through a session with flag 2.
bool open_installed_card(Window* rom) {
  FindAdapter();
  Window reg = nullptr;
  return open_adapter(0, kSessionNoTest, &reg, rom) == kAdapterOpened;
}

}  // namespace

void GetFileInfo(DWORD* ptr, int* size, BYTE* card_no, std::FILE* fp) {
  std::unique_ptr<BYTE[]> image(new (std::nothrow) BYTE[kImageReadSize]);
  if (!image) {
    std::printf("%s", kMsgMemoryAllocation);
    std::fclose(fp);
    end_program();
  }
  const std::size_t got = read_file_header(fp);
  if (plain_image_file(got)) {
    *ptr = 0;
    const DWORD n = read_file_image(fp, 0, image.get());
    *size = static_cast<int>(image_length(image.get(), n));
    CheckCardNo(image.get(), n, card_no);
    return;
  }
  if (!vendor_file(got)) {
    std::printf("%s", kMsgNotVendorFile);
    std::fclose(fp);
    end_program();
  }
  for (int i = 0; i < kVendorSlots; ++i) {
    const DWORD offset = FileHeader.MemTypeOffset[i];
    if (offset == 0) continue;
    *ptr = offset;
    const DWORD n = read_file_image(fp, offset, image.get());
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
  close_session();
  Window reg = nullptr;
  Window rom = nullptr;
  if (open_adapter(0, kSessionNoTest, &reg, &rom) != kAdapterOpened) end_program();

  // the installed ROM, with room for a record that starts near its end
  DWORD rom_bytes = 0;
  const std::vector<BYTE> installed = read_rom(rom, kPciScanEnd, kMakerRecordSize, &rom_bytes);
  if (CheckParSer(bus[0], dev[0]) != 1) close_session();

  const int verdict = card_verdict(installed.data(), rom_bytes, buf, available, uncheck == 1);
  *CardNo = static_cast<BYTE>(verdict);
  return verdict;
}

void ComKVInfo() {
  Window rom = nullptr;
  if (!open_installed_card(&rom)) return;
  std::vector<BYTE> data(kInfoBytes);
  const DWORD n = copy_rom_window(rom, data.data(), kInfoBytes);
  close_session();
  print_card_identity(data.data(), n);
}

void ComKVChecksum() {
  Window rom = nullptr;
  if (!open_installed_card(&rom)) return;
  DWORD n = 0;
  const std::vector<BYTE> data = read_rom(rom, 0, 0, &n);
  close_session();
  print_rom_checksum(data.data(), n);
}

WORD device_id_mask() { return nasic > 0 ? asicinfo[0].idmask : kAllDeviceBits; }

int InvertedRomCheck(unsigned romid) {
  return chip_type == kChipR200 && chip_privateid == 0 && rom_type_row(romid).kind == RomKind::kParallel ? 1 : 0;
}

DWORD RomFileCheckWindow(Window rom) {
  DWORD n = 0;
  const std::vector<BYTE> image = read_rom(rom, kRomLengthByte + 1, 0, &n);
  return RomFileCheck(image.data(), n);
}

DWORD copy_rom_window(Window rom, BYTE* buf, DWORD n) {
  n = std::min(n, kWindowSize);
  for (DWORD i = 0; i < n; ++i) buf[i] = mmio_read8(rom, i);
  return n;
}

std::string image_cut_short(const char* fn, DWORD got, DWORD image_length, DWORD needed) {
  if (got >= needed) return "";
  const std::string name = printable(fn);
  const int n = std::snprintf(nullptr, 0, kMsgImageCutShort, name.c_str(), got, image_length);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, kMsgImageCutShort, name.c_str(), got, image_length);
  return text;
}

bool backup_part(Window rom, DWORD size, const char* image_file, std::string* failure) {
  if (backup_file.empty()) return true;
  // a ROM BAR smaller than the part shows only its own size of it
  if (!backup_reaches_part(window_reach(rom), size, failure)) return false;
  std::vector<BYTE> part(size);
  copy_rom_window(rom, part.data(), size);
  return write_backup(0, part.data(), static_cast<DWORD>(part.size()), image_file, failure);
}

}  // namespace tarnex
