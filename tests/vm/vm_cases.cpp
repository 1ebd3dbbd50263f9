// The cases that run inside the throwaway VM on QEMU's emulated ATI cards,
// started by the initramfs's /init as `tarnex-vmtest <boot>`. Each case calls
// the system's functions in a child process (fresh run state, and a crash is
// a result, not the end of the suite), compares what they print and write with
// what the reference ROM file implies, and checks that the card's
// configuration space is as it was. One line per case on the serial console:
//   VMCASE <name> PASS|FAIL <details>
// followed by what the system printed, "| " before each standard-output line
// and "! " before each standard-error line.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "front/tarnex.h"
#include "image/image.h"
#include "platform/linux/linux_host.h"
#include "platform/pcilib.h"
#include "platform/platform.h"
#include "settings/options.h"

namespace tarnex {
namespace vm {
namespace {

constexpr const char* kReference = "/ref/vgabios-ati.bin";
constexpr const char* kConfigFile = "/work/tarnex.cfg";
constexpr const char* kWorkDir = "/work";
constexpr const char* kTarnex = "/bin/tarnex";
constexpr const char* kDriverModule = "/lib/modules/aty128fb.ko";
constexpr const char* kDriver = "aty128fb";
constexpr const char* kDevices = "/sys/bus/pci/devices";
constexpr const char* kChildOut = "/tmp/vm-child.out";
constexpr const char* kChildErr = "/tmp/vm-child.err";
constexpr const char* kChildFacts = "/tmp/vm-child.facts";
constexpr const char* kProgramConfig = "/tmp/program.cfg";

constexpr WORD kVendorAti = 0x1002;
constexpr WORD kRv100 = 0x5159;
constexpr DWORD kRomBarSize = 0x10000;  // QEMU's ati-vga ROM BAR
constexpr DWORD kRegBarSize = 0x4000;   // its register BAR
constexpr DWORD kRegConfigMirror = 0xF00;  // registers F00h.. mirror config space
constexpr DWORD kRegMemSize = 0xF8;     // CONFIG_MEMSIZE, also seen through the I/O BAR
constexpr DWORD kIoBarSize = 0x100;
constexpr BYTE kCapAgp = 0x02;
constexpr BYTE kCapExpress = 0x10;

// ---- small helpers ---------------------------------------------------------------

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  return buffer;
}

std::vector<BYTE> read_file(const std::string& path) {
  std::vector<BYTE> data;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return data;
  BYTE buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  close(fd);
  return data;
}

std::string read_text(const std::string& path) {
  const std::vector<BYTE> d = read_file(path);
  return std::string(d.begin(), d.end());
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

WORD word_at(const std::vector<BYTE>& d, std::size_t at) {
  return at + 1 < d.size() ? static_cast<WORD>(d[at] | d[at + 1] << 8) : 0xFFFF;
}

DWORD dword_at(const std::vector<BYTE>& d, std::size_t at) {
  return static_cast<DWORD>(word_at(d, at)) | static_cast<DWORD>(word_at(d, at + 2)) << 16;
}

// First offset in [from, to) where the text starts, or -1.
long find(const std::vector<BYTE>& d, std::size_t from, std::size_t to, const char* text) {
  const std::size_t n = std::strlen(text);
  for (std::size_t at = from; at < to && at + n <= d.size(); ++at)
    if (std::memcmp(d.data() + at, text, n) == 0) return static_cast<long>(at);
  return -1;
}

// ---- the cards, as sysfs shows them (read here without the backend) -----------

struct Card {
  std::string name;  // 0000:BB:DD.F
  std::string path;
  BYTE bus = 0;
  BYTE devfn = 0;
  WORD vendor = 0;
  WORD device = 0;
  std::vector<BYTE> config;  // the first 256 bytes
};

Card read_card(const std::string& name) {
  Card c;
  c.name = name;
  c.path = std::string(kDevices) + "/" + name;
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  std::sscanf(name.c_str(), "%x:%x:%x.%x", &domain, &bus, &slot, &function);
  c.bus = static_cast<BYTE>(bus);
  c.devfn = static_cast<BYTE>(slot << 3 | function);
  c.config = read_file(c.path + "/config");
  c.vendor = word_at(c.config, 0);
  c.device = word_at(c.config, 2);
  return c;
}

std::vector<Card> all_functions() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(kDevices)) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::vector<Card> cards;
  for (const std::string& n : names) cards.push_back(read_card(n));
  return cards;
}

// ATI functions in the order the adapter scan meets them (bus, then device).
std::vector<Card> ati_cards() {
  std::vector<Card> out;
  for (const Card& c : all_functions())
    if (c.vendor == kVendorAti && (c.devfn & 7) == 0 && c.bus < 8) out.push_back(c);
  return out;
}

// What tarnex must leave as it found it: command register, BARs, ROM BAR.
std::string config_state(const Card& card) {
  const Card now = read_card(card.name);
  std::string s = format("cmd=%04X bars=", word_at(now.config, 4));
  for (int i = 0; i < 6; ++i) s += format(i ? ",%08X" : "%08X", dword_at(now.config, 0x10 + 4 * i));
  s += format(" rom=%08X", dword_at(now.config, 0x30));
  return s;
}

// Everything a run could touch outside its card: the first 64 config bytes of
// every function (status aside), the kernel's memory map and the real-mode
// interrupt table at physical 0.
std::string machine_state() {
  std::string s;
  for (const Card& f : all_functions()) {
    s += f.name;
    for (std::size_t i = 0; i < 64 && i < f.config.size(); ++i)
      if (i != 6 && i != 7) s += format("%s%02X", i % 4 ? "" : " ", f.config[i]);
    s += "\n";
  }
  s += read_text("/proc/iomem");
  std::vector<BYTE> ivt(0x400);
  const int fd = open("/dev/mem", O_RDONLY);
  const bool ok = fd >= 0 && pread(fd, ivt.data(), ivt.size(), 0) == static_cast<ssize_t>(ivt.size());
  if (fd >= 0) close(fd);
  DWORD sum = 0;
  for (BYTE b : ivt) sum = sum * 31 + b;
  s += ok ? format("ivt %08X\n", sum) : "ivt unreadable\n";
  return s;
}

// The first line where two machine states differ.
std::string first_change(const std::string& before, const std::string& after) {
  std::size_t a = 0, b = 0;
  while (a < before.size() || b < after.size()) {
    const std::size_t ea = std::min(before.find('\n', a), before.size());
    const std::size_t eb = std::min(after.find('\n', b), after.size());
    const std::string la = before.substr(a, ea - a), lb = after.substr(b, eb - b);
    if (la != lb) return "\"" + la + "\" -> \"" + lb + "\"";
    a = ea + 1;
    b = eb + 1;
  }
  return "";
}

bool write_config(const Card& card, unsigned offset, DWORD value) {
  const int fd = open((card.path + "/config").c_str(), O_WRONLY);
  const bool ok = fd >= 0 && pwrite(fd, &value, 4, offset) == 4;
  if (fd >= 0) close(fd);
  return ok;
}

std::string bound_driver(const Card& card) {
  char target[512];
  const ssize_t n = readlink((card.path + "/driver").c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = 0;
  const char* slash = std::strrchr(target, '/');
  return slash ? slash + 1 : target;
}

// ---- what the reference file implies ------------------------------------------------

std::vector<BYTE> g_reference;  // the whole file

DWORD image_length_of(const std::vector<BYTE>& d) { return d.size() > 2 ? d[2] * 512u : 0; }

// The card's option ROM as QEMU gives it: the file, with the PCI data
// structure's device ID patched to the card's and byte 6 (the checksum byte of
// a SeaBIOS image) moved so that the byte sum stays what it was.
std::vector<BYTE> expected_image(WORD device) {
  std::vector<BYTE> image(g_reference.begin(), g_reference.begin() + image_length_of(g_reference));
  const WORD pcir = word_at(image, 0x18);
  const WORD old_device = word_at(image, pcir + 6u);
  if (old_device != device) {
    image[pcir + 6u] = static_cast<BYTE>(device);
    image[pcir + 7u] = static_cast<BYTE>(device >> 8);
    const int delta = (old_device & 0xFF) + (old_device >> 8) - (device & 0xFF) - (device >> 8);
    image[6] = static_cast<BYTE>(image[6] + delta);
  }
  return image;
}

// The ROM BAR's contents: the image, then zeros to the end of the 64 KB BAR.
std::vector<BYTE> expected_rom_bar(WORD device) {
  std::vector<BYTE> rom = expected_image(device);
  rom.resize(kRomBarSize, 0x00);
  return rom;
}

WORD checksum(const std::vector<BYTE>& image) {
  DWORD sum = 0;
  for (BYTE b : image) sum += b;
  for (std::size_t i = image.size(); i < 0x10000; ++i) sum += 0xFF;
  return static_cast<WORD>(sum);
}

std::string save_text(const std::string& file, const std::vector<BYTE>& image) {
  return format("File '%s':\n     Size = %d Bytes      Checksum = 0x%04X\n", file.c_str(),
                static_cast<int>(image.size()), checksum(image));
}

// The identity report as the rules give it for an image without maker record.
std::string expected_info(const std::vector<BYTE>& rom) {
  std::string out;
  WORD device = 0;
  const long pcir = find(rom, 0, 0x400, "PCIR");
  if (pcir >= 0) device = word_at(rom, static_cast<std::size_t>(pcir) + 6);
  if (device == 0x5046) {
    out += "VGA card Model name: RL10K\n\nBIOS version: 1.0\n";
  } else if (device == kRv100) {
    const long m4 = find(rom, 0x80, 0x280, "4x16"), m8 = find(rom, 0x80, 0x280, "8x16");
    if (m4 >= 0 && (m8 < 0 || m4 < m8)) out += "VGA card Model name: RL20KM\n\nBIOS version: 1.0\n";
    else if (m8 >= 0)
      out += std::string("VGA card Model name: RL30KM\n") +
             (find(rom, 0x80, 0x280, "$RL30KM") >= 0 ? "\nBIOS version: 1.1\n" : "\nBIOS version: 1.0\n");
  } else {
    // 514Ch boards need build names these images do not hold; no PCIR in
    // the first 1 KB (SeaBIOS puts it at the end) falls here too.
    out += "VGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n";
  }
  std::size_t skip = 0;
  if (rom[0x82] == ' ') skip = 3;
  if (rom[0x80] == '\r' && rom[0x81] == '\n') skip = 2;
  std::string sign_on;
  for (std::size_t at = 0x80 + skip; at < 0x100 && rom[at] != 0; ++at) sign_on += static_cast<char>(rom[at]);
  const long part = find(rom, 0x80, 0x300, "113");
  if (part < 0) return out + "\nSign on message: " + sign_on;
  std::string number;
  for (std::size_t at = static_cast<std::size_t>(part); number.size() < 128 && rom[at] != 0 && rom[at] != ' '; ++at)
    number += static_cast<char>(rom[at]);
  for (std::size_t at = 0x80; at < 0x300; ++at) {
    if (find(rom, at, at + 1, "QK-") >= 0 || find(rom, at, at + 1, "RM-") >= 0) {
      sign_on.clear();
      for (std::size_t i = at; sign_on.size() < 128 && rom[i] != 0; ++i) sign_on += static_cast<char>(rom[i]);
      break;
    }
  }
  return out + "\nPart Number: " + number + "\n\nOEM message: " + sign_on;
}

// The parallel flash ID the driver reads through the window with the current
// address and data tables: the ROM answers every read with its contents.
WORD window_id(const std::vector<BYTE>& rom) {
  auto at = [&](DWORD part_address) {
    return rom[LoAddr[part_address & 0xFF] | HiAddr[part_address >> 8 & 0xFF]];
  };
  return static_cast<WORD>(RdData[at(1)] << 8 | RdData[at(0)]);
}

bool is_active(const Card& c) {
  return c.vendor == kVendorAti && c.config[0x0B] == 0x03 && c.config[0x0A] == 0x00 &&
         (word_at(c.config, 4) & 3) == 3;
}

// ---- running the system in a child ----------------------------------------------------

struct Outcome {
  bool stopped = false;  // stopped by a signal once, then continued
  bool exited = false;
  int status = -1;  // exit status, or the signal
  std::string out;
  std::string err;
  std::string facts;
};

std::string g_facts;  // written by a child's body, read by the parent
void fact(const std::string& line) { g_facts += line + "\n"; }

// Fresh run state and the definitions, as the program's entry sets them up.
void prepare_system(const char* config_file = kConfigFile) {
  reset_run_state();
  asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
  rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
  std::FILE* f = std::fopen(config_file, "r");
  if (f != nullptr) {
    readconfig(f);
    std::fclose(f);
  }
}

bool session_is_closed() {
  BYTE b = 0, d = 0;
  Window r = nullptr, o = nullptr;
  return !session_windows(&b, &d, &r, &o);
}

// Set before a child is forked: SIGINT to its whole process group this long
// after the fork, as Ctrl-C on a terminal sends it (0: none).
useconds_t g_interrupt_after = 0;

Outcome run_child(const std::function<int()>& body, uid_t uid = 0) {
  std::fflush(stdout);
  std::fflush(stderr);
  unlink(kChildFacts);
  const pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own under ours: not orphaned, so a stop signal stops it.
    setpgid(0, 0);
    const int out = open(kChildOut, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(kChildErr, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(kWorkDir) != 0) _exit(120);
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(121);
    g_facts.clear();
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    write_text(kChildFacts, g_facts);
    _exit(status);
  }
  Outcome o;
  int status = 0;
  if (g_interrupt_after != 0) {
    setpgid(pid, pid);  // the group exists before the signal goes to it
    usleep(g_interrupt_after);
    kill(-pid, SIGINT);
  }
  waitpid(pid, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    o.stopped = true;
    kill(pid, SIGCONT);
    waitpid(pid, &status, 0);
  }
  o.exited = WIFEXITED(status);
  o.status = o.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  o.out = read_text(kChildOut);
  o.err = read_text(kChildErr);
  o.facts = read_text(kChildFacts);
  return o;
}

Outcome run_program(const std::vector<std::string>& args) {
  return run_child([&] {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
  });
}

// ---- reporting --------------------------------------------------------------------------

int g_failed = 0;

struct Check {
  std::vector<std::string> failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
  void status(const Outcome& o, int want) {
    if (!o.exited) failures.push_back(format("killed by signal %d", o.status));
    else if (o.status != want) failures.push_back(format("exit status %d, want %d", o.status, want));
  }
  void text(const std::string& got, const std::string& want, const char* what) {
    if (got == want) return;
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::string w = want.substr(i, 40), g = got.substr(i, 40);
    for (std::string* s : {&w, &g})
      for (char& c : *s)
        if (c == '\n') c = '/';
    failures.push_back(format("%s differs at byte %zu: want \"%s\", got \"%s\"", what, i, w.c_str(), g.c_str()));
  }
  void facts(const Outcome& o) {
    std::size_t pos = 0;
    while ((pos = o.facts.find("fail: ", pos)) != std::string::npos) {
      const std::size_t end = o.facts.find('\n', pos);
      failures.push_back(o.facts.substr(pos + 6, end - pos - 6));
      pos = end;
    }
  }
};

void print_lines(const std::string& text, const char* prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::printf("%s%s\n", prefix, text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

void report(const std::string& name, const Check& c, const std::string& details, const Outcome* o) {
  if (c.failures.empty()) {
    std::printf("VMCASE %s PASS %s\n", name.c_str(), details.c_str());
  } else {
    ++g_failed;
    std::string why;
    for (const std::string& f : c.failures) why += (why.empty() ? "" : "; ") + f;
    std::printf("VMCASE %s FAIL %s [%s]\n", name.c_str(), why.c_str(), details.c_str());
  }
  if (o != nullptr) {
    print_lines(o->out, "| ");
    print_lines(o->err, "! ");
  }
  std::fflush(stdout);
}

// ---- the cases --------------------------------------------------------------------------

// tarnex with no arguments: banner and family line. None of these cards sits
// on an AGP or PCI Express link, so the family is not served: nothing done, status 1.
void case_family(const std::string& name) {
  const Outcome o = run_program({kTarnex});
  Check c;
  c.status(o, 1);
  c.text(o.out, "\nKorvalen Flash Utility V1.8\n\nThis VGA card is UNKNOWN\n\n", "output");
  c.expect(o.err.empty(), "standard error not empty");
  report(name, c, format("exit=%d", o.status), &o);
}

// A PCI Express display of another vendor qualifies and decides the family.
void case_family_pcie(const std::string& name) {
  // The walk done here, from the sysfs config files.
  int qualifying = 0;
  WORD last_vendor = 0;
  std::string seen;
  for (const Card& f : all_functions()) {
    if (f.bus > 30 || (f.devfn & 7) != 0 || f.config.size() < 256 || f.config[0x0B] != 0x03) continue;
    BYTE at = (word_at(f.config, 6) & 0x10) ? f.config[0x34] : 0;
    for (int hops = 0; at != 0 && hops < 48; ++hops, at = f.config[at + 1u]) {
      if (f.config[at] == kCapAgp || f.config[at] == kCapExpress) {
        ++qualifying;
        last_vendor = f.vendor;
        seen += format(" %s:%04X:cap%02Xh", f.name.c_str(), f.vendor, f.config[at]);
        break;
      }
    }
  }
  const Outcome o = run_program({kTarnex});
  const Outcome direct = run_child([] {
    prepare_system();
    const int family = CheckVGABIOS();
    fact(format("family=%d dualvga=%d", family, DualVGA));
    return 0;
  });
  Check c;
  c.expect(qualifying == 2 && last_vendor == 0x1234, format("precondition: %d qualifying displays", qualifying));
  c.status(o, 1);
  c.text(o.out, "\nKorvalen Flash Utility V1.8\n\nThis VGA card is UNKNOWN\n\n", "output");
  c.status(direct, 0);
  c.text(direct.facts, format("family=9 dualvga=%d\n", qualifying >= 2 ? 1 : 0), "CheckVGABIOS");
  report(name, c, "qualifying:" + seen + " " + direct.facts.substr(0, direct.facts.size() - 1), &o);
}

// Save of one adapter: the file is the card's ROM image byte for byte.
void case_save(const std::string& name, const std::vector<Card>& cards, int adapter) {
  const Card& card = cards[static_cast<std::size_t>(adapter)];
  const std::string file = format("/tmp/save-%d-%04x.rom", adapter, card.device);
  unlink(file.c_str());
  const std::string before = config_state(card);
  const std::string machine_before = machine_state();
  const Outcome o = run_child([&] {
    prepare_system();
    rFlag = 1;  // as the "s" command sets it
    const int status = ComLnSave(std::to_string(adapter).c_str(), file.c_str(), nullptr);
    if (!session_is_closed()) fact("fail: session left open");
    return status;
  });
  const std::vector<BYTE> want = expected_image(card.device);
  const std::vector<BYTE> got = read_file(file);
  Check c;
  c.status(o, 0);
  c.facts(o);
  c.text(o.out, save_text(file, want), "output");
  c.expect(got == want, format("saved %zu bytes, not the %zu of the card's image", got.size(), want.size()));
  if (got.size() == want.size() && got != want) {
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i]) {
        c.failures.push_back(format("first difference at %zXh: %02X, want %02X", i, got[i], want[i]));
        break;
      }
  }
  // Against the file itself: only the device ID QEMU patches in and the
  // checksum byte that follows it may differ.
  std::string patched;
  for (std::size_t i = 0; i < got.size() && i < g_reference.size(); ++i)
    if (got[i] != g_reference[i]) patched += format(" %zXh", i);
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  const std::string change = first_change(machine_before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c,
         format("%s %04X size=%zu checksum=0x%04X differs-from-file-at:%s %s", card.name.c_str(), card.device,
                got.size(), checksum(want), patched.empty() ? " none" : patched.c_str(), after.c_str()),
         &o);
}

// The windows the session maps, measured through the system's own session:
// ROM, the end of the ROM BAR, the register window longer than its BAR, and
// the I/O BAR.
void case_windows(const std::string& name, const std::vector<Card>& cards, int adapter) {
  const Card& card = cards[static_cast<std::size_t>(adapter)];
  const std::string before = config_state(card);
  const DWORD rom_bar = dword_at(card.config, 0x30) & 0xFFFFF800u;
  const DWORD reg_bar = dword_at(card.config, 0x18) & 0xFFFFFFF0u;
  const WORD io_bar = word_at(card.config, 0x14) & 0xFF00;
  const std::vector<BYTE> rom_want = expected_rom_bar(card.device);
  const Outcome o = run_child([&] {
    prepare_system();
    rFlag = 1;
    FindAdapter();
    if (na <= adapter) {
      fact("fail: adapter not found");
      return 1;
    }
    Window reg = nullptr, rom = nullptr;
    if (const char* err = SetupAccess(bus[adapter], dev[adapter], &asicinfo[asictype[adapter]], &reg, &rom,
                                      kSessionNoTest)) {
      fact(std::string("fail: ") + err);
      return 1;
    }
    std::size_t wrong = 0, first = 0;
    for (DWORD i = 0; i < kRomBarSize; ++i)
      if (mmio_read8(rom, i) != rom_want[i] && wrong++ == 0) first = i;
    if (wrong) fact(format("fail: %zu ROM bytes differ from the image and zero fill, first at %zXh", wrong, first));
    // Past the 64 KB ROM BAR lies the register BAR: the window must not reach it.
    const DWORD past_rom = mmio_read32(rom, kRomBarSize + kRegConfigMirror);
    if (past_rom != 0xFFFFFFFFu) fact(format("fail: ROM window at 10F00h reads %08X, not FFFFFFFF", past_rom));
    mmio_write8(rom, kRomBarSize + 0x30, 0x80);  // dropped, or it would reach a register
    const DWORD mirror = reg_read(reg, kRegConfigMirror);
    if (mirror != dword_at(card.config, 0)) fact(format("fail: register F00h reads %08X", mirror));
    const DWORD past_regs = reg_read(reg, kRegBarSize);
    const DWORD window_end = reg_read(reg, kWindowSize - 4);
    if (past_regs != 0xFFFFFFFFu || window_end != 0xFFFFFFFFu)
      fact(format("fail: register window past its BAR reads %08X / %08X", past_regs, window_end));
    const DWORD memsize = reg_read(reg, kRegMemSize);
    const DWORD memsize_io = port_in32(static_cast<WORD>(io_bar + kRegMemSize));
    if (memsize == 0 || memsize != memsize_io)
      fact(format("fail: CONFIG_MEMSIZE %08X by MMIO, %08X by I/O", memsize, memsize_io));
    const DWORD past_io = port_in32(static_cast<WORD>(io_bar + kIoBarSize));
    fact(format("reg[F00h]=%08X reg[F8h]=%08X io[F8h]=%08X rom[10F00h]=%08X io[+100h]=%08X", mirror, memsize,
                memsize_io, past_rom, past_io));
    SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
    return 0;
  });
  Check c;
  c.status(o, 0);
  c.facts(o);
  c.expect(reg_bar == rom_bar + kRomBarSize || reg_bar + kRegBarSize <= rom_bar || reg_bar >= rom_bar + kRomBarSize,
           "precondition: BARs overlap");
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  std::string facts = o.facts;
  while (!facts.empty() && facts.back() == '\n') facts.pop_back();
  report(name, c,
         format("%s rom-bar=%08X reg-bar=%08X%s %s %s", card.name.c_str(), rom_bar, reg_bar,
                reg_bar == rom_bar + kRomBarSize ? "(next to the ROM)" : "", facts.c_str(), after.c_str()),
         &o);
}

void case_checksum(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const std::string before = config_state(card);
  const Outcome o = run_child([] {
    prepare_system();
    rFlag = 1;
    ComKVChecksum();
    if (!session_is_closed()) fact("fail: session left open");
    return 0;
  });
  const WORD want = checksum(expected_image(card.device));
  Check c;
  c.status(o, 0);
  c.facts(o);
  c.text(o.out, format("\nROM Check Sum (fill unused with ffh) = %04X\n", want), "output");
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  report(name, c, format("%s checksum=%04X %s", card.name.c_str(), want, after.c_str()), &o);
}

void case_info(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const std::string before = config_state(card);
  const std::vector<BYTE> rom = expected_rom_bar(card.device);
  const Outcome o = run_child([] {
    prepare_system();
    rFlag = 1;
    ComKVInfo();
    if (!session_is_closed()) fact("fail: session left open");
    return 0;
  });
  Check c;
  c.expect(find(rom, 0x80, rom.size(), "$QK") < 0, "precondition: the image has a maker record");
  c.status(o, 0);
  c.facts(o);
  c.text(o.out, expected_info(rom), "output");
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  const long pcir = find(rom, 0, rom.size(), "PCIR");
  report(name, c, format("%s PCIR at %lXh %s", card.name.c_str(), pcir, after.c_str()), &o);
}

// The definitions the VM's tarnex.cfg holds (ID, description).
std::string description_of(WORD device) { return device == kRv100 ? "RV100" : "RAGE128P"; }

// `held`: cards a driver holds, passed over and named after the table.
void case_listing(const std::string& name, const std::vector<Card>& cards, const std::vector<Card>& held = {}) {
  std::vector<std::string> before;
  for (const Card& card : cards) before.push_back(config_state(card));
  // Expected rows: parallel branch (QEMU's register E4h reads 0: code 0,
  // "No ROM"), flash test off (flreg FFFFh), an ID the definitions lack.
  std::string want =
      "adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize"
      "\n======= == == ==== =============== ===== ==== ============== ===== ==== =======\n";
  int active = -1;
  std::string ids;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const Card& card = cards[i];
    const bool on = is_active(card);
    if (on) active = static_cast<int>(i);
    const std::vector<BYTE> rom = expected_rom_bar(card.device);
    RomRemap(1);  // the first ID is unknown: identified again after the remap
    const WORD id = window_id(rom);
    RomRemap(0);
    ids += format(" %04X", id);
    want += format("   %d%c   %02X %02X %04X %-15s ", static_cast<int>(i), on ? '*' : ' ', card.bus, card.devfn,
                   card.device, description_of(card.device).c_str());
    want += format("  -   %04X unknown          -     -    -\n", id);
  }
  if (cards.size() == 1 && active != 0) active = 9;
  for (const Card& card : held)
    want += card.name + " is in use by the kernel driver " + bound_driver(card) + " and not listed\n";
  want += "\nNote: * - Active/boot-up device.\n";
  const Outcome o = run_child([] {
    prepare_system();
    rFlag = 1;
    const int status = ComLnInfo();
    if (!session_is_closed()) fact("fail: session left open");
    return status;
  });
  Check c;
  c.status(o, active);
  c.facts(o);
  c.text(o.out, want, "output");
  std::string states;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string after = config_state(cards[i]);
    c.expect(after == before[i], "config space changed: " + before[i] + " -> " + after);
    states += " " + after;
  }
  report(name, c, format("rows=%zu ids=%s status=%d%s", cards.size(), ids.c_str(), active, states.c_str()), &o);
}

