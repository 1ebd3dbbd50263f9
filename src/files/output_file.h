#pragma once
// Files tarnex and tarnex-capture create or replace. They run as root on a
// machine other users share: a name may lead through a link someone else
// planted, or to a file other names share, and a save must survive a power
// cut or a full disk. So:
// - a symbolic link is followed only when root (or the user running) owns
//   it; any other link is refused, its target untouched;
// - a regular file is never written in place: the new one is made beside it
//   in the same directory, written whole, synced, renamed over it and the
//   directory synced; a hard link to the old file keeps the old bytes, and on
//   any failure the old file stays whole and the new one is removed;
// - a device or a pipe (a name that exists and is no regular file) is
//   written as it stands, opened when first written.
#include <cstddef>
#include <string>
#include <vector>

namespace tarnex {

struct OutputFile {
  int fd = -1;
  std::string target;     // the file the name leads to, links followed
  std::string temp;       // the new file beside it
  bool in_place = false;  // a device or a pipe: target is the name as given
};

enum class OutputOpen {
  kOpened,
  kRefused,  // *why holds the one line to print (no newline), names escaped
  kFailed,   // errno says why; nothing was made (a directory: EISDIR)
};

OutputOpen output_open(const std::string& name, OutputFile* out, std::string* why);

// All of it or false (errno set): a short write is an error.
bool output_write(OutputFile* out, const void* data, std::size_t size);

// Syncs and closes the new file; false (errno set) after discarding it.
bool output_finish(OutputFile* out);
// Renames a finished file over the old one and syncs the directory.
bool output_place(OutputFile* out);
// output_finish, then output_place.
bool output_commit(OutputFile* out);

// Closes and removes the new file; the old one is untouched.
void output_discard(OutputFile* out);

// The whole file in one go: open, write, commit. kFailed with errno set on
// any failure, the old file whole.
OutputOpen write_whole_file(const std::string& name, const void* data, std::size_t size, std::string* why);

// Files that belong together (a capture: its machine file and ROM images):
// each is written whole and synced beside its old one, and only when all of
// them are, they are put in place, so a failure leaves an old set whole.
struct OutputContent {
  std::string name;
  const void* data;
  std::size_t size;
};
// kFailed: *failed is the name that failed, errno why.
OutputOpen write_files_together(const std::vector<OutputContent>& files, std::string* why, std::string* failed);

// A directory files are written into: empty when it may be used or does not
// exist yet, else the one line refusing it (a link, or another user's).
std::string output_dir_refusal(const std::string& dir);

}  // namespace tarnex
