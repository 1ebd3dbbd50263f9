#pragma once
// What every harness shares: a scratch directory per fuzzing process, the
// console captured in memory, files in and out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnex::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Makes a scratch directory (removed at exit) and sends stdout into memory;
// with_example_cfg puts the shipped tarnex.cfg there for whole runs. Call
// once, from LLVMFuzzerInitialize.
void make_scratch_dir(bool with_example_cfg = false);
// The scratch directory is the current directory while one lives: the
// system finds tarnex.cfg there and writes its files there. Paths libFuzzer
// was given stay relative to the directory it was started in.
class InScratch {
 public:
  InScratch();
  ~InScratch();
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

 private:
  int previous_;
};
// Empties the captured console.
void console_clear();
// What the system printed since console_clear().
std::string console_text();

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size);
void write_file(const std::string& path, const std::string& text);
bool read_file(const std::string& path, Bytes* out);
void remove_file(const std::string& path);

// True when TARNEX_FUZZ_OPEN is set: the harnesses then assert the
// properties that faults found but not mended yet break (to see a reproducer
// in open/ fail, or a fix pass).
bool assert_open_faults();

// With TARNEX_FUZZ_SHOW set, the console of each run goes to stderr (to see
// what a reproducer does).
void show_console(const std::string& console);

// A file of the source tree.
std::string source_file(const std::string& relative);

// Ends the process with a message when a property does not hold: libFuzzer
// saves the input as a crash.
[[noreturn]] void violated(const std::string& what, const std::string& console);
// Empty when equal, else where a first differs from b.
std::string first_difference(const Bytes& a, const Bytes& b);

}  // namespace tarnex::fuzz
