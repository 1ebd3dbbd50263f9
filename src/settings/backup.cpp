// The backup a writing command takes before it touches the part.
#include "settings/backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "files/output_file.h"
#include "files/printable.h"

namespace tarnex {

std::string backup_file;

namespace {
constexpr const char* kSecondBoard = "-2";
constexpr const char* kNothingTouched = "Nothing was erased or written.";
}  // namespace

std::string backup_name(int board) {
  if (board == 0) return backup_file;
  // the extension of the last component only: dir.d/b stays dir.d/b-2
  const std::filesystem::path p(backup_file);
  const std::filesystem::path name = p.filename();
  std::filesystem::path second = name.stem();
  second += kSecondBoard;
  second += name.extension();
  return (p.parent_path() / second).string();
}

bool backup_reaches_part(DWORD shown, DWORD size, std::string* failure) {
  if (shown >= size) return true;
  *failure = "Error: the ROM window shows only " + std::to_string(shown) + " of the part's " + std::to_string(size) +
             " bytes, so no whole backup can be made. " + kNothingTouched + "\n";
  return false;
}

bool write_backup(int board, const BYTE* part, DWORD size, const char* image_file, std::string* failure) {
  const std::string name = backup_name(board);
  const std::string shown = printable(name);
  std::error_code ec;
  if (image_file != nullptr && std::filesystem::equivalent(name, image_file, ec)) {
    *failure = "Error: the backup " + shown + " is the image file itself. " + kNothingTouched + "\n";
    return false;
  }
  std::string why;
  switch (write_whole_file(name, part, size, &why)) {
    case OutputOpen::kOpened:
      std::printf("ROM backed up to %s: %u bytes.\n", shown.c_str(), static_cast<unsigned>(size));
      return true;
    case OutputOpen::kRefused:
      *failure = "Error: " + why + ": the backup was not written. " + kNothingTouched + "\n";
      return false;
    case OutputOpen::kFailed:
      break;
  }
  *failure = "Error: the backup " + shown + " could not be written: " + std::strerror(errno) + ". " + kNothingTouched +
             "\n";
  return false;
}

}  // namespace tarnex