// The ROM as a session of the system's reads it, against the ROM BAR's
// contents the reference implies.
void rom_unchanged(Check& c, const Card& card) {
  const std::vector<BYTE> rom = expected_rom_bar(card.device);
  const Outcome again = run_child([&] {
    prepare_system();
    FindAdapter();
    Window reg = nullptr, w = nullptr;
    if (na == 0 || SetupAccess(bus[0], dev[0], &asicinfo[asictype[0]], &reg, &w, kSessionNoTest) != nullptr)
      return 2;
    for (DWORD i = 0; i < kRomBarSize; ++i)
      if (mmio_read8(w, i) != rom[i]) {
        fact(format("fail: ROM byte %Xh changed", static_cast<unsigned>(i)));
        break;
      }
    SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
    return 0;
  });
  c.status(again, 0);
  c.facts(again);
}

// Programming the card's own image: the ROM window ignores writes, so the part
// answers no known ID and the command must stop at that, with the session
// closed, the card's configuration and ROM as they were.
void case_program(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const std::string before = config_state(card);
  const std::vector<BYTE> rom = expected_rom_bar(card.device);
  RomRemap(1);
  const WORD id = window_id(rom);
  RomRemap(0);
  const Outcome o = run_child([] {
    prepare_system();
    const int status = ComLnProgram("0", kReference, nullptr, 0);
    if (!session_is_closed()) fact("fail: session left open");
    return status;
  });
  const WORD file_device = word_at(g_reference, word_at(g_reference, 0x18) + 6u);
  const std::string want = format("Parallel ROM\n   BIOS DeviceID = 0x%04X \n   ASIC DeviceID = 0x%04X\n", file_device,
                                  card.device) +
                           "Flash type unknown.1\n";
  Check c;
  c.expect(id != 0xD5BF, "precondition: the window answers the defined flash ID");
  c.status(o, 1);
  c.facts(o);
  c.text(o.out, want, "output");
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  rom_unchanged(c, card);
  report(name, c, format("%s id-after-remap=%04X %s", card.name.c_str(), id, after.c_str()), &o);
}

