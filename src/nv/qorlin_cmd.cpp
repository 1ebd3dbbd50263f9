// The NVIDIA command line: program (on one board or two of one kind), save,
// model name and version, checksum. The host clock register is cleared for
// the ROM work and put back on every way out after that.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/output_file.h"
#include "files/printable.h"
#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/image_nv.h"
#include "nv/nv_pci.h"
#include "nv/qorlin.h"
#include "platform/platform.h"
#include "settings/backup.h"
#include "settings/options.h"

namespace tarnex {

namespace {

constexpr DWORD kCmdForce = 0x1;
constexpr DWORD kCmdChecksum = 0x2;
constexpr DWORD kCmdProgram = 0x80;
constexpr DWORD kCmdSave = 0x800;
constexpr DWORD kCmdVersion = 0x8000;
constexpr DWORD kCmdUsage = 0x40000000;

struct CommandLetter {
  char letter;
  DWORD bit;
};
constexpr CommandLetter kLetters[] = {{'u', kCmdForce},  {'c', kCmdChecksum}, {'p', kCmdProgram},
                                      {'s', kCmdSave},   {'v', kCmdVersion},  {'?', kCmdUsage}};

constexpr WORD kSignalMapOrFile = 3;
constexpr WORD kSignalRom = 2;

constexpr const char* kMsgAccessing = "Error: accessing EEPROM\n";
constexpr const char* kMsgNoPart = "ERROR: Supported EEPROM not found.\n";
constexpr const char* kMsgCannotOpen = "Cannot open file: %s.\n";
constexpr const char* kMsgUpdateFailed = "\nFlash Update Failed.\n";
constexpr const char* kMsgAlreadyProgrammed = "\nRom already programmed.\n";

void error_signal(WORD n) { multibeep_err(n, 10, 300); }

[[noreturn]] void end_process(int status) {
  restore_host_clock();
  std::fflush(stdout);
  platform_exit(status);
}

// The board's ROM part; false after the error signal and message.
bool find_part(WORD nvchip_type, TX_EEPROM_ID* flash_type) {
  QORLIN_PRINTF("Checking for supported EEPROM...\n");
  if (checkFOR_EEPROM(nvchip_type, flash_type) != NVBOOL_True) {
    error_signal(kSignalRom);
    std::printf("%s", kMsgAccessing);
    return false;
  }
  if (*flash_type == EEPROM_ID_unknown) {
    error_signal(kSignalRom);
    std::printf("%s", kMsgNoPart);
    return false;
  }
  return true;
}

// ---- save ----

// The ROM is read whole and the card put back (PROM pins closed, host clock
// restored) before the file is written: a slow destination, a pipe, never
// holds the card open. The file is made as every output file is: never
// through another user's link, an old file whole until the new one is on disk.
int save_command(WORD nvchip_type, short device_index, const char* bparm_p) {
  const std::string name = bparm_p == nullptr ? "" : bparm_p;
  const std::string shown = printable(name);
  display_PCI_device_info(device_index);
  OutputFile out;
  std::string why;
  const OutputOpen opened = output_open(name, &out, &why);
  if (opened != OutputOpen::kOpened) {
    error_signal(kSignalMapOrFile);
    if (opened == OutputOpen::kRefused) std::printf("%s\n", why.c_str());
    else std::printf(kMsgCannotOpen, shown.c_str());
    return 1;
  }
  QORLIN_PRINTF("Opened %s successfully.\n", shown.c_str());
  TX_EEPROM_ID flash_type = EEPROM_ID_unknown;
  std::vector<BYTE> rom;
  if (!find_part(nvchip_type, &flash_type)) {
    output_discard(&out);
    return 1;
  }
  if (read_rom_to_memory(flash_type, nvchip_type, &rom) != NVBOOL_True) {
    error_signal(kSignalRom);
    std::printf("ERROR: Reading EEPROM to file.\n");
    output_discard(&out);
    return 1;
  }
  restore_host_clock();
  if (!output_write(&out, rom.data(), rom.size())) {
    const int e = errno;
    output_discard(&out);
    error_signal(kSignalMapOrFile);
    std::printf("ERROR: Writing image file: %s.\n", std::strerror(e));
    return 1;
  }
  if (!output_commit(&out)) {
    output_discard(&out);
    error_signal(kSignalMapOrFile);
    std::printf("ERROR: Closing image file.\n");
    return 1;
  }
  QORLIN_PRINTF("Successfully created %s.\n", shown.c_str());
  return 0;
}

// ---- program ----

// The GPU's ROM holds the image; false after the error signal and message
// when the ROM cannot be reached.
bool rom_holds_image(WORD nvchip_type, bool* holds) {
  if (enable_prom(nvchip_type) != NVBOOL_True) {
    error_signal(kSignalRom);
    std::printf("%s", kMsgAccessing);
    return false;
  }
  disable_prom(nvchip_type);
  *holds = check_diff(nvchip_type, file_buffer) == NVBOOL_False;
  return true;
}

// --backup: the board's whole part to its backup before the erase; false
// after the error signal and the line saying why (nothing touched then).
bool backup_board(TX_EEPROM_ID flash_type, WORD nvchip_type, const char* name) {
  if (backup_file.empty()) return true;
  const DWORD size = eeprom_part_size(flash_type);
  std::string failure;
  if (!backup_reaches_part(prom_window_reach(), size, &failure)) {
    error_signal(kSignalMapOrFile);
    std::printf("%s", failure.c_str());
    return false;
  }
  std::vector<BYTE> part(size);
  if (read_rom_to_buffer(flash_type, nvchip_type, part.data(), 0, size) != size) {
    error_signal(kSignalRom);
    std::printf("%s", kMsgAccessing);
    return false;
  }
  if (write_backup(nIndex, part.data(), size, name, &failure)) return true;
  error_signal(kSignalMapOrFile);
  std::printf("%s", failure.c_str());
  return false;
}

// A board's program up to its erase: the part found, the image checked
// against the part and the card, the backup taken. False after the message,
// the board untouched.
bool prepare_gpu(WORD nvchip_type, short device_index, std::FILE* fp, const char* name, TX_EEPROM_ID* flash_type) {
  std::fseek(fp, static_cast<long>(lPtr), SEEK_SET);
  QORLIN_PRINTF("Opened %s successfully.\n", printable(name).c_str());
  if (!find_part(nvchip_type, flash_type)) return false;
  if (check_romfile_PCI_devnumber(*flash_type, fp, device_index) != NVBOOL_True) return false;
  if (check_cardno(nvchip_type, file_buffer) != NVBOOL_True) {
    error_signal(kSignalRom);
    std::printf("%s", kMsgUpdateFailed);
    return false;
  }
  if (!write_takes_image_after_erase(*flash_type, static_cast<DWORD>(bytes_read_from_file))) {
    error_signal(kSignalRom);
    std::printf("%s", kMsgUpdateFailed);
    return false;
  }
  return backup_board(*flash_type, nvchip_type, name);
}

// The rest of it: the erase, the image written, compared with the file, and
// the revision and CRC shown.
int write_gpu(TX_EEPROM_ID flash_type, WORD nvchip_type, std::FILE* fp, const char* name) {
  const std::string shown = printable(name);
  user_signal(US_init);
  if (chip_erase(flash_type, nvchip_type) != NVBOOL_True) {
    error_signal(kSignalRom);
    std::printf("\nEEPROM erase Failed.\n");
    return 1;
  }
  QORLIN_PRINTF("Writing Flash with file %s.\n", shown.c_str());
  if (WriteFileToFlash(flash_type, nvchip_type, fp) != NVBOOL_True) {
    error_signal(kSignalRom);
    std::printf("%s", kMsgUpdateFailed);
    return 1;
  }
  QORLIN_PRINTF("\nFlash Update Successful.\n");
  user_signal(US_deinit);
  QORLIN_PRINTF("Comparing entire ROM.\n");
  std::rewind(fp);
  std::int32_t miscompare_offset = -1;
  if (compare_rom_to_file(flash_type, nvchip_type, fp, &miscompare_offset) != NVBOOL_True) {
    error_signal(kSignalRom);
    std::printf("ERROR: Comparing EEPROM with file.\n");
    return 1;
  }
  if (miscompare_offset != -1) {
    std::printf("Error: Miscompare at offset %d\n", static_cast<int>(miscompare_offset));
    error_signal(kSignalRom);
    return 1;
  }
  QORLIN_PRINTF("Compared EEPROM with %s successfully, no miscompares.\n", shown.c_str());
  QORLIN_PRINTF("Getting ROM version and checksum.\n");
  if (display_rom_rev_and_crc(flash_type, nvchip_type) != NVBOOL_True) {
    error_signal(kSignalRom);
    return 1;
  }
  return 0;
}

// A board checked and backed up whose erase waits for the other board's
// backup.
struct CheckedBoard {
  Window window;
  int index;  // nIndex
  WORD nvchip_type;
  TX_EEPROM_ID flash_type;
};

// Where the vendor file's image at lPtr ends: its own length (the file holds
// it whole, before the next image), cut at what could be read.
DWORD vendor_image_end(DWORD got) {
  DWORD length = 0;
  if (!image_size_of(file_buffer, got, &length)) length = 0;
  if (length > got) length = got;
  return lPtr + length;
}

// An image its file holds only in part (a download cut short, a vendor
// file's image running into the next one), or one longer than file_buffer,
// would be written after the erase and leave the card with a partial BIOS
// (only the buffer's 64 KB is ever written): refused before anything is
// touched, with the file-fault signal. got: the bytes read from lPtr into
// file_buffer; the image's length is the one its own header gives. next: the
// file offset of the next image, or kImageToFileEnd.
bool image_cut_short(std::FILE* fp, const char* name, DWORD got, DWORD next) {
  DWORD length = 0;
  if (!image_size_of(file_buffer, got, &length)) return false;
  const long at = std::ftell(fp);
  if (std::fseek(fp, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(fp);
  if (at >= 0) std::fseek(fp, at, SEEK_SET);
  if (end < 0) return false;
  const DWORD in_file = static_cast<DWORD>(end) > lPtr ? static_cast<DWORD>(end) - lPtr : 0;
  const DWORD in_slot = next != kImageToFileEnd && next > lPtr ? next - lPtr : kImageToFileEnd;
  if (in_file >= length && in_slot >= length && length <= kFileBufferSize) return false;
  error_signal(kSignalMapOrFile);
  if (length > kFileBufferSize)
    std::printf("Error: the image in %s is %u bytes, more than the %u this board's image buffer holds. Nothing was "
                "written.\n",
                name, length, kFileBufferSize);
  else if (in_file < length)
    std::printf(kMsgImageCutShort, name, in_file, length);
  else
    std::printf("Error: the image in %s runs into the next one: %u of %u bytes. Nothing was written.\n", name, in_slot,
                length);
  return true;
}

// The offset of the vendor file's next image after lPtr, or kImageToFileEnd.
DWORD next_image(const FILEHEADER& header) {
  DWORD next = kImageToFileEnd;
  for (DWORD off : header.MemTypeOffset)
    if (off > lPtr && off < next) next = off;
  return next;
}

struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

int program_command(WORD nvchip_type, short device_index, const char* fparm_p) {
  const char* name = fparm_p == nullptr ? "" : fparm_p;
  const std::string shown = printable(name);
  display_PCI_device_info(device_index);
  FileCloser file{std::fopen(name, "rb")};
  std::FILE* fp = file.f;
  if (fp == nullptr) {
    std::printf(kMsgCannotOpen, shown.c_str());
    return 1;
  }
  FILEHEADER FileHeader1{};
  const std::size_t got = std::fread(&FileHeader1, 1, sizeof FileHeader1, fp);
  const BYTE* id = reinterpret_cast<const BYTE*>(FileHeader1.ID);
  lPtr = 0;
  image_file_end = kImageToFileEnd;
  const char* held_message = nullptr;  // the image to program was found; said when every board holds it
  if (got >= 2 && id[0] == kRomSignature0 && id[1] == kRomSignature1) {
    if (image_cut_short(fp, shown.c_str(), read_file_image(fp, 0, file_buffer), kImageToFileEnd)) return 1;
    held_message = kMsgAlreadyProgrammed;
  } else if (got < 4 || std::memcmp(FileHeader1.ID, "$QK0", 4) != 0) {
    std::printf("%s", kMsgNotVendorFile);
  } else {
    for (DWORD off : FileHeader1.MemTypeOffset) {
      noMSG_flag = 1;
      if (off == 0) continue;
      lPtr = off;
      const DWORD n = read_file_image(fp, off, file_buffer);
      if (check_cardno(nvchip_type, file_buffer) == NVBOOL_True) {
        if (image_cut_short(fp, shown.c_str(), n, next_image(FileHeader1))) return 1;
        image_file_end = vendor_image_end(n);
        held_message = kMsgNewest;
        break;
      }
    }
  }

  const bool dual = DualVGA == 1 && second_free_board(device_index);
  // With --backup both boards are checked and saved before either is erased:
  // a second backup that cannot be made leaves the first board as it was.
  const bool backups_first = dual && !backup_file.empty();
  CheckedBoard checked[2] = {};
  int waiting = 0;
  bool every_board_holds = held_message != nullptr;
  for (int board = 0; board < (dual ? 2 : 1); ++board) {
    if (board == 1) {
      nIndex = 1;
      restore_host_clock();
      if (mapNV(&nvchip_type, &device_index) != NVBOOL_True) {
        error_signal(kSignalMapOrFile);
        return 1;
      }
      clear_host_clock();
    }
    bool holds = false;
    if (held_message != nullptr && !rom_holds_image(nvchip_type, &holds)) return 1;
    if (holds) continue;
    every_board_holds = false;
    TX_EEPROM_ID flash_type = EEPROM_ID_unknown;
    if (!prepare_gpu(nvchip_type, device_index, fp, name, &flash_type)) return 1;
    if (backups_first) checked[waiting++] = {nv_base, nIndex, nvchip_type, flash_type};
    else if (write_gpu(flash_type, nvchip_type, fp, name) != 0) return 1;
  }
  for (int i = 0; i < waiting; ++i) {
    const CheckedBoard& b = checked[i];
    if (b.window != nv_base) return_to_board(b.window, b.index);
    if (write_gpu(b.flash_type, b.nvchip_type, fp, name) != 0) return 1;
  }
  if (every_board_holds) {
    std::printf("%s", held_message);
    end_process(0);
  }
  file.f = nullptr;
  if (std::fclose(fp) != 0) {
    error_signal(kSignalMapOrFile);
    std::printf("ERROR: Closing file %s.\n", shown.c_str());
    return 1;
  }
  beep(10);
  return 0;
}

// A switch begins with "-" or "/". An absolute path (one more "/" after the
// first) is a file name: read as a switch, /srv/new.rom would save the ROM to
// "rv/new.rom" and /usr/... ask to force. "/p", "/pFILE.ROM", "/?" stay switches.
bool is_option(const char* a) {
  if (a[0] == '-') return true;
  return a[0] == '/' && std::strchr(a + 1, '/') == nullptr;
}

void force_prompt() {
  uncheck = 1;
  std::printf("WARNING !!! Are you sure to force flashing?(y/n) ");
  std::fflush(stdout);
  ch = static_cast<char>(kb_getch());
  std::printf("%c\n", ch);
  if (std::tolower(static_cast<unsigned char>(ch)) != 'y') end_process(0);
  std::printf("\n");
}

int run(int count, char** arguments) {
  DWORD cmdline_flags = 0;
  WORD cmdline_flag_count = 0;
  const char* filename = nullptr;
  const char* fparm_p = nullptr;
  const char* bparm_p = nullptr;

  display_title();
  for (int i = 1; i < count; ++i) {
    const char* a = arguments[i];
    const bool option = is_option(a);
    if (!option) filename = a;
    if (cmdline_flag_count != 0) break;
    if (!option) continue;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
    const CommandLetter* known = nullptr;
    for (const CommandLetter& l : kLetters)
      if (a[1] != '\0' && l.letter == letter) known = &l;
    if (known == nullptr) {
      filename = a;
      continue;
    }
    cmdline_flags |= known->bit;
    ++cmdline_flag_count;
    if (known->bit == kCmdProgram) fparm_p = filename != nullptr ? filename : a + 2;
    if (known->bit == kCmdSave) bparm_p = filename != nullptr ? filename : a + 2;
    if (known->bit == kCmdForce) force_prompt();
  }
  if (count <= 1 || (cmdline_flags & kCmdUsage) != 0) {
    display_usage();
    return 1;
  }

  display_warning();
  WORD nvchip_type = 0;
  short device_index = 0;
  if (mapNV(&nvchip_type, &device_index) != NVBOOL_True) {
    error_signal(kSignalMapOrFile);
    return 1;
  }
  chip_flag = (mmio_read32(nv_base, kNvRegStrap) & kNvStrapSerialRom) != 0 ? 1 : 0;
  clear_host_clock();

  if (cmdline_flags & kCmdVersion) {
    if (GetKVInfo(nvchip_type) != NVBOOL_True) {
      error_signal(kSignalRom);
      std::printf("%s", kMsgAccessing);
      return 1;
    }
  } else if (cmdline_flags & kCmdChecksum) {
    if (GetKVChecksum(nvchip_type) != NVBOOL_True) {
      error_signal(kSignalRom);
      std::printf("%s", kMsgAccessing);
      return 1;
    }
  } else if (cmdline_flags & kCmdSave) {
    return save_command(nvchip_type, device_index, filename != nullptr ? filename : bparm_p);
  } else if (cmdline_flags & (kCmdProgram | kCmdForce)) {
    return program_command(nvchip_type, device_index, filename != nullptr ? filename : fparm_p);
  }
  return 0;
}

}  // namespace

int qorlin(int count, char** arguments) {
  const int status = run(count, arguments);
  restore_host_clock();
  return status;
}

void qorlin_reset() {
  host_clock_reset();
  noMSG_flag = 0;
  card_check_passed = 0;
  eeprom_engine_reset();
  nv_reset();
}

}  // namespace tarnex
