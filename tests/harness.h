#pragma once
// Runs tarnex on a simulated PC inside the test process: a scratch directory
// as the current directory, stdout captured, the machine kept for inspection.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "romimage/romimage.h"
#include "sim/machine.h"

namespace tarnex::test {

// A scratch directory that is the current directory while the object lives.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

void write_file(const std::string& path, const std::string& content);
void write_file(const std::string& path, const std::vector<std::uint8_t>& content);
std::string read_file(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::string& path);
bool file_exists(const std::string& path);

// The names in a directory: a refused or failed write leaves no file of its own.
std::set<std::string> names_in(const std::string& dir = ".");

// The user a hostile local user runs as, and a symbolic link planted as that
// user (needs root).
constexpr uid_t kNobody = 65534;
void plant_link(const std::string& target, const std::string& link, uid_t owner = kNobody);

// A file system that takes no more bytes while the object lives: past the
// size every write fails (EFBIG), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// The bytes, then FFh up to size: an image as an erased part holds it.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> v, std::size_t size);
// Empty when equal, else where the flash first differs from what was expected.
std::string flash_diff(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want);

// Runs in the test process fall back to this definition file, in the scratch
// directory, instead of the machine's /etc/tarnex/tarnex.cfg.
constexpr const char* kTestSystemCfg = "etc/tarnex/tarnex.cfg";
// The line when neither definition file exists.
constexpr const char* kNoDefinitionFile = "Error opening tarnex.cfg or etc/tarnex/tarnex.cfg\n";

// The definition file shipped in examples/.
std::string example_cfg();
std::string source_path(const std::string& relative);

// Builds a machine from JSON (relative image paths from the current directory).
std::unique_ptr<sim::Machine> machine_from_json(const std::string& json, std::string* keys = nullptr);

struct RunResult {
  int status = -1;
  std::string out;  // the console, byte for byte
};

// Runs a shell command: its exit status (-1: it did not exit) and its
// standard output.
RunResult run_shell(const std::string& command);

// Runs tarnex with these arguments (no program name) on the machine.
RunResult run(sim::Machine& machine, const std::vector<std::string>& args, const std::string& keys = "");

// Binds the machine to the platform and loads definitions as the entry does,
// with fresh run state: for tests that call the system's functions directly.
// unbind_machine() puts it all back.
void bind_with_definitions(sim::Machine& machine, const std::string& cfg);
void unbind_machine();

// An ATI BIOS image for the program tests: subsystem 4003h, card number 1,
// this part number (none when null) and filler seed.
romimage::ImageDescription bios(const char* part_number, std::uint32_t seed, std::uint16_t device = 0x5159,
                                std::uint32_t length = 0x8000);

// Every flash the run report shows erased, programmed or changed, one JSON
// line each; empty when the run left every flash as it was.
std::string flash_changes(sim::Machine& machine, int status);

// The console text every ATI run starts with.
std::string banner(const char* family_line = "\nThis is ATi VGA card\n");

// One ATI adapter as a machine-file device object; extra is spliced into the
// "ati" object, device_extra into the device object (both without braces).
std::string ati_device(int bus, int device, const std::string& device_id, const std::string& ati_extra = "",
                       const std::string& device_extra = "");
std::string machine_json(const std::vector<std::string>& devices);

}  // namespace tarnex::test