// Without root the platform says so in one line and nothing is mapped.
void case_nonroot(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const std::string before = config_state(card);
  const std::string file = "/tmp/nonroot.rom";
  unlink(file.c_str());
  const Outcome o = run_child(
      [&] {
        prepare_system();
        rFlag = 1;
        return ComLnSave("0", file.c_str(), nullptr);
      },
      65534);
  Check c;
  c.status(o, 1);
  c.text(o.out, "tarnex: cannot open " + card.path + "/resource2: tarnex must run as root\n", "output");
  c.expect(!exists(file), "a file was written");
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  report(name, c, after, &o);
}

bool sysfs_write(const std::string& path, const std::string& text) { return write_text(path, text); }

// A driver bound before tarnex starts: one line, status 1, nothing touched.
void case_driver_refused(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  if (bound_driver(card).empty()) {
    const int rc = std::system((std::string("insmod ") + kDriverModule).c_str());
    if (rc != 0 && bound_driver(card).empty()) sysfs_write(std::string("/sys/bus/pci/drivers/") + kDriver + "/bind", card.name);
  }
  const std::string driver = bound_driver(card);
  const std::string before = config_state(card);
  const std::string file = "/tmp/driver.rom";
  unlink(file.c_str());
  const Outcome o = run_child([&] {
    prepare_system();
    rFlag = 1;
    return ComLnSave("0", file.c_str(), nullptr);
  });
  Check c;
  c.expect(driver == kDriver, "precondition: " + std::string(kDriver) + " not bound (" + driver + ")");
  c.status(o, 1);
  c.text(o.out,
         "tarnex: " + card.name + " is in use by the kernel driver " + kDriver + "; unbind it first: echo " +
             card.name + " > " + card.path + "/driver/unbind\n",
         "output");
  c.expect(!exists(file), "a file was written");
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  report(name, c, "driver=" + driver + " " + after, &o);
}

