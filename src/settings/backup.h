#pragma once
// --backup=FILE: before the first erase or write of a command that writes the
// flash, the whole part (its full size, not what its header says) is read and
// written to FILE. A file of that name is replaced only once the new one is
// whole and on disk; when the backup cannot be written whole, the command
// stops before it touches the part.
#include <string>

#include "platform/types.h"

namespace tarnex {

// The FILE of --backup=FILE; empty: no backup asked for.
extern std::string backup_file;

// The backup of a board: FILE for the first, FILE with "-2" before its
// extension for the second of a dual board (b.rom: b-2.rom).
std::string backup_name(int board);

// True when the window the part is read through shows all of its size
// bytes; else false with *failure the line to print: what lies past the
// window reads as FFh, and a backup of it would not hold the part.
bool backup_reaches_part(DWORD shown, DWORD size, std::string* failure);

// Writes the part's size bytes to the board's backup and says so in one line.
// False with *failure holding the line to print instead: the caller then
// stops before its erase. image_file: the file being programmed, which a
// backup of the same name must not replace.
bool write_backup(int board, const BYTE* part, DWORD size, const char* image_file, std::string* failure);

}  // namespace tarnex
