#include "files/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "files/printable.h"

namespace tarnex {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows at most

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Built by appending: GCC 12 at -O3 takes "'" + std::string for an
// overlapping copy (-Wrestrict) and fails the Release build.
std::string quoted(const std::string& name) {
  std::string out(1, '\'');
  out += printable(name);
  out += '\'';
  return out;
}

std::string belongs(uid_t uid) { return "it belongs to user " + std::to_string(uid); }

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows the name's links one by one, each owner checked before the link
// is followed. *path: where the last link leads (a name that may not exist
// yet); false with *why set for a refused link, or with errno set.
bool walk_links(const std::string& name, std::string* path, std::string* why) {
  *path = name;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st {};
    if (lstat(path->c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    if (!trusted_owner(st.st_uid)) {
      *why = "Not writing through the link " + quoted(*path) + ": " + belongs(st.st_uid);
      return false;
    }
    std::string dest(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(path->c_str(), dest.data(), dest.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) >= dest.size()) {  // changed while read
      errno = ELOOP;
      return false;
    }
    dest.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path->rfind('/');
    *path = dest[0] == '/' || slash == std::string::npos ? dest : path->substr(0, slash + 1) + dest;
  }
  errno = ELOOP;
  return false;
}

mode_t umask_now() {
  const mode_t m = umask(022);
  umask(m);
  return m;
}

void close_keep_errno(int fd) {
  const int e = errno;
  close(fd);
  errno = e;
}

// A pipe or a terminal cannot be synced; that is no failure of the write.
bool sync_fd(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

}  // namespace

OutputOpen output_open(const std::string& name, OutputFile* out, std::string* why) {
  *out = OutputFile{};
  why->clear();
  if (name.empty()) {
    errno = ENOENT;
    return OutputOpen::kFailed;
  }
  std::string path;
  if (!walk_links(name, &path, why)) return why->empty() ? OutputOpen::kFailed : OutputOpen::kRefused;
  struct stat st {};
  const bool exists = stat(name.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return OutputOpen::kFailed;
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return OutputOpen::kFailed;
  }
  struct stat at {};
  if (exists && (!S_ISREG(st.st_mode) || lstat(path.c_str(), &at) != 0 || at.st_dev != st.st_dev ||
                 at.st_ino != st.st_ino)) {
    // a device or a pipe (or a link the kernel resolves itself, a
    // terminal's or a pipe's under /proc): opened as it stands when first
    // written, so a pipe nobody reads yet holds no one before then
    out->target = name;
    out->in_place = true;
    return OutputOpen::kOpened;
  }
  out->target = path;
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return OutputOpen::kFailed;
  // the new file gets the old one's permissions, or what a plain create
  // would give; its owner is the one running, as for a file made anew
  fchmod(fd, exists ? st.st_mode & 0777 : 0666 & ~umask_now());
  out->fd = fd;
  out->temp = temp;
  return OutputOpen::kOpened;
}

namespace {

bool open_in_place(OutputFile* out) {
  if (out->fd >= 0 || !out->in_place) return true;
  out->fd = open(out->target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return out->fd >= 0;
}

}  // namespace

bool output_write(OutputFile* out, const void* data, std::size_t size) {
  if (!open_in_place(out)) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(out->fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool output_finish(OutputFile* out) {
  if (!open_in_place(out)) return false;
  if (out->fd < 0) return true;
  const bool synced = out->in_place ? sync_fd(out->fd) : fsync(out->fd) == 0;
  if (!synced) {
    output_discard(out);
    return false;
  }
  const int fd = out->fd;
  out->fd = -1;
  out->in_place = false;
  if (close(fd) != 0) {
    const int e = errno;
    output_discard(out);
    errno = e;
    return false;
  }
  return true;
}

bool output_place(OutputFile* out) {
  if (out->temp.empty()) return true;
  if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
    output_discard(out);
    return false;
  }
  out->temp.clear();
  const int dir = open(dir_of(out->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = sync_fd(dir);
  close_keep_errno(dir);
  return synced;
}

bool output_commit(OutputFile* out) { return output_finish(out) && output_place(out); }

void output_discard(OutputFile* out) {
  const int e = errno;
  if (out->fd >= 0) close(out->fd);
  out->fd = -1;
  if (!out->temp.empty()) unlink(out->temp.c_str());
  out->temp.clear();
  errno = e;
}

OutputOpen write_whole_file(const std::string& name, const void* data, std::size_t size, std::string* why) {
  OutputFile out;
  const OutputOpen opened = output_open(name, &out, why);
  if (opened != OutputOpen::kOpened) return opened;
  if (!output_write(&out, data, size)) {
    output_discard(&out);
    return OutputOpen::kFailed;
  }
  return output_commit(&out) ? OutputOpen::kOpened : OutputOpen::kFailed;
}

OutputOpen write_files_together(const std::vector<OutputContent>& files, std::string* why, std::string* failed) {
  std::vector<OutputFile> made;
  auto drop = [&](const std::string& name, OutputOpen result) {
    *failed = name;
    for (OutputFile& f : made) output_discard(&f);
    return result;
  };
  for (const OutputContent& c : files) {
    OutputFile f;
    const OutputOpen opened = output_open(c.name, &f, why);
    if (opened != OutputOpen::kOpened) return drop(c.name, opened);
    made.push_back(f);
    if (!output_write(&made.back(), c.data, c.size) || !output_finish(&made.back())) return drop(c.name, OutputOpen::kFailed);
  }
  for (std::size_t i = 0; i < made.size(); ++i)
    if (!output_place(&made[i])) return drop(files[i].name, OutputOpen::kFailed);
  return OutputOpen::kOpened;
}

std::string output_dir_refusal(const std::string& dir) {
  // "link/" would lead through the link: the name without its last slashes
  std::string name = dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "Not writing into " + quoted(dir) + ": it is a link";
  if (!S_ISDIR(st.st_mode)) return "Not writing into " + quoted(dir) + ": it is no directory";
  if (st.st_uid != geteuid()) return "Not writing into " + quoted(dir) + ": " + belongs(st.st_uid);
  return "";
}

}  // namespace tarnex