// A driver that binds while tarnex holds the register window: the kernel
// revokes the mapping, and the next access ends the run with one line.
void case_driver_revoked(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const std::string bind = std::string("/sys/bus/pci/drivers/") + kDriver + "/bind";
  const std::string unbind = std::string("/sys/bus/pci/drivers/") + kDriver + "/unbind";
  if (!bound_driver(card).empty()) sysfs_write(unbind, card.name);
  const std::string unbound = bound_driver(card);
  const std::string before = config_state(card);
  const DWORD reg_bar = dword_at(card.config, 0x18) & 0xFFFFFFF0u;
  const Outcome o = run_child([&] {
    prepare_system();
    FindAdapter();
    Window reg = RomMap(reg_bar);
    if (reg == nullptr) {
      fact("fail: register window not mapped");
      return 2;
    }
    fact(format("before=%08X", reg_read(reg, kRegConfigMirror)));
    std::fflush(stdout);
    if (!sysfs_write(bind, card.name)) fact("fail: bind refused");
    const DWORD value = reg_read(reg, kRegConfigMirror);
    fact(format("fail: the access after the bind returned %08X", value));
    return 3;
  });
  const std::string driver = bound_driver(card);
  const std::string during = config_state(card);
  sysfs_write(unbind, card.name);
  const std::string after = config_state(card);
  Check c;
  c.expect(unbound.empty(), "precondition: the driver did not unbind");
  c.status(o, 1);
  c.facts(o);
  c.text(o.out,
         format("tarnex: lost the mapping of %s at physical %08Xh: the kernel driver %s took it; unbind it "
                "first: echo %s > %s/driver/unbind\n",
                card.name.c_str(), reg_bar, kDriver, card.name.c_str(), card.path.c_str()),
         "output");
  c.expect(driver == kDriver, "precondition: the driver did not bind (" + driver + ")");
  // tarnex wrote no config register; what the driver's bind and unbind did
  // is the driver's and shown for the record.
  report(name, c, "before: " + before + " bound: " + during + " unbound: " + after, &o);
}

// ---- putting the card back ------------------------------------------------------------

// The definitions with the part named as the card's ROM window answers, so a
// program run goes on to erase and write (the window ignores both).
WORD write_program_config(const Card& card) {
  RomRemap(0);
  const WORD id = window_id(expected_rom_bar(card.device));
  write_text(kProgramConfig, read_text(kConfigFile) + format("rom %04X QEMU-ROM 10000 0\n", id));
  return id;
}

enum class Stage { kNone, kBefore, kSession, kErase, kWrite };

// Set before the child is forked; read by the hook inside it.
Stage g_stage = Stage::kNone;
int g_signal = 0;
std::string g_card_path;
std::string g_bind;  // a card to bind the driver to at the stage, instead of a signal

// Each flash step is shown with BAR0 and the ROM BAR as the card decodes them.
void stage_hook(linuxhost::GuardEvent event, unsigned count) {
  if (event == linuxhost::GuardEvent::kFlashCheckpoint) {
    const std::vector<BYTE> c = read_file(g_card_path + "/config");
    std::fprintf(stderr, "[flash step %u bar0=%08X rom=%08X]\n", count, dword_at(c, 0x10), dword_at(c, 0x30));
  }
  const bool now = (g_stage == Stage::kSession && event == linuxhost::GuardEvent::kCardWorkBegins) ||
                   (g_stage == Stage::kErase && event == linuxhost::GuardEvent::kFlashCheckpoint && count == 1) ||
                   (g_stage == Stage::kWrite && event == linuxhost::GuardEvent::kFlashCheckpoint && count == 2);
  if (!now) return;
  if (!g_bind.empty()) {
    write_text(std::string("/sys/bus/pci/drivers/") + kDriver + "/bind", g_bind);
    return;
  }
  raise(g_signal);
}

// A save or a program of adapter 0 as the entry runs it (signals handled),
// with the hook in place.
Outcome run_guarded(bool program, const std::string& file, const Card& card) {
  g_card_path = card.path;
  return run_child([&] {
    prepare_system(program ? kProgramConfig : kConfigFile);
    linuxhost::startup();
    linuxhost::guard_hook = stage_hook;
    if (g_stage == Stage::kBefore) raise(g_signal);
    if (!program) {
      rFlag = 1;
      return ComLnSave("0", file.c_str(), nullptr);
    }
    force = 1;  // the image is the other model's: past the identity checks to the flash
    return ComLnProgram("0", kReference, nullptr, 0);
  });
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every flash step showed BAR0 and the ROM BAR where the card had them.
void bars_never_moved(Check& c, const Outcome& o, const Card& card) {
  const std::string want = format("bar0=%08X rom=%08X", dword_at(card.config, 0x10), dword_at(card.config, 0x30) | 1);
  const int steps = count_of(o.err, "[flash step");
  c.expect(count_of(o.err, want) == steps, "BAR0 or the ROM BAR moved during the run (want " + want + " at every step)");
  c.expect(count_of(o.err, "not moving") == 0, "the run tried to move a BAR");
}

// The run without a signal: how far a program gets on a window that ignores
// writes, the card and the machine as they were.
Outcome g_plain_program;

void case_program_to_the_flash(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const WORD id = write_program_config(card);
  const std::string before = machine_state();
  g_stage = Stage::kNone;
  g_plain_program = run_guarded(true, "", card);
  const Outcome& o = g_plain_program;
  Check c;
  c.expect(o.exited, "killed by a signal");
  c.expect(count_of(o.err, "[flash step 1 ") == 1 && count_of(o.err, "[flash step 2 ") == 1,
           "the run did not reach the erase and a write burst");
  bars_never_moved(c, o, card);
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c, format("%s part %04X status=%d steps=%d", card.name.c_str(), id, o.status, count_of(o.err, "[flash step")),
         &o);
}

