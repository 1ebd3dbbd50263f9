// tarnex --rehearse: the cards captured as tarnex-capture captures them
// (reading only), the command line run on the copy by the simulator in a
// private directory, and the card worked on only when the copy's run ended
// with status 0 and, where it wrote, its flash holds an image the line names.
#include "capture/rehearse_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "ati/romtype.h"
#include "capture/capture.h"
#include "capture/capture_linux.h"
#include "capture/rehearse.h"
#include "front/tarnex.h"
#include "nv/dspcfg.h"
#include "nv/eeprom.h"
#include "platform/linux/linux_host.h"
#include "platform/platform.h"
#include "sim/mask_rom.h"
#include "sim/parallel_flash.h"
#include "sim/report.h"

#ifndef TARNEX_INSTALL_BINDIR
#define TARNEX_INSTALL_BINDIR "/usr/bin"
#endif

namespace tarnex::capture {

namespace fs = std::filesystem;

namespace {

constexpr int kRefused = 1;
constexpr const char* kTempTemplate = "/tmp/tarnex-rehearse.XXXXXX";
// The copy's answers to the prompts a run may meet: y to a confirmation
// (the card's run asks again), 1 at the error screen.
constexpr const char* kCopyKeys = "yy1";
// How the simulator's line that ends every run begins.
constexpr const char* kSummaryStart = "tarnex-sim: virtual time ";
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

[[noreturn]] void refuse(const std::string& line) {
  std::fflush(stdout);
  std::printf("tarnex: --rehearse: %s\n", line.c_str());
  platform_exit(kRefused);
}

WORD vendor_of(BYTE bus, BYTE devfn) {
  WORD v = 0xFFFF;
  pcibios_read_word(bus, devfn, 0x00, &v);
  return v;
}

std::vector<std::uint8_t> read_bytes(const std::string& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data;
  char buffer[65536];
  while (in && data.size() < limit) {
    in.read(buffer, sizeof buffer);
    data.insert(data.end(), buffer, buffer + in.gcount());
  }
  return data;
}

// A file of the command line, read once: a regular file only, opened so that
// a pipe put in its place since holds no one; at most limit bytes.
bool read_user_file(const std::string& path, std::uintmax_t limit, std::vector<std::uint8_t>* data,
                    struct stat* st) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  char buffer[65536];
  while (ok && data->size() < limit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    data->insert(data->end(), buffer, buffer + n);
  }
  close(fd);
  return ok;
}

bool write_bytes(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

// The simulator beside this program, else where it is installed.
std::string find_simulator(const char* name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> places;
  if (!ec) places.push_back(self.parent_path() / name);
  places.push_back(fs::path(TARNEX_INSTALL_BINDIR) / name);
  for (const fs::path& p : places)
    if (access(p.c_str(), X_OK) == 0) return p.string();
  std::string where;
  for (const fs::path& p : places) where += (where.empty() ? "" : " nor ") + p.string();
  refuse(std::string(name) + " not found (neither " + where + "): the copy cannot run; nothing was touched");
}

// Every display adapter, as tarnex-capture takes them. The cards of a family
// tarnex serves are read whole; a card a kernel driver holds is left out of
// the copy (tarnex may not work on it); any other adapter is copied by its
// configuration space alone, which family detection reads.
std::vector<Card> capture_cards() {
  std::vector<Card> cards;
  for (const auto& [bus, devfn] : display_adapters()) {
    const std::optional<std::size_t> index = linuxhost::device_index(bus, devfn);
    if (!index) continue;
    const WORD vendor = vendor_of(bus, devfn);
    const bool served = vendor == 0x1002 || vendor == 0x10DE;
    const std::string driver = linuxhost::bound_driver(*index);
    if (served && !driver.empty()) {
      std::fprintf(stderr, "tarnex: --rehearse: %s is held by the kernel driver %s: left out of the copy\n",
                   card_address(bus, devfn).c_str(), driver.c_str());
      continue;
    }
    Card card;
    if (const std::string failed = capture_and_put_back(bus, devfn, served, &card); !failed.empty()) refuse(failed);
    cards.push_back(std::move(card));
  }
  return cards;
}

// The line that says what the ID cycles found, and the part the copy gets:
// the catalogue part, or a mask ROM when the ID is of none.
void name_by_id(Card& c, WORD id, bool remapped) {
  const std::string part = catalogue_part(id);
  char line[128];
  std::snprintf(line, sizeof line, "tarnex: --rehearse: %s answers the ID cycles with %04Xh: %s\n", c.name.c_str(), id,
                part.empty() ? "no flash the simulated PC knows, copied as a mask ROM" : part.c_str());
  std::fputs(line, stderr);
  c.part = part.empty() ? sim::kMaskRomName : part;
  if (!part.empty() && remapped) c.wiring = "remapped";
}

// An ATI card's parallel part by the ID cycles the program command makes
// anyway (they change no byte): a catalogue part, or a mask ROM when the card
// answers no ID of one.
void identify_by_id_cycles(Card& c) {
  if (asicinfo == nullptr || nasic == 0) return;
  FindAdapter();
  for (int i = 0; i < na; ++i) {
    if (bus[i] != c.bus || dev[i] != (c.device << 3 | c.function)) continue;
    ASICINFO* info = &asicinfo[asictype[i]];
    Window reg = nullptr, rom = nullptr;
    if (SetupAccess(bus[i], dev[i], info, &reg, &rom, kSessionNoTest) != nullptr) break;
    int remap = 0;
    const WORD id = identify_parallel(reg, rom, info, false, &remap);
    RomWriteDisable(reg, info);
    SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
    RomRemap(0);
    name_by_id(c, id, remap != 0);
    break;
  }
  linuxhost::restore_machine();
  linuxhost::act_on_held_signal();
}

// The same on an NVIDIA board whose straps say its ROM is parallel: the
// family's own ID cycles on the board at the card's address (the second of a
// dual board too).
void identify_nv_by_id_cycles(Card& c) {
  WORD id = 0;
  const BoardPart got = board_parallel_id(static_cast<BYTE>(c.bus), static_cast<BYTE>(c.device << 3 | c.function), &id);
  linuxhost::restore_machine();
  linuxhost::act_on_held_signal();
  if (got == BoardPart::kParallelId) name_by_id(c, id, false);
}

// Parts the capture could not name: the ID cycles for a program command on
// a parallel part, otherwise a mask ROM, which reads as the card read.
void name_parts(std::vector<Card>& cards, bool programs) {
  for (Card& c : cards) {
    if (c.kind == Kind::kOther || !c.part.empty() || c.rom.empty()) continue;
    if (programs && c.kind == Kind::kAti && rom_type_row(c.rom_type).kind != RomKind::kSerial) identify_by_id_cycles(c);
    if (programs && c.kind == Kind::kNvidia && (c.strap & kNvStrapSerialRom) == 0) identify_nv_by_id_cycles(c);
    if (!c.part.empty()) continue;
    c.part = sim::kMaskRomName;
    std::fprintf(stderr, "tarnex: --rehearse: %s: %s; the copy has it as a mask ROM (name the part with --part NAME)\n",
                 c.name.c_str(), c.part_unknown.empty() ? "flash part unknown" : c.part_unknown.c_str());
  }
}

// The private directory, removed on every way out of the rehearsal.
struct TempDir {
  std::string path;
  TempDir() {
    std::string name = kTempTemplate;
    if (mkdtemp(name.data()) == nullptr) refuse(std::string("cannot make a private directory in /tmp: ") + std::strerror(errno));
    path = name;
  }
  ~TempDir() { remove(); }
  void remove() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    path.clear();
  }
};

volatile std::sig_atomic_t g_signal = 0;
void note_signal(int sig) { g_signal = sig; }

// From the private directory's making to its removal an ending signal is only
// noted (one from the terminal reaches the copy too); once the directory is
// gone the signal takes the course the backend gives it.
class NotedSignals {
 public:
  NotedSignals() {
    for (std::size_t i = 0; i < std::size(kForwarded); ++i) {
      struct sigaction sa = {};
      sa.sa_handler = note_signal;
      sigemptyset(&sa.sa_mask);
      sigaction(kForwarded[i], &sa, &saved_[i]);
    }
  }
  ~NotedSignals() { end(); }
  NotedSignals(const NotedSignals&) = delete;
  NotedSignals& operator=(const NotedSignals&) = delete;
  void end() {
    if (ended_) return;
    ended_ = true;
    for (std::size_t i = 0; i < std::size(kForwarded); ++i) sigaction(kForwarded[i], &saved_[i], nullptr);
    if (g_signal != 0) raise(g_signal);
  }

