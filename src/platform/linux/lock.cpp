// One run at a time on the machine. Two runs at once corrupt each other's
// undo record: one run's ROM-size probe writes all ones to a ROM BAR, the
// other reads that as the value to put back. tarnex and tarnex-capture hold
// a record lock on one file for their whole run; the kernel drops it when the
// process ends, however it ends, and names the holder to the next run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace tarnex {
namespace linuxhost {

namespace {

std::string g_lock_path = kMachineLockPath;
int g_lock_fd = -1;
pid_t g_lock_pid = 0;  // a record lock is the process's own: a forked child holds none
constexpr int kLockAttempts = 8;  // the holder may end between our two questions

std::string owner_name(uid_t uid) { return uid == 0 ? "root" : "user " + std::to_string(uid); }

// The holder's program name from /proc, control bytes shown as '?'.
std::string program_of(pid_t pid) {
  std::string text;
  const int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  for (ssize_t i = 0; i < n && buffer[i] != '\n'; ++i)
    text += (buffer[i] >= 0x20 && buffer[i] < 0x7F) ? buffer[i] : '?';
  return text;
}

}  // namespace

void set_machine_lock_path(const std::string& path) {
  release_machine_lock();
  g_lock_path = path;
}

void release_machine_lock() {
  if (g_lock_fd >= 0) close(g_lock_fd);
  g_lock_fd = -1;
}

std::string take_machine_lock() {
  if (g_lock_fd >= 0 && g_lock_pid == getpid()) return "";
  // A parent's descriptor, inherited by fork: closed before we lock, since
  // closing any descriptor of the file drops the process's lock on it.
  release_machine_lock();
  const bool root = geteuid() == 0;
  // No link is followed and no FIFO waited on; only root creates the file,
  // mode 0600, so no other user can open it to hold the lock.
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (root) flags |= O_CREAT;
  const int fd = open(g_lock_path.c_str(), flags, 0600);
  if (fd < 0) {
    const int error = errno;
    // Without root a run stops at its first access to a card; it needs no lock.
    if (!root && (error == ENOENT || error == EACCES || error == EPERM)) return "";
    if (error == ELOOP) return "tarnex: refusing the lock file " + g_lock_path + ": it is a symbolic link; remove it";
    return "tarnex: cannot open the lock file " + g_lock_path + ": " + std::strerror(error);
  }
  struct stat st;
  std::string refusal;
  if (fstat(fd, &st) != 0) {
    refusal = "tarnex: cannot open the lock file " + g_lock_path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "tarnex: refusing the lock file " + g_lock_path + ": not a regular file; remove it";
  } else if (st.st_nlink != 1) {
    // a second name for another file of root's, made in the world-writable lock directory
    refusal = "tarnex: refusing the lock file " + g_lock_path + ": it has another name (a hard link); remove it";
  } else if (st.st_uid != geteuid()) {
    refusal = "tarnex: refusing the lock file " + g_lock_path + ": owned by " + owner_name(st.st_uid) +
              ", not by " + owner_name(geteuid()) + "; remove it";
  }
  for (int attempt = 0; refusal.empty() && attempt < kLockAttempts; ++attempt) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &whole) == 0) {
      g_lock_fd = fd;
      g_lock_pid = getpid();
      return "";
    }
    if (errno != EACCES && errno != EAGAIN) {
      refusal = "tarnex: cannot lock " + g_lock_path + ": " + std::strerror(errno);
      break;
    }
    struct flock holder = {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &holder) != 0 || holder.l_type == F_UNLCK) continue;  // ended meanwhile
    const std::string program = program_of(holder.l_pid);
    refusal = "tarnex: process " + std::to_string(holder.l_pid) + (program.empty() ? "" : " (" + program + ")") +
              " is already working on the cards; try again once it has ended";
  }
  if (refusal.empty()) refusal = "tarnex: cannot lock " + g_lock_path + ": held by a run that keeps changing";
  close(fd);
  return refusal;
}

}  // namespace linuxhost
}  // namespace tarnex