std::string signal_name(int sig) { return std::string("SIG") + sigabbrev_np(sig); }

const char* arrived(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "termination request";
    case SIGHUP: return "hang-up";
    case SIGQUIT: return "quit request";
    default: return "stop request";
  }
}

// A signal at one stage of a save or a program: held until the card is put
// back (the write, once begun, finished), then acted on, with a line each.
void case_signal(const std::string& name, const std::vector<Card>& cards, bool program, Stage stage, int sig) {
  const Card& card = cards[0];
  if (program) write_program_config(card);
  const std::string file = "/tmp/signal.rom";
  unlink(file.c_str());
  const std::string before = machine_state();
  g_stage = stage;
  g_signal = sig;
  const Outcome o = run_guarded(program, file, card);
  g_stage = Stage::kNone;
  Check c;
  const bool pause = sig == SIGTSTP;
  const int steps = count_of(o.err, "[flash step");
  const int plain_steps = count_of(g_plain_program.err, "[flash step");
  if (pause) {
    c.expect(o.stopped, "never stopped");
    c.status(o, program ? g_plain_program.status : 0);
  } else {
    c.expect(!o.exited && o.status == sig, format("not ended by %s (exited=%d status=%d)", signal_name(sig).c_str(), o.exited, o.status));
  }
  std::string lines;
  if (stage != Stage::kBefore) {
    lines = format("tarnex: %s received; %s before stopping\n", arrived(sig),
                   stage == Stage::kErase || stage == Stage::kWrite ? "finishing the ROM write" : "putting the card back");
    lines += format("tarnex: card put back; %s on %s\n", pause ? "pausing" : "stopping", signal_name(sig).c_str());
  }
  // The guard's lines, in order, each once.
  std::string said;
  for (std::size_t at = 0; at < o.err.size();) {
    const std::size_t end = std::min(o.err.find('\n', at), o.err.size());
    const std::string l = o.err.substr(at, end - at);
    if (l.rfind("tarnex: ", 0) == 0 && (l.find(" received; ") != std::string::npos || l.find("card put back;") != std::string::npos))
      said += l + "\n";
    at = end + 1;
  }
  c.text(said, lines, "signal lines");
  if (program) {
    // Never started (held from the first session, acted on when it closes,
    // before the flash session opens), or carried to the end the run
    // without a signal reaches.
    const int want = stage == Stage::kBefore || (stage == Stage::kSession && !pause) ? 0 : plain_steps;
    c.expect(steps == want, format("%d flash steps, want %d (the run without a signal takes %d)", steps, want,
                                   plain_steps));
    bars_never_moved(c, o, card);
  } else if (!pause) {
    c.expect(!exists(file), "a file was written");
  }
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c, format("%s steps=%d %s", card.name.c_str(), steps, config_state(card).c_str()), &o);
}

// A driver bound between the erase and the first write burst: the run stops
// at the next flash step with the card's configuration put back.
void case_driver_mid_write(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const std::string unbind = std::string("/sys/bus/pci/drivers/") + kDriver + "/unbind";
  if (!bound_driver(card).empty()) write_text(unbind, card.name);
  write_program_config(card);
  const std::string before = machine_state();
  const std::string card_before = config_state(card);
  g_stage = Stage::kWrite;
  g_bind = card.name;
  const Outcome o = run_guarded(true, "", card);
  g_bind.clear();
  g_stage = Stage::kNone;
  const std::string driver = bound_driver(card);
  const std::string card_after = config_state(card);
  write_text(unbind, card.name);
  Check c;
  c.expect(driver == kDriver, "precondition: the driver did not bind (" + driver + ")");
  c.status(o, 1);
  const std::string line = "tarnex: the kernel driver " + std::string(kDriver) + " took " + card.name +
                           " during the run; stopped before the next flash write, configuration put back; unbind it "
                           "first: echo " + card.name + " > " + card.path + "/driver/unbind\n";
  c.expect(o.out.size() >= line.size() && o.out.compare(o.out.size() - line.size(), line.size(), line) == 0,
           "the run did not end with the driver line");
  c.expect(count_of(o.err, "[flash step") == 2, format("%d flash steps, want 2", count_of(o.err, "[flash step")));
  c.expect(card_after == card_before, "config space changed: " + card_before + " -> " + card_after);
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed after the unbind: " + change);
  report(name, c, "bound: " + card_after, &o);
}

// A card whose ROM the session cannot reach (no ROM BAR, or none assigned) or
// whose register BAR holds no address: one line, a session error, nothing touched.
void case_unreachable(const std::string& name, const std::vector<Card>& cards, unsigned offset, const std::string& line,
                      const std::string& error) {
  const Card& card = cards[0];
  const DWORD saved = dword_at(card.config, offset);
  if (offset != 0) write_config(card, offset, 0);
  const std::string before = machine_state();
  const std::string file = "/tmp/unreachable.rom";
  unlink(file.c_str());
  const Outcome o = run_child([&] {
    prepare_system();
    rFlag = 1;
    return ComLnSave("0", file.c_str(), nullptr);
  });
  const std::string change = first_change(before, machine_state());
  if (offset != 0) write_config(card, offset, saved);
  Check c;
  c.expect(o.exited, "killed by a signal");
  c.text(o.err, line, "standard error");
  c.expect(o.out.find(error) != std::string::npos, "no \"" + error + "\" on standard output");
  c.expect(!exists(file), "a file was written");
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c, format("%s status=%d %s", card.name.c_str(), o.status, config_state(card).c_str()), &o);
}

// A blank flash: saved as it reads and programmed with the ROM window where
// the kernel put it (BAR0 never moved).
void case_blank(const std::string& name, const std::vector<Card>& cards, bool program) {
  const Card& card = cards[0];
  const std::vector<BYTE> rom = read_file(card.path + "/config");
  if (program) {
    RomRemap(0);
    write_text(kProgramConfig, read_text(kConfigFile) + "rom FFFF BLANK-ROM 10000 0\n");
  }
  const std::string file = "/tmp/blank.rom";
  unlink(file.c_str());
  const std::string before = machine_state();
  g_stage = Stage::kNone;
  const Outcome o = run_guarded(program, file, card);
  Check c;
  c.expect(o.exited, "killed by a signal");
  bars_never_moved(c, o, card);
  if (program) {
    c.expect(count_of(o.err, "[flash step") >= 2, "the run did not reach the erase and a write burst");
  } else {
    c.status(o, 0);
    const std::vector<BYTE> got = read_file(file);
    c.expect(!got.empty() && std::all_of(got.begin(), got.end(), [](BYTE b) { return b == 0xFF; }),
             format("saved %zu bytes, not all FFh", got.size()));
  }
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c, format("%s status=%d steps=%d %s", card.name.c_str(), o.status, count_of(o.err, "[flash step"),
                         config_state(card).c_str()), &o);
}

// What lies around the card: a bridge in front of it, a device with a 64-bit
// BAR0, other devices' ports. Config writes, windows and port writes there
// are refused with a line, and nothing changes.
void case_surroundings(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  Card bridge, bar64, io_device;
  for (const Card& f : all_functions()) {
    if (f.config.size() < 64) continue;
    const BYTE type = f.config[0x0E] & 0x7F;
    if (type == 1 && f.config[0x19] == card.bus) bridge = f;
    if (type == 0 && f.config[0x0B] != 0x03 && (f.config[0x10] & 0x7) == 0x4) bar64 = f;
    if (type == 0 && f.config[0x0B] != 0x03 && io_device.name.empty())
      for (int i = 0; i < 6; ++i)
        if ((dword_at(f.config, 0x10 + 4 * i) & 1) && (dword_at(f.config, 0x10 + 4 * i) & ~3u) != 0) io_device = f;
  }
  const std::string before = machine_state();
  // The bridge's memory window, and a page of it no BAR of the card holds.
  const DWORD window = dword_at(bridge.config, 0x20);
  const DWORD limit = ((window >> 16) & 0xFFF0u) << 16 | 0xFFFFFu;
  DWORD spare = limit & ~0xFFFu;
  const DWORD bar64_low = dword_at(bar64.config, 0x10) & ~0xFu;
  WORD io_port = 0;
  for (int i = 0; i < 6 && !io_device.name.empty(); ++i)
    if (dword_at(io_device.config, 0x10 + 4 * i) & 1) {
      io_port = static_cast<WORD>(dword_at(io_device.config, 0x10 + 4 * i) & ~3u);
      break;
    }
  const Outcome o = run_child([&] {
    prepare_system();
    for (const linuxhost::MemoryBar& b : linuxhost::current_memory_bars()) {
      if (linuxhost::device_name(b.device) == bar64.name)
        fact(format("bar64 index=%d address=%llX size=%llX", b.index, static_cast<unsigned long long>(b.address),
                    static_cast<unsigned long long>(b.size)));
      if (b.address <= spare && spare - b.address < b.size)
        fact(format("fail: page %08X lies in BAR %d of %s", spare, b.index, linuxhost::device_name(b.device).c_str()));
    }
    PCI_ww(bridge.bus, bridge.devfn, 0x04, 0x0000);
    PCI_ww(bar64.bus, bar64.devfn, 0x04, 0x0000);
    if (RomMap(spare) != nullptr) fact("fail: a window inside the bridge's range, outside the card");
    if (RomMap(bar64_low) != nullptr) fact("fail: a window on the 64-bit BAR0 of another device");
    if (RomMap(dword_at(bar64.config, 0x14)) != nullptr) fact("fail: a window at the upper half of a 64-bit BAR0");
    if (io_port != 0) port_out8(io_port, 0x00);
    return 0;
  });
  const std::string change = first_change(before, machine_state());
  Check c;
  c.expect(!bridge.name.empty() && !bar64.name.empty(), "precondition: no bridge or no 64-bit BAR0 device");
  c.status(o, 0);
  c.facts(o);
  // The kernel's own line for the 64-bit BAR: both halves, one BAR.
  const std::string res = read_text(bar64.path + "/resource");
  unsigned long long start = 0, end = 0;
  std::sscanf(res.c_str(), "%llx %llx", &start, &end);
  c.text(o.facts.substr(0, o.facts.find('\n') + 1),
         format("bar64 index=0 address=%llX size=%llX\n", start, end - start + 1), "64-bit BAR0 decoding");
  std::string want = "tarnex: dropped a configuration write to " + bridge.name +
                     " at 04h: tarnex opens display adapters only\n"
                     "tarnex: dropped a configuration write to " + bar64.name +
                     " at 04h: tarnex opens display adapters only\n" +
                     format("tarnex: refusing to map physical %08Xh: no memory BAR of a PCI device holds it\n", spare) +
                     format("tarnex: refusing to map physical %08Xh: it lies in BAR 0 of ", bar64_low) + bar64.name +
                     ", not a display adapter\n" +
                     format("tarnex: refusing to map physical %08Xh: no memory BAR of a PCI device holds it\n",
                            dword_at(bar64.config, 0x14));
  if (io_port != 0)
    want += format("tarnex: dropped a write to I/O port %04Xh: no I/O BAR of a display adapter decodes it\n", io_port);
  c.text(o.err, want, "standard error");
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c, format("bridge %s window up to %08X, 64-bit BAR0 on %s, ports of %s", bridge.name.c_str(), limit,
                         bar64.name.c_str(), io_device.name.c_str()),
         &o);
}

