/*
 * Sends the process's stdout into a memory file and gives the harnesses a temporary directory and
 * small file helpers. make_scratch_dir has to run first: it sets g_scratch, which InScratch
 * changes into and remove_scratch deletes, and it puts the memory file behind fd 1, which
 * console_clear empties and console_text reads back. Failed setup or writing aborts the process,
 * while read_file reports a file it cannot open by returning false.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnex::fuzz {

namespace {

std::string g_scratch;
int g_console = -1;  // memory file behind fd 1

void remove_scratch() {
  std::error_code ec;
  if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

}  // namespace

void make_scratch_dir(bool with_example_cfg) {
  if (!g_scratch.empty()) return;
  char tmpl[] = "/tmp/tarnex-fuzz-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_scratch = made;
  std::atexit(remove_scratch);
  // Text buffered before the switch still goes to the real stdout; flushed after dup2, it would
  // land in the captured console.
  std::fflush(stdout);
  g_console = memfd_create("tarnex-console", 0);
  if (g_console < 0 || dup2(g_console, STDOUT_FILENO) < 0) {
    std::perror("console");
    std::abort();
  }
  if (with_example_cfg) {
    const InScratch here;
    write_file("tarnex.cfg", source_file("examples/tarnex.cfg"));
  }
}

// Holds the old directory as a descriptor, so the destructor can return there without a path.
// Nested objects unwind in reverse order.
InScratch::InScratch() : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
  if (previous_ < 0 || chdir(g_scratch.c_str()) != 0) std::abort();
}

InScratch::~InScratch() {
  if (fchdir(previous_) != 0) std::abort();
  close(previous_);
}

void console_clear() {
  std::fflush(stdout);
  // Truncating does not move the file offset. Without the seek, the next print would leave a gap
  // of zero bytes before its text.
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) std::abort();
}

std::string console_text() {
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset, so reading leaves the position at which later output is written.
    const ssize_t n = pread(STDOUT_FILENO, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool read_file(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  out->assign(s.begin(), s.end());
  return true;
}

void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool assert_open_faults() {
  static const bool on = std::getenv("TARNEX_FUZZ_OPEN") != nullptr;
  return on;
}

void show_console(const std::string& console) {
  static const bool on = std::getenv("TARNEX_FUZZ_SHOW") != nullptr;
  if (on) std::fprintf(stderr, "---- console:\n%s----\n", console.c_str());
}

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(TARNEX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", relative.c_str());
    std::abort();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void violated(const std::string& what, const std::string& console) {
  std::fprintf(stderr, "\n==== property violated: %s\n---- console of the run:\n%s\n----\n", what.c_str(),
               console.c_str());
  std::fflush(stderr);
  // abort() skips atexit handlers, so the directory has to be removed here.
  remove_scratch();
  std::abort();
}

// Sizes count only when the common part is equal: {1,2,3} against {1,2} gives "size 3 vs 2", but
// {1,9,3} against {1,2} reports offset 1.
std::string first_difference(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "first difference at 0x%05zX: %02X, expected %02X", i, a[i], b[i]);
      return buf;
    }
  }
  if (a.size() != b.size()) return "size " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  return "";
}

}  // namespace tarnex::fuzz