 private:
  struct sigaction saved_[std::size(kForwarded)] = {};
  bool ended_ = false;
};

// The simulator on the copy; its exit status (128 + N for signal N), or -1
// when it could not be started.
int run_copy(const std::string& simulator, const std::vector<std::string>& argv, const std::string& dir,
             const std::string& out, const std::string& err) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (int sig : kForwarded) signal(sig, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(simulator.c_str(), args.data());
    _exit(127);
  }
  int status = 0;
  int result = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  return result;
}

std::string last_line(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {  // a screen attribute
      std::size_t end = text.find_first_of("ABCDHJKmsu", i + 2);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    if (text[i] == '\n' || static_cast<unsigned char>(text[i]) >= 0x20) plain += text[i];
  }
  std::size_t end = plain.find_last_not_of(" \n");
  if (end == std::string::npos) return "";
  const std::size_t start = plain.rfind('\n', end);
  return plain.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// The rehearsal: kGoOn when the card may be worked on, else the status the
// run ends with.
constexpr int kGoOn = -1;

int rehearse(const char* simulator_name, const RehearsalOptions& options, const std::vector<std::string>& args,
             Programs programs) {
  const std::string simulator = find_simulator(simulator_name);
  // a file refused is the copy's refusal too, said by its run
  std::string why;
  load_definitions(&why);
  const bool ati = CheckVGABIOS() == kFamilyATI;
  std::vector<Card> cards = capture_cards();
  std::string error;
  if (!apply_part_options(options.parts, cards, &error)) refuse(error);
  name_parts(cards, programs(args, ati));
  for (Card& c : cards) finish_card(c);

  NotedSignals noted;  // before the directory: destroyed after it
  TempDir temp;
  // the run ends through the platform, past every destructor: the private
  // directory goes first
  auto stop = [&](const std::string& line) {
    temp.remove();
    noted.end();
    refuse(line);
  };
  const std::string machine = temp.path + "/machine.json", work = temp.path + "/work", root = temp.path + "/root",
                    flash = temp.path + "/flash", report = temp.path + "/report.json";
  std::error_code ec;
  fs::create_directories(work, ec);
  fs::create_directories(flash, ec);
  for (const Card& c : cards)
    if (!c.rom.empty() && !write_bytes(temp.path + "/" + image_name(c), c.rom.data(), c.rom.size()))
      stop("cannot write the copy's ROM image in " + temp.path);
  const std::string text = machine_json(cards).dump(2) + "\n";
  if (!write_bytes(machine, text.data(), text.size())) stop("cannot write the copy's machine file in " + temp.path);

  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) stop(std::string("cannot name the current directory: ") + std::strerror(errno));
  const std::vector<std::string> line(args.begin() + 1, args.end());
  CopyLine copy = copy_command_line(line, here, work, root);
  if (fs::is_regular_file(kConfigName, ec)) copy.files.emplace_back(std::string(here) + "/" + kConfigName, work + "/" + kConfigName);
  for (const std::string& d : copy.directories) fs::create_directories(d, ec);
  // Each file is read once: the copy gets those bytes, and its flash is held
  // against the images they hold. Each copy is owned as its file is, with its
  // mode: the definition file's trust rule reads both.
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& [from, to] : copy.files) {
    std::vector<std::uint8_t> bytes;
    struct stat st{};
    if (!read_user_file(from, kMaxCopiedFile, &bytes, &st)) continue;
    if (write_bytes(to, bytes.data(), bytes.size())) {
      chmod(to.c_str(), st.st_mode & 0777);
      chown(to.c_str(), st.st_uid, st.st_gid);
    }
    const std::vector<std::vector<std::uint8_t>> found = images_in_file(bytes);
    images.insert(images.end(), found.begin(), found.end());
  }
  for (const std::string& f : copy.too_large)
    std::fprintf(stderr, "tarnex: --rehearse: %s is larger than %ju bytes: the copy does not get it\n", f.c_str(),
                 kMaxCopiedFile);

  std::vector<std::string> argv = {simulator, "--machine", machine, "--keys", kCopyKeys, "--report", report,
                                   "--dump-flash", flash, "--"};
  argv.insert(argv.end(), copy.args.begin(), copy.args.end());
  const int status = g_signal != 0 ? -1 : run_copy(simulator, argv, work, temp.path + "/console", temp.path + "/stderr");
  if (g_signal != 0) {
    temp.remove();
    noted.end();  // the backend's own action: nothing of the card is changed
  }
  if (status < 0) stop("cannot run " + simulator);

  nlohmann::json r = nlohmann::json::object();
  try {
    r = nlohmann::json::parse(std::ifstream(report));
  } catch (const nlohmann::json::exception&) {
  }
  // The simulator's summary, the last line it writes, goes into the
  // rehearsal's line; what else it said of the copy (fields not captured, a
  // key wait) is said here too.
  const std::vector<std::uint8_t> said = read_bytes(temp.path + "/stderr", 1u << 16);
  std::string summary, others;
  for (std::size_t at = 0; at < said.size();) {
    std::size_t end = at;
    while (end < said.size() && said[end] != '\n') ++end;
    const std::string text(said.begin() + static_cast<long>(at), said.begin() + static_cast<long>(end));
    if (text.rfind(kSummaryStart, 0) == 0) summary = text;
    else others += text + "\n";
    at = end + 1;
  }
  std::fputs(others.c_str(), stderr);
  const std::string console = [&] {
    const std::vector<std::uint8_t> bytes = read_bytes(temp.path + "/console", 1u << 20);
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string untouched = "stopped, the card untouched";
  if (status != 0) {
    const std::string last = last_line(console);
    std::fputs(rehearsal_line(status, summary, untouched + (last.empty() ? "" : " (the copy's last line: \"" + last + "\")"))
                   .c_str(),
               stdout);
    return status;
  }
  // Where the copy wrote, its flash holds an image of a file the line names
  // (as it was read before the copy ran, which the copy could not change).
  for (const nlohmann::json& f : r.value("flash", nlohmann::json::array())) {
    if (f.value("bytes_changed", std::uint64_t{0}) == 0) continue;
    const std::string name = sim::flash_name(f.value("bus", 0u), f.value("device", 0u), f.value("function", 0u));
    if (holds_one_of(read_bytes(flash + "/" + name + ".bin", 1u << 24), images)) continue;
    const std::string verdict = std::string("but the copy's flash ") + name +
                                " holds no image a file of the command line holds; " + untouched;
    std::fputs(rehearsal_line(status, summary, verdict).c_str(), stdout);
    return kRefused;
  }
  std::fputs(rehearsal_line(status, summary, "now the card").c_str(), stdout);
  std::fflush(stdout);
  return kGoOn;
}

}  // namespace

void rehearse_main(const char* simulator, Entry entry, int argc, char** argv, Programs programs) {
  std::vector<std::string> args(argv, argv + argc);
  RehearsalOptions options;
  std::string error;
  const bool parsed = take_rehearsal_options(args, &options, &error);
  linuxhost::startup();
  if (!parsed) refuse(error);
  if (!options.asked) platform_exit(entry(argc, argv));
  const int status = rehearse(simulator, options, args, programs);
  if (status != kGoOn) platform_exit(status);
  // The card's run: the line without the rehearsal's options, a fresh start.
  static std::vector<std::string> kept;
  kept = args;
  static std::vector<char*> line;
  line.clear();
  for (std::string& a : kept) line.push_back(a.data());
  line.push_back(nullptr);
  platform_exit(entry(static_cast<int>(kept.size()), line.data()));
}

}  // namespace tarnex::capture