// ---- the display card a driver holds --------------------------------------------------

void rehearse_held_save(const std::string& name, const std::vector<Card>& free, const Card& held);

// Config space as a driver-held card keeps it: every byte but the status
// register, which the card's own work changes.
std::string full_config(const Card& card) {
  const Card now = read_card(card.name);
  std::string s;
  for (std::size_t i = 0; i < now.config.size(); ++i)
    if (i != 6 && i != 7) s += format("%02X", now.config[i]);
  return s;
}

// The usual bench: the display card held by its kernel driver, another card
// to work on. The held card is passed over (adapter 0 is the free one), named
// by the listing, and its configuration and binding stay as they were.
void cases_held_display(const std::vector<Card>& cards) {
  std::vector<Card> held, free;
  if (const int rc = std::system((std::string("insmod ") + kDriverModule).c_str()); rc != 0)
    std::printf("VMINFO insmod %s: status %d\n", kDriverModule, rc);
  for (const Card& c : cards) (bound_driver(c).empty() ? free : held).push_back(c);
  Check setup;
  setup.expect(held.size() == 1 && free.size() == 1 && bound_driver(held[0]) == kDriver &&
                   held[0].devfn < free[0].devfn,
               format("precondition: want the held card first, then a free one; %zu held, %zu free", held.size(),
                      free.size()));
  report("held-bench", setup, held.empty() ? "" : held[0].name + " held by " + bound_driver(held[0]), nullptr);
  if (!setup.failures.empty()) return;
  const std::string held_before = full_config(held[0]);
  case_save("held-save", free, 0);
  case_checksum("held-checksum", free);
  case_listing("held-listing", free, held);
  case_program("held-program", free);
  // rehearsed, the held card is left out of the copy: the copy's adapter 0 is the free card too
  rehearse_held_save("held-rehearse-save", free, held[0]);
  Check c;
  const std::string held_after = full_config(held[0]);
  c.expect(held_after == held_before, "the held card's config space changed: " + first_change(held_before, held_after));
  c.expect(bound_driver(held[0]) == kDriver, "the held card's driver is now \"" + bound_driver(held[0]) + "\"");
  report("held-untouched", c, held[0].name + " " + config_state(held[0]) + " driver " + bound_driver(held[0]), nullptr);
}

// ---- one run at a time ------------------------------------------------------------------

constexpr const char* kAtiRun = "/bin/tarnex-atirun";  // the ATI commands, started as tarnex starts
constexpr const char* kCapture = "/bin/tarnex-capture";

// The start of a run's output on one line, for a case's result line.
std::string one_line(const std::string& text) {
  std::string s = text.substr(0, 80);
  for (char& ch : s)
    if (ch == '\n') ch = '/';
  return s;
}

// A file, or a directory of files (a capture's), gone.
void remove_tree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') unlink((path + "/" + e->d_name).c_str());
    closedir(dir);
    rmdir(path.c_str());
  }
  unlink(path.c_str());
}

struct Run {
  std::vector<std::string> args;
  std::string file;  // what a save writes, a capture's machine file
  pid_t pid = -1;
  int status = -1;
  bool exited = false;
  std::string out, err;
};

// Starts every run of the list at once (they wait on one pipe, then exec)
// and collects them.
void run_together(std::vector<Run>& runs) {
  std::fflush(stdout);
  int gate[2];
  if (pipe(gate) != 0) return;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string out = format("/tmp/together-%zu.out", i), err = format("/tmp/together-%zu.err", i);
    runs[i].pid = fork();
    if (runs[i].pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      close(gate[1]);
      char go = 0;
      if (chdir(kWorkDir) != 0 || read(gate[0], &go, 1) != 0) _exit(120);  // end of file: go
      std::vector<char*> argv;
      for (const std::string& a : runs[i].args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  close(gate[0]);
  close(gate[1]);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    int status = 0;
    waitpid(runs[i].pid, &status, 0);
    runs[i].exited = WIFEXITED(status);
    runs[i].status = runs[i].exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    runs[i].out = read_text(format("/tmp/together-%zu.out", i));
    runs[i].err = read_text(format("/tmp/together-%zu.err", i));
  }
}

// Pairs of runs started at once on the boot card, whose ROM BAR every run
// sizes with all ones (its kernel resource is the shadow copy): a save with
// a save (every tenth pair a capture with a save), or a save with a program.
// One of a pair that overlaps must refuse at once, naming the other, and
// change nothing; every save that ran is the card's ROM, and the cards end as
// they began.
void case_one_run_at_a_time(const std::string& name, const std::vector<Card>& cards, int pairs, bool program) {
  const Card& card = cards[0];
  std::vector<std::string> before;
  for (const Card& k : cards) before.push_back(config_state(k));
  const std::string machine_before = machine_state();
  const std::vector<BYTE> image = expected_image(card.device);
  const WORD file_device = word_at(g_reference, word_at(g_reference, 0x18) + 6u);
  const std::string program_text =
      format("Parallel ROM\n   BIOS DeviceID = 0x%04X \n   ASIC DeviceID = 0x%04X\n", file_device, card.device) +
      "Flash type unknown.1\n";
  Check c;
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int refused = 0, saved = 0, programmed = 0, captured = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    std::vector<Run> runs(2);
    for (int k = 0; k < 2; ++k) {
      runs[k].file = format("/tmp/pair-%d-%d.rom", pair, k);
      runs[k].args = {kAtiRun, "save", "0", runs[k].file};
    }
    if (program) {
      runs[1].args = {kAtiRun, "program", "0", kReference};
    } else if (pair % 10 == 4) {
      runs[1].file = format("/tmp/pair-%d-capture", pair);
      runs[1].args = {kCapture, "--out", runs[1].file};
    }
    for (const Run& r : runs) remove_tree(r.file);
    run_together(runs);
    for (int k = 0; k < 2; ++k) {
      const Run& r = runs[k];
      const Run& other = runs[1 - k];
      const std::string what = format("pair %d run %d (%s)", pair, k, r.args[1].c_str());
      const std::string refusal = format("tarnex: process %d (%s) is already working on the cards; try again once "
                                         "it has ended\n",
                                         other.pid, other.args[0] == kCapture ? "tarnex-capture" : "tarnex-atirun");
      if (r.exited && r.status == 1 && r.out == refusal) {
        ++refused;
        if (!r.err.empty()) c.failures.push_back(what + ": refused with standard error \"" + one_line(r.err) + "\"");
        if (exists(r.file)) c.failures.push_back(what + ": refused, yet wrote " + r.file);
        continue;
      }
      if (r.args[1] == "save") {
        ++saved;
        const std::vector<BYTE> got = read_file(r.file);
        if (!r.exited || r.status != 0 || r.out != save_text(r.file, image) || got != image)
          c.failures.push_back(what + format(": status %d, %zu bytes saved, output \"", r.status, got.size()) +
                               one_line(r.out) + "\"");
      } else if (r.args[1] == "program") {
        ++programmed;
        if (!r.exited || r.status != 1 || r.out != program_text)
          c.failures.push_back(what + format(": status %d, output \"", r.status) + one_line(r.out) + "\"");
      } else {
        ++captured;
        if (!r.exited || (r.status != 0 && r.status != 2) || r.out.find("wrote " + r.file + "/machine.json\n") ==
                                                                  std::string::npos)
          c.failures.push_back(what + format(": status %d, output \"", r.status) + one_line(r.out) + "\"");
      }
    }
    if (c.failures.size() > 8) break;  // enough to see what went wrong
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  c.expect(refused > 0, "no run was ever refused: the pairs never overlapped");
  std::string states;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string after = config_state(cards[i]);
    c.expect(after == before[i], cards[i].name + " config space changed: " + before[i] + " -> " + after);
    states += " " + after;
  }
  const std::string change = first_change(machine_before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c,
         format("%d pairs in %.1f s: %d refused, %d saves, %d programs, %d captures ran;%s", pairs, seconds, refused,
                saved, programmed, captured, states.c_str()),
         nullptr);
}

