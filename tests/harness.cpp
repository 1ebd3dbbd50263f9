#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ati/aticmd.h"
#include "front/tarnex.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"
#include "sim/report.h"

namespace tarnex::test {

namespace {
const bool kHermeticDefinitions = (config_system_path = kTestSystemCfg, true);
}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp writes the chosen name over the X's, so it needs an array it can change, not a string
  // literal.
  char tmpl[] = "/tmp/tarnex-test-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

// Leaves the directory before removing it and restores the owner's rights in case a test took them
// away. The error_code overloads keep failures from throwing out of a destructor.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A missing file reads as an empty string, so use file_exists to tell the two apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void plant_link(const std::string& target, const std::string& link, uid_t owner) {
  std::filesystem::create_symlink(target, link);
  if (lchown(link.c_str(), owner, owner) != 0) throw std::runtime_error("lchown " + link + " failed");
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  getrlimit(RLIMIT_FSIZE, &old_);
  old_handler_ = signal(SIGXFSZ, SIG_IGN);
  rlimit lim = old_;
  lim.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &old_);
  signal(SIGXFSZ, old_handler_);
}

// resize also cuts: a vector longer than size loses its end.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> v, std::size_t size) {
  v.resize(size, 0xFF);
  return v;
}

std::string flash_diff(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "first difference at 0x%05zX: %02X, expected %02X", i, got[i], want[i]);
      return buf;
    }
  }
  return "";
}

std::string source_path(const std::string& relative) { return std::string(TARNEX_SOURCE_DIR) + "/" + relative; }

std::string example_cfg() { return read_file(source_path("examples/tarnex.cfg")); }

// Without a keys pointer, whatever load_machine stores as keys goes to a local string and is
// dropped.
std::unique_ptr<sim::Machine> machine_from_json(const std::string& json, std::string* keys) {
  std::string k;
  return sim::load_machine(json, ".", keys ? keys : &k);
}

RunResult run_shell(const std::string& command) {
  RunResult r;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

RunResult run(sim::Machine& machine, const std::vector<std::string>& args, const std::string& keys) {
  machine.set_keys(keys);
  RunResult r;
  testing::internal::CaptureStdout();
  r.status = simhost::run_program(tarnex::main, machine, args);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

void bind_with_definitions(sim::Machine& machine, const std::string& cfg) {
  simhost::bind(&machine);
  reset_run_state();
  asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
  rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
  // Mode "r" makes the stream read-only, so casting away const leaves cfg unchanged.
  std::FILE* f = fmemopen(const_cast<char*>(cfg.data()), cfg.size(), "r");
  readconfig(f);
  std::fclose(f);
}

void unbind_machine() {
  // The session is closed while the machine is still bound; the binding goes last.
  SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
  reset_run_state();
  simhost::bind(nullptr);
}

romimage::ImageDescription bios(const char* part_number, std::uint32_t seed, std::uint16_t device,
                                std::uint32_t length) {
  romimage::ImageDescription s;
  s.device = device;
  s.length = length;
  s.seed = seed;
  if (part_number != nullptr) s.part_number = part_number;
  s.subsystem_id = 0x4003;
  romimage::MakerRecord m;
  m.card_number = 1;
  s.maker = m;
  return s;
}

std::string flash_changes(sim::Machine& machine, int status) {
  const nlohmann::json r = nlohmann::json::parse(sim::report_json(machine, status));
  std::string changes;
  for (const auto& f : r["flash"])
    if (f["erases"] != 0 || f["program_operations"] != 0 || f["bytes_changed"] != 0) changes += f.dump() + "\n";
  return changes;
}

std::string banner(const char* family_line) {
  return std::string("\nKorvalen Flash Utility V1.8\n") + family_line;
}

std::string ati_device(int bus, int device, const std::string& device_id, const std::string& ati_extra,
                       const std::string& device_extra) {
  std::string s = "{\"bus\": " + std::to_string(bus) + ", \"device\": " + std::to_string(device) +
                  ", \"kind\": \"ati\", \"vendor\": \"0x1002\", \"device_id\": \"" + device_id + "\"";
  if (!device_extra.empty()) s += ", " + device_extra;
  s += ", \"ati\": {" + ati_extra + "}}";
  return s;
}

std::string machine_json(const std::vector<std::string>& devices) {
  std::string s = "{\"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) s += (i ? ", " : "") + devices[i];
  return s + "]}";
}

}  // namespace tarnex::test