// ---- rehearsals ---------------------------------------------------------------------------

// tarnex --rehearse runs the line on a simulated copy first. QEMU's cards sit
// on no AGP or PCI Express link, so tarnex's own line ends at the family line
// with status 1 on the card and on the copy alike: the rehearsal stops there.
// tarnex-atirun, the ATI commands on a command line of their own, takes
// --rehearse as tarnex does and reaches the card.
constexpr const char* kRehearsalLine = "tarnex: rehearsal on a copy of the card: status ";

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// Private directories a rehearsal left in /tmp.
std::string rehearsal_leftovers() {
  std::string left;
  if (DIR* dir = opendir("/tmp")) {
    while (const dirent* e = readdir(dir))
      if (std::strncmp(e->d_name, "tarnex-rehearse.", 16) == 0) left += std::string(" /tmp/") + e->d_name;
    closedir(dir);
  }
  return left;
}

// A rehearsed read goes on to the card: its line says status 0 and "now the
// card", and the console after it, the status and the file saved are the
// plain run's.
void case_rehearse_goes_on(const std::string& name, const std::vector<Card>& cards,
                           const std::vector<std::string>& plain, const std::string& file, const std::string& note = "") {
  const Card& card = cards[0];
  const std::string path = std::string(kWorkDir) + "/" + file;
  const std::string before = machine_state();
  unlink(path.c_str());
  const double t0 = seconds_now();
  const Outcome p = run_program(plain);
  const double t1 = seconds_now();
  const std::vector<BYTE> plain_file = read_file(path);
  unlink(path.c_str());
  std::vector<std::string> rehearsed = plain;
  rehearsed.insert(rehearsed.begin() + 1, "--rehearse");
  const Outcome o = run_program(rehearsed);
  const double t2 = seconds_now();
  const std::vector<BYTE> rehearsed_file = read_file(path);
  const std::string line = first_line(o.out);
  Check c;
  c.status(o, p.status);
  c.expect(line.rfind(std::string(kRehearsalLine) + "0 [tarnex-sim: virtual time ", 0) == 0 && line.size() > 15 &&
               line.compare(line.size() - 15, 15, "; now the card\n") == 0,
           "the first line is not the rehearsal's status 0, now the card");
  c.text(o.out.substr(line.size()), p.out, "console after the rehearsal's line");
  c.expect(rehearsed_file == plain_file, format("the file saved is %zu bytes, the plain run's %zu",
                                                rehearsed_file.size(), plain_file.size()));
  c.expect(note.empty() || o.err.find(note) != std::string::npos, "no \"" + note + "\" on standard error");
  c.expect(rehearsal_leftovers().empty(), "left behind:" + rehearsal_leftovers());
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c,
         format("%s status=%d file=%zu bytes, plain run %.2fs, rehearsed %.2fs (the rehearsal adds %.2fs) %s",
                card.name.c_str(), o.status, rehearsed_file.size(), t1 - t0, t2 - t1, (t2 - t1) - (t1 - t0),
                config_state(card).c_str()),
         &o);
}

void rehearse_held_save(const std::string& name, const std::vector<Card>& free, const Card& held) {
  case_rehearse_goes_on(name, free, {kAtiRun, "save", "0", "rehearsed.rom"}, "rehearsed.rom",
                        "tarnex: --rehearse: " + held.name + " is held by the kernel driver " + kDriver +
                            ": left out of the copy\n");
}

// A rehearsed program the copy refuses: the rehearsal's line alone, with the
// copy's status and its last line; the card's configuration space and ROM as
// they were, and nothing the copy wrote (error.log) left behind.
void case_rehearse_stops(const std::string& name, const std::vector<Card>& cards, const std::vector<std::string>& args,
                         const std::string& last, const std::string& note) {
  const Card& card = cards[0];
  const std::string log = std::string(kWorkDir) + "/error.log";
  unlink(log.c_str());
  const std::string before = machine_state();
  const std::string card_before = config_state(card);
  const Outcome o = run_program(args);
  Check c;
  c.status(o, 1);
  const std::string line = first_line(o.out);
  c.expect(line.rfind(std::string(kRehearsalLine) + "1 [tarnex-sim: virtual time ", 0) == 0,
           "the first line is not the rehearsal's status 1 with the simulator's summary");
  c.expect(line.find("; stopped, the card untouched (the copy's last line: \"" + last + "\")\n") != std::string::npos,
           "the line does not end with the copy's last line \"" + last + "\"");
  c.expect(o.out == line, "the card's run printed after the rehearsal's line");
  c.expect(note.empty() || o.err.find(note) != std::string::npos, "no \"" + note + "\" on standard error");
  c.expect(!exists(log), "error.log written in the working directory");
  c.expect(rehearsal_leftovers().empty(), "left behind:" + rehearsal_leftovers());
  const std::string card_after = config_state(card);
  c.expect(card_after == card_before, "config space changed: " + card_before + " -> " + card_after);
  rom_unchanged(c, card);
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c, card.name + " " + card_after, &o);
}

// A rehearsed program the copy takes (the copy told its part is the flash the
// definitions name, which QEMU's ROM is not): the copy's flash then holds the
// image, the rehearsal goes on, and the card's run is the plain one, which
// stops at the unknown flash with the ROM as it was.
void case_rehearse_program_goes_on(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  const std::string before = config_state(card);
  const double t0 = seconds_now();
  const Outcome p = run_program({kAtiRun, "program", "0", kReference});
  const double t1 = seconds_now();
  const Outcome o = run_program({kAtiRun, "--rehearse", "--part", "SST39VF010", "program", "0", kReference});
  const double t2 = seconds_now();
  const std::string line = first_line(o.out);
  Check c;
  c.status(o, p.status);
  c.expect(line.rfind(std::string(kRehearsalLine) + "0 [", 0) == 0 && line.find("]; now the card\n") != std::string::npos,
           "the first line is not the rehearsal's status 0, now the card");
  c.expect(line.find(" [tarnex-sim: virtual time ") != std::string::npos, "no summary of the simulator's in the line");
  c.expect(line.find(", bytes changed 0]") == std::string::npos, "the copy's flash did not change");
  c.text(o.out.substr(line.size()), p.out, "console after the rehearsal's line");
  const std::string after = config_state(card);
  c.expect(after == before, "config space changed: " + before + " -> " + after);
  rom_unchanged(c, card);
  report(name, c, format("%s the rehearsal adds %.2fs %s", card.name.c_str(), (t2 - t1) - (t1 - t0), after.c_str()), &o);
}

// The reference image with another device ID in its PCI data structure (the
// byte sum kept): an image for another card.
std::string write_wrong_image() {
  std::vector<BYTE> image = expected_image(0x5159);
  const WORD pcir = word_at(image, 0x18);
  image[pcir + 6u] = 0x34;
  image[pcir + 7u] = 0x12;
  image[6] = static_cast<BYTE>(image[6] + 0x59 + 0x51 - 0x34 - 0x12);
  const std::string path = std::string(kWorkDir) + "/wrong.rom";
  write_text(path, std::string(image.begin(), image.end()));
  return "wrong.rom";
}

// Ctrl-C while the line is rehearsed reaches the whole process group, as from
// a terminal. Wherever it lands (the capture holds it until the card is put
// back; the copy's run ends by it), the run ends by the signal with the card
// as it was, no private directory left, and the card's run never begun.
// after 0: the copy's own run sends it (tarnex-atirun interrupt-group), so it
// lands while the copy runs.
void case_rehearse_interrupted(const std::string& name, const std::vector<Card>& cards, useconds_t after) {
  const Card& card = cards[0];
  const std::string before = machine_state();
  g_interrupt_after = after;
  const Outcome o = after != 0 ? run_program({kAtiRun, "--rehearse", "--part", "SST39VF010", "program", "0", kReference})
                               : run_program({kAtiRun, "--rehearse", "interrupt-group"});
  g_interrupt_after = 0;
  Check c;
  c.expect(!o.exited && o.status == SIGINT,
           format("not ended by SIGINT (%s %d)", o.exited ? "exit status" : "signal", o.status));
  c.expect(o.out.find("Parallel ROM") == std::string::npos && o.out.find("now the card") == std::string::npos,
           "the card's run began");
  c.expect(rehearsal_leftovers().empty(), "left behind:" + rehearsal_leftovers());
  rom_unchanged(c, card);
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  if (after == 0) c.expect(o.out.empty(), "the rehearsal said more than nothing");
  const char* where = after == 0 ? "sent by the copy's run"
                      : o.err.find("putting the card back") != std::string::npos ? "held by the capture"
                                                                                  : "before the rehearsal's line";
  report(name, c, format("SIGINT %u us after the start: %s; %s", static_cast<unsigned>(after), where,
                         config_state(card).c_str()),
         &o);
}

// Without tarnex-sim beside it (nor installed): refused in one line, nothing touched.
void case_rehearse_no_simulator(const std::string& name, const std::vector<Card>& cards) {
  const Card& card = cards[0];
  mkdir("/tmp/alone", 0755);
  std::system("cp /bin/tarnex-atirun /tmp/alone/tarnex-atirun");
  const std::string before = machine_state();
  const Outcome o = run_program({"/tmp/alone/tarnex-atirun", "--rehearse", "checksum"});
  Check c;
  c.status(o, 1);
  c.expect(o.out.rfind("tarnex: --rehearse: tarnex-atirun-sim not found (neither /tmp/alone/tarnex-atirun-sim nor ", 0) == 0 &&
               o.out.find("): the copy cannot run; nothing was touched\n") != std::string::npos &&
               o.out.find('\n') == o.out.size() - 1,
           "not the one line naming the simulator");
  const std::string change = first_change(before, machine_state());
  c.expect(change.empty(), "machine changed: " + change);
  report(name, c, config_state(card), &o);
}

// ---- the boots --------------------------------------------------------------------------

using CaseList = std::vector<std::function<void()>>;

int run_boot(const std::string& boot) {
  g_reference = read_file(kReference);
  const std::vector<Card> cards = ati_cards();
  std::printf("VMINFO boot=%s reference=%zu bytes, image %u bytes, ati cards:", boot.c_str(), g_reference.size(),
              image_length_of(g_reference));
  for (const Card& c : cards) {
    // The kernel's line for the ROM: the shadow copy at C0000h for the boot card.
    const std::string res = read_text(c.path + "/resource");
    std::size_t line = 0;
    for (int i = 0; i < linuxhost::kRomResource && line != std::string::npos; ++i) line = res.find('\n', line) + 1;
    const std::string rom_line = line == std::string::npos ? "" : res.substr(line, res.find('\n', line) - line);
    std::printf(" %s=%04X:%04X(rom resource %s, boot_vga %s)", c.name.c_str(), c.vendor, c.device, rom_line.c_str(),
                read_text(c.path + "/boot_vga").substr(0, 1).c_str());
  }
  std::printf("\n");
  if (g_reference.size() < 0x400 || cards.empty()) {
    std::printf("VMCASE setup FAIL no reference file or no ATI card\n");
    return 1;
  }
  CaseList cases;
  if (boot == "pc-rv100") {
    cases = {[&] { case_family("family"); },
             [&] { case_save("save", cards, 0); },
             [&] { case_windows("windows", cards, 0); },
             [&] { case_checksum("checksum", cards); },
             [&] { case_info("info", cards); },
             [&] { case_listing("listing", cards); },
             [&] { case_program("program", cards); },
             [&] { case_nonroot("nonroot", cards); },
             [&] { case_program_to_the_flash("program-to-the-flash", cards); },
             [&] { case_signal("signal-save-before", cards, false, Stage::kBefore, SIGINT); },
             [&] { case_signal("signal-save-session", cards, false, Stage::kSession, SIGTERM); },
             [&] { case_signal("signal-save-pause", cards, false, Stage::kSession, SIGTSTP); },
             [&] { case_signal("signal-program-before", cards, true, Stage::kBefore, SIGHUP); },
             [&] { case_signal("signal-program-session", cards, true, Stage::kSession, SIGQUIT); },
             [&] { case_signal("signal-program-erase", cards, true, Stage::kErase, SIGINT); },
             [&] { case_signal("signal-program-write", cards, true, Stage::kWrite, SIGTERM); },
             [&] { case_signal("signal-program-pause", cards, true, Stage::kWrite, SIGTSTP); },
             [&] { case_signal("signal-program-hangup", cards, true, Stage::kWrite, SIGHUP); },
             [&] {
               case_unreachable("rom-bar-unassigned", cards, 0x30,
                                "tarnex: " + cards[0].name +
                                    " has no ROM address assigned (ROM BAR 30h reads 00000000h); its ROM is neither "
                                    "decoded nor mapped\n",
                                "Rom mapping error.");
             },
             [&] {
               case_unreachable("register-bar-zero", cards, 0x18,
                                "tarnex: refusing to map physical 00000000h: no memory BAR of a PCI device holds it\n",
                                "Reg mapping error.");
             },
             [&] { case_rehearse_goes_on("rehearse-save", cards, {kAtiRun, "save", "0", "rehearsed.rom"}, "rehearsed.rom"); },
             [&] { case_rehearse_goes_on("rehearse-checksum", cards, {kAtiRun, "checksum"}, ""); },
             // tarnex's own line: the copy, like the card, has no supported family
             [&] {
               case_rehearse_stops("rehearse-tarnex-save", cards, {kTarnex, "--rehearse", "-s", "rehearsed.rom"},
                                   "This VGA card is UNKNOWN", "");
             },
             [&] {
               case_rehearse_stops("rehearse-tarnex-checksum", cards, {kTarnex, "-c", "--rehearse"},
                                   "This VGA card is UNKNOWN", "");
             },
             [&] {
               const std::string wrong = write_wrong_image();
               case_rehearse_stops("rehearse-wrong-image", cards, {kAtiRun, "--rehearse", "program", "0", wrong},
                                   "Error: ASIC DeviceID does not match with BIOS file \"" + wrong + "\" DeviceID!", "");
             },
             [&] {
               case_rehearse_stops("rehearse-no-flash", cards, {kAtiRun, "--rehearse", "program", "0", kReference},
                                   "Flash type unknown.1",
                                   " answers the ID cycles with ");
             },
             [&] {
               case_rehearse_stops("rehearse-part-rom", cards,
                                   {kAtiRun, "--rehearse", "--part", "rom", "program", "0", kReference},
                                   "Flash type unknown.1", "");
             },
             [&] { case_rehearse_program_goes_on("rehearse-program-goes-on", cards); },
             [&] { case_rehearse_interrupted("rehearse-interrupted", cards, 20000); },
             [&] { case_rehearse_interrupted("rehearse-interrupted-copy", cards, 0); },
             [&] { case_rehearse_no_simulator("rehearse-no-simulator", cards); }};
  } else if (boot == "pc-held-display") {
    cases = {[&] { cases_held_display(cards); }};
  } else if (boot == "pc-at-once-1" || boot == "pc-at-once-2") {
    // A hundred pairs, shared by two VMs that run side by side.
    cases = {[&] { case_one_run_at_a_time("at-once-saves", cards, 25, false); },
             [&] { case_one_run_at_a_time("at-once-save-program", cards, 25, true); }};
  } else if (boot == "q35-rv100-pcie-displays") {
    cases = {[&] { case_family_pcie("family-pcie-display"); }, [&] { case_save("save", cards, 0); }};
  } else if (boot == "pc-rage128p") {
    cases = {[&] { case_save("save", cards, 0); },
             [&] { case_checksum("checksum", cards); },
             [&] { case_info("info", cards); },
             [&] { case_driver_refused("driver-refused", cards); },
             [&] { case_driver_revoked("driver-revoked", cards); },
             [&] { case_save("save-after-unbind", cards, 0); },
             [&] { case_program_to_the_flash("program-to-the-flash", cards); },
             [&] { case_driver_mid_write("driver-mid-write", cards); }};
  } else if (boot == "pc-blank-rom") {
    cases = {[&] { case_blank("blank-save", cards, false); }, [&] { case_blank("blank-program", cards, true); }};
  } else if (boot == "pc-no-rom-bar") {
    cases = {[&] {
      case_unreachable("no-rom-bar", cards, 0,
                       "tarnex: " + cards[0].name +
                           " has no ROM address assigned (ROM BAR 30h reads 00000000h); its ROM is neither decoded nor "
                           "mapped\n",
                       "Rom mapping error.");
    }};
  } else if (boot == "q35-bridge") {
    cases = {[&] { case_save("save", cards, 0); }, [&] { case_surroundings("surroundings", cards); }};
  } else if (boot == "q35-two-cards") {
    if (cards.size() != 2) {
      std::printf("VMCASE setup FAIL %zu ATI cards, want 2\n", cards.size());
      return 1;
    }
    cases = {[&] { case_save("save-0", cards, 0); }, [&] { case_save("save-1", cards, 1); },
             [&] { case_windows("windows-0", cards, 0); }, [&] { case_windows("windows-1", cards, 1); },
             [&] { case_listing("listing", cards); }};
  } else {
    std::printf("VMCASE setup FAIL unknown boot %s\n", boot.c_str());
    return 1;
  }
  for (const auto& run : cases) run();
  std::printf("VMDONE %s failed=%d\n", boot.c_str(), g_failed);
  std::fflush(stdout);
  return g_failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vm
}  // namespace tarnex

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BOOT\n", argv[0]);
    return 2;
  }
  return tarnex::vm::run_boot(argv[1]);
}
