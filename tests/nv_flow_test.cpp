// The NVIDIA command line end to end on simulated PCs: options, the force
// prompt, save, program (bare image, vendor file, already programmed, two
// boards), the host clock register, and every failure's signal and status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "front/tarnex.h"
#include "harness.h"
#include "nv_rom.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"
#include "settings/options.h"
#include "sim/flash_view.h"
#include "sim/machine_file.h"
#include "sim/nv_gpu.h"
#include "sim/pci_device.h"
#include "sim/register_file.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

// Expected in each run that gets past the usage text, even when no command is recognised. Rows
// whose argument must not start a command use it as proof that the program went on without
// printing the usage.
constexpr const char* kWarning =
    "The attached monitor may flicker\nas the PROM pins are enabled and disabled!\n\n";
// Just the beginning of the usage text, so rewording the rest of it leaves the tests alone. The
// leading line break is part of the match.
constexpr const char* kUsageStart = "\nExample of use: TARNEX -p BIOS.ROM\n";
// gpu_json seeds this register with 0x3F000001 under the JSON key "0xC040"; change the two
// together. On a GPU that takes the override it reads 0x0F000001 during the ROM work, that is,
// with bits 28 and 29 cleared.
constexpr std::uint32_t kHostClock = 0xC040;

// The defaults describe a parallel board with device ID 0x0322 holding old.rom. Tests fill this
// with designated initializers, which C++ requires in declaration order, so moving a field breaks
// the calls that name it together with another.
struct Gpu {
  int bus = 1;
  // Hex text that goes into the JSON as it stands. build_nv43 compares it as text with the
  // default, so keep this spelling in step with the one there.
  const char* device_id = "0x0322";
  const char* part = "SST39VF010";
  // Has an effect only while strap is null: it then selects 0x60000000 instead of 0x0. It does not
  // choose the part, so a serial board needs a serial part named as well.
  bool serial = false;
  // A file name in the scratch directory, which the tests write before they build the machine. An
  // empty string leaves the "image" key out of the JSON altogether.
  const char* image = "old.rom";
  const char* strap = nullptr;    // else by the part's kind
  // Raw JSON members without a leading comma; gpu_json adds the separator when the text is not
  // empty.
  std::string extra_flash = "";   // spliced into "flash"
  std::string extra_nvidia = "";  // spliced into "nvidia"
};

// Builds the device from the inside out: the flash object first, then the "nvidia" object around
// it, then the PCI device. No text is escaped, so names holding quotes or backslashes would break
// the JSON.
std::string gpu_json(const Gpu& g) {
  std::string flash = std::string("{\"part\": \"") + g.part + "\"" +
                      (*g.image ? std::string(", \"image\": \"") + g.image + "\"" : "") +
                      (g.extra_flash.empty() ? "" : ", " + g.extra_flash) + "}";
  // An explicit strap wins over the serial flag. The default for a serial board sets bits 29 and
  // 30 together; EitherStrapBitMakesTheRomSerial covers each bit alone.
  std::string nv = std::string("{\"strap\": \"") + (g.strap ? g.strap : g.serial ? "0x60000000" : "0x0") +
                   "\", \"registers\": {\"0xC040\": \"0x3F000001\"}, \"flash\": " + flash +
                   (g.extra_nvidia.empty() ? "" : ", " + g.extra_nvidia) + "}";
  return "{\"bus\": " + std::to_string(g.bus) + ", \"device\": 0, \"kind\": \"nvidia\", \"vendor\": \"0x10de\", " +
         "\"device_id\": \"" + g.device_id + "\", \"capabilities\": [\"pm\", \"pcie\"], \"nvidia\": " + nv + "}";
}

// An integrated display adapter of another maker on PCI Express.
std::string integrated_display() {
  // Class 0x030000 is a VGA-compatible display controller in the PCI class codes. With no "nvidia"
  // object it adds no flash, so in a machine that lists it first flash index 0 is still the NVIDIA
  // card's.
  return "{\"bus\": 0, \"device\": 2, \"kind\": \"other\", \"vendor\": \"0x8086\", \"device_id\": \"0x0412\", "
         "\"class\": \"0x030000\", \"capabilities\": [\"pm\", \"pcie\"]}";
}

// Base 16 accepts the "0x" prefix, so the string that goes into the JSON also yields the number
// for the image: "0x0141" gives 0x0141. Text that is not a number throws.
std::uint16_t id_of(const char* device_id) { return static_cast<std::uint16_t>(std::stoul(device_id, nullptr, 16)); }

// GoogleTest makes a new fixture for each test, so files and machines do not carry over from one
// to the next. The scratch directory is declared first and therefore outlives the machine, since
// members are destroyed in reverse order.
struct Flow : testing::Test {
  ScratchDir dir;
  // Replaced by build, which ends the life of the previous machine; a reference taken from flash()
  // before that must not be used afterwards. Between builds the flash contents and counters carry
  // over from run to run.
  std::unique_ptr<sim::Machine> machine;
  RunResult result;

  // Old and new image are asked for with the same device ID and different seeds, so a new image
  // passes the card checks and can still be told apart from the old one in the flash.
  Bytes old_image(const char* dev = "0x0322") { return nv_rom({.device = id_of(dev), .seed = 3}); }
  Bytes new_image(const char* dev = "0x0322") { return nv_rom({.device = id_of(dev), .seed = 4}); }

  // Starts again from the image files on disk, with empty flash logs. Tests call it between runs
  // when the earlier run has changed the flash.
  void build(const std::vector<std::string>& devices) { machine = machine_from_json(machine_json(devices)); }
  // The board as an NV43 (unless it names another GPU) holding the old
  // image; new.rom from the file, when there is one.
  void build_nv43(Gpu g, Bytes (*file)()) {
    // The image carries 0x0141 to agree with the board set up below. The tests use that ID because
    // it takes the host clock override, while a board with 0x0322 leaves the register alone.
    write_file("old.rom", old_image("0x0141"));
    if (file != nullptr) write_file("new.rom", file());
    // The default and an explicit "0x0322" cannot be told apart here, so no case going through
    // this helper can run on that GPU. Another ID such as "0x7777" is kept. The Gpu came by value,
    // so the parameter table is not changed.
    if (std::string(g.device_id) == "0x0322") g.device_id = "0x0141";
    build({gpu_json(g)});
  }
  // The keys answer the program's prompts. Each call overwrites result, so check one run before
  // starting the next.
  void go(const std::vector<std::string>& args, const std::string& keys = "") {
    result = run(*machine, args, keys);
  }
  // Counts flash parts in machine order, not GPUs: an empty socket has no entry. An index past the
  // end throws from at() instead of returning a wrong part.
  sim::FlashView& flash(std::size_t i = 0) { return *machine->flashes().at(i).view; }
  // Compares just the first image.size() bytes; what lies behind them needs its own check, as the
  // vendor file tests do with 0xFF. The size is tested first because this form of std::equal would
  // otherwise read past the end of the flash contents.
  bool holds(std::size_t i, const Bytes& image) {
    const Bytes v = flash(i).host_view();
    return v.size() >= image.size() && std::equal(image.begin(), image.end(), v.begin());
  }
  // Equal contents alone would miss a part erased and rewritten with the same bytes, so both
  // counters must be zero too. They run on from build, so after a programming run on the same
  // machine compare program_operations before and after instead.
  bool untouched(std::size_t i) {
    // A mistyped index passes here as well, so use the position of a part that exists when the
    // check is meant to prove something.
    if (i >= machine->flashes().size()) return true;  // an empty socket
    return flash(i).host_view() == flash(i).initial_host_view && flash(i).flash_log().erases == 0 &&
           flash(i).flash_log().program_operations == 0;
  }
  // Error-signal tones (10 ms) of the run; a successful program adds one.
  std::size_t short_tones() {
    // The length must be exactly 10 ms; tones of another length are left out. A successful program
    // gives 1, a failure gives 0, 2 or 3 depending on what went wrong.
    return static_cast<std::size_t>(std::count_if(machine->tones().begin(), machine->tones().end(),
                                                  [](const sim::Tone& t) { return t.length_ns == 10 * sim::kNsPerMs; }));
  }
  // Access statistics of one register on the gpu-th device that has a register file. Empty
  // statistics come back when the register was not accessed or there is no such GPU, so a count of
  // 0 writes also covers a register that was never reached.
  sim::RegisterFile::Stats reg(std::size_t gpu, std::uint32_t offset) {
    std::size_t seen = 0;
    for (const auto& d : machine->devices()) {
      const sim::RegisterFile* f = d->register_file();
      if (f == nullptr) continue;
      // The count must move on for each device with a register file and for no other. With gpu = 1
      // the first such device compares 0 with 1 and is skipped, the second compares 1 with 1 and
      // is searched.
      if (seen++ != gpu) continue;
      for (const auto& a : f->accessed())
        if (a.offset == offset) return a.stats;
    }
    return {};
  }
  // The present value, whether or not the program accessed the register, counting GPUs as reg
  // does. A GPU that does not exist gives 0, so expect a value other than 0 from it.
  std::uint32_t reg_value(std::size_t gpu, std::uint32_t offset) {
    std::size_t seen = 0;
    for (const auto& d : machine->devices())
      if (const sim::RegisterFile* f = d->register_file(); f != nullptr && seen++ == gpu) return f->value(offset);
    return 0;
  }
  bool has(const std::string& text) { return result.out.find(text) != std::string::npos; }
  // Stronger than has: it also proves that nothing was printed after the tail. The length check
  // must come first, because with 3 bytes of output and a tail of 5 the unsigned difference would
  // wrap and compare would throw.
  bool ends_with(const std::string& tail) {
    return result.out.size() >= tail.size() && result.out.compare(result.out.size() - tail.size(), tail.size(), tail) == 0;
  }
  // What the run report says of every flash: no erase, no program operation, no byte changed.
  std::string report_changes() { return flash_changes(*machine, result.status); }
};

// ---- options ----

struct OptionCase {
  // Becomes part of the GoogleTest name, so it must be unique within the suite and made of
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* programmed;  // the file whose image ends in the ROM, or null
  // Also decides two opposite checks: with the usage text neither the monitor warning nor the PCI
  // base address line may appear, and without it both must.
  bool usage;
  const char* shows;  // a text the console must hold, or null
};

// Flow already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class NvOptions : public Flow, public testing::WithParamInterface<OptionCase> {};

// Runs each command line on a fresh board holding old.rom and judges it by status, console and
// flash contents together.
TEST_P(NvOptions, PickTheCommandAndTheFile) {
  const OptionCase& c = GetParam();
  write_file("old.rom", old_image());
  // FILE.ROM and B.ROM hold the same image, so the flash cannot tell which one was used; the
  // "Writing Flash with file" line does. A.ROM and AS.ROM are left out on purpose: a row that
  // opened one of them would fail.
  write_file("FILE.ROM", new_image());
  write_file("B.ROM", new_image());
  build({gpu_json({})});
  go(c.args);
  EXPECT_EQ(result.status, c.status) << result.out;
  if (c.programmed != nullptr) {
    EXPECT_TRUE(has(std::string("Writing Flash with file ") + c.programmed + ".\n")) << result.out;
    EXPECT_TRUE(holds(0, new_image()));
  } else {
    EXPECT_TRUE(untouched(0));
  }
  // Comparing the two booleans checks both directions: the usage text must be there when expected
  // and absent when not.
  EXPECT_EQ(has(kUsageStart), c.usage);
  // the usage text comes before the GPU is touched
  EXPECT_EQ(has("NV PCI base address"), !c.usage);
  EXPECT_EQ(has(kWarning), !c.usage);
  if (c.shows != nullptr) {
    EXPECT_TRUE(has(c.shows)) << result.out;
  }
}

// The usage text comes for no arguments or "-?" but not for an unknown switch, which ends with
// status 0. A plain name replaces one attached to the switch ("-pA.ROM B.ROM" programs B.ROM), and
// once a command has its name a second command and its name are ignored.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, NvOptions,
    testing::Values(OptionCase{"none", {}, 1, nullptr, true, nullptr},
                    OptionCase{"usage", {"-?"}, 1, nullptr, true, nullptr},
                    OptionCase{"plain_name_only", {"AS.ROM"}, 0, nullptr, false, nullptr},
                    OptionCase{"unknown_letter", {"-x"}, 0, nullptr, false, nullptr},
                    OptionCase{"lone_dash", {"-"}, 0, nullptr, false, nullptr},
                    OptionCase{"first_command_counts", {"-v", "-c"}, 0, nullptr, false, "Sign On Message"},
                    OptionCase{"upper_case_attached", {"-PFILE.ROM"}, 0, "FILE.ROM", false, nullptr},
                    OptionCase{"slash", {"/pFILE.ROM"}, 0, "FILE.ROM", false, nullptr},
                    OptionCase{"plain_after_replaces", {"-pA.ROM", "B.ROM"}, 0, "B.ROM", false, nullptr},
                    OptionCase{"plain_before", {"FILE.ROM", "-p"}, 0, "FILE.ROM", false, nullptr},
                    OptionCase{"no_name", {"-p"}, 1, nullptr, false, "Cannot open file: .\n"},
                    OptionCase{"later_ignored", {"-p", "FILE.ROM", "-s", "B.ROM"}, 0, "FILE.ROM", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Completes the row first_command_counts: a row can demand one text but cannot forbid another, so
// the absence of the checksum is checked here.
TEST_F(Flow, FirstCommandOnlyShowsNoChecksum) {
  write_file("old.rom", old_image());
  build({gpu_json({})});
  go({"-v", "-c"});
  EXPECT_FALSE(has("ROM Check Sum"));
}

// An absolute path is a file name wherever it stands, whatever its second
// character; "/" with a letter and no further "/" is still a switch. {dir} is
// the scratch directory (the current one): /usr/..{dir}/new.rom is new.rom
// under a name that would read as the force switch.
struct PathCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* shows;       // what the console must hold
  bool programmed;         // new.rom's image ends in the ROM
  const char* saved;       // the file the ROM is saved to, or null
  // Left off by rows that meet no prompt. It stands last so that those rows can end at the saved
  // field.
  std::string keys = "";
};

class NvPaths : public Flow, public testing::WithParamInterface<PathCase> {};

// Besides the expected text it checks that no other command left a trace, either on the console or
// as a file in the directory.
TEST_P(NvPaths, AbsolutePathIsAFileName) {
  const PathCase& c = GetParam();
  // Five is the length of the placeholder. If the scratch directory were /tmp/x,
  // "/usr/..{dir}/new.rom" would become "/usr/../tmp/x/new.rom". The search starts over after each
  // replacement, so it ends only because the directory's own path does not hold the placeholder.
  const auto with_dir = [&](std::string text) {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path());
    return text;
  };
  write_file("old.rom", old_image());
  write_file("new.rom", new_image());
  build({gpu_json({})});
  // The placeholders are filled in here because the parameter table is built before this test's
  // scratch directory exists.
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(with_dir(a));
  go(args, c.keys);
  // This text also sets what must be absent: of the seven texts in the loop below, one may appear
  // only if it is part of this one. A row expecting "Writing Flash with file ..." thus forbids the
  // other six, and a row expecting the monitor warning forbids all seven.
  const std::string shows = with_dir(c.shows);
  EXPECT_EQ(result.status, c.status) << result.out;
  EXPECT_TRUE(has(shows)) << result.out;
  // no command ran but the one meant
  for (const char* other : {"WARNING !!!", "Sign On Message", "ROM Check Sum", "Successfully created",
                            "Cannot open file", "Writing Flash", kUsageStart})
    EXPECT_EQ(has(other), shows.find(other) != std::string::npos) << other << "\n" << result.out;
  if (c.programmed) {
    EXPECT_TRUE(holds(0, new_image()));
  } else {
    EXPECT_TRUE(untouched(0));
  }
  // nothing made in the directory but the saved file
  std::vector<std::string> names;
  // The order of a directory listing is unspecified, hence the sort. Every entry is taken, so a
  // temporary file left behind by a save fails the comparison too.
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"new.rom", "old.rom"};
  // The saved file must equal the old image, since a save reads the ROM and does not change it.
  if (c.saved != nullptr) {
    want.push_back(c.saved);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(read_bytes(c.saved), old_image());
  }
  EXPECT_EQ(names, want);
}

// Still holds the placeholder; the test expands it together with the arguments before searching
// the console.
constexpr const char* kWritesNew = "Writing Flash with file {dir}/new.rom.\n";

// /usr/.., /var/.. and /sys/.. lead back to the root, so those names open the scratch file while
// their second character is a switch letter. /proc/self/cwd is Linux's link to the current
// directory. /cdrom/x.rom must not exist on the test host; /srv/new.rom is never opened, as that
// row gives no command.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, NvPaths,
    testing::Values(
        PathCase{"after_p", {"-p", "{dir}/new.rom"}, 0, kWritesNew, true, nullptr},
        PathCase{"after_upper_slash_p", {"/P", "{dir}/new.rom"}, 0, kWritesNew, true, nullptr},
        PathCase{"before_p", {"{dir}/new.rom", "-p"}, 0, kWritesNew, true, nullptr},
        PathCase{"attached_to_dash_p", {"-p{dir}/new.rom"}, 0, kWritesNew, true, nullptr},
        PathCase{"after_s", {"-s", "{dir}/saved.rom"}, 0, "Successfully created {dir}/saved.rom.\n", false, "saved.rom"},
        // the second character names a command letter
        PathCase{"p_letter", {"/proc/self/cwd/new.rom", "-p"}, 0, "Writing Flash with file /proc/self/cwd/new.rom.\n",
                 true, nullptr},
        PathCase{"u_letter", {"/usr/..{dir}/new.rom", "-p"}, 0, "Writing Flash with file /usr/..{dir}/new.rom.\n",
                 true, nullptr},
        PathCase{"v_letter", {"/var/..{dir}/new.rom", "-p"}, 0, "Writing Flash with file /var/..{dir}/new.rom.\n",
                 true, nullptr},
        PathCase{"s_letter", {"/sys/..{dir}/new.rom", "-p"}, 0, "Writing Flash with file /sys/..{dir}/new.rom.\n",
                 true, nullptr},
        PathCase{"c_letter_missing_file", {"/cdrom/x.rom", "-p"}, 1, "Cannot open file: /cdrom/x.rom.\n", false, nullptr},
        PathCase{"s_letter_alone", {"/srv/new.rom"}, 0, kWarning, false, nullptr},
        // a second "/" makes the whole argument a path, switch letter or not
        PathCase{"slash_p_with_a_path_attached", {"/p{dir}/new.rom"}, 0, kWarning, false, nullptr},
        // the switches without a second "/" as before
        PathCase{"slash_p_attached", {"/pnew.rom"}, 0, "Writing Flash with file new.rom.\n", true, nullptr},
        PathCase{"slash_s_attached", {"/Sout.rom"}, 0, "Successfully created out.rom.\n", false, "out.rom"},
        PathCase{"slash_v", {"/v"}, 0, "Sign On Message", false, nullptr},
        PathCase{"slash_c", {"/C"}, 0, "ROM Check Sum", false, nullptr},
        PathCase{"slash_u", {"/u", "new.rom"}, 0, "WARNING !!! Are you sure to force flashing?(y/n) n\n", false, nullptr,
                 "n"},
        PathCase{"slash_usage", {"/?"}, 1, kUsageStart, false, nullptr},
        PathCase{"lone_slash", {"/"}, 0, kWarning, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- force prompt ----

TEST_F(Flow, ForcePromptDeclinedEndsBeforeTheGpu) {
  // One machine serves all three runs: a declined run must leave the flash untouched, so the
  // counters have to stay at zero throughout.
  write_file("old.rom", old_image());
  write_file("foreign.rom", nv_rom({.subsystem = 0x9999, .seed = 5}));
  build({gpu_json({})});
  // Anything but yes counts as no, including a stray letter and the Enter key. The key is echoed
  // after the prompt, and declining ends with status 0, not as a failure.
  for (const char* key : {"n", "x", "\r"}) {
    go({"-u", "foreign.rom"}, key);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(has(std::string("WARNING !!! Are you sure to force flashing?(y/n) ") + key + "\n"));
    EXPECT_FALSE(has("NV PCI base address"));
    EXPECT_TRUE(untouched(0));
  }
}

// The same file goes through both ways: "-u" skips the comparison with the card after a yes, "-p"
// stops at it. The capital Y counts as yes.
TEST_F(Flow, ForcePromptConfirmedProgramsAForeignBoardsImage) {
  write_file("old.rom", old_image());
  const Bytes foreign = nv_rom({.subsystem = 0x9999, .seed = 5});
  write_file("foreign.rom", foreign);
  build({gpu_json({})});
  go({"-u", "foreign.rom"}, "Y");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(has("(y/n) Y\n\n"));
  EXPECT_TRUE(holds(0, foreign));
  // without it the card check refuses the same file before the part is touched
  build({gpu_json({})});
  // The machine was built again just before, which puts old.rom back into the part; without that
  // it would still hold the foreign image and its program counter would not be zero.
  go({"-p", "foreign.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has("\nThe VGA BIOS file does not match with VGA card!\n\nFlash Update Failed.\n")) << result.out;
  EXPECT_TRUE(untouched(0));
}

// ---- save ----

TEST_F(Flow, SaveWritesTheRomImage) {
  write_file("old.rom", old_image());
  build({gpu_json({})});
  go({"-s", "saved.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  // Equality of the whole file also fixes its length: 49152 bytes, the size of the image.
  EXPECT_EQ(read_bytes("saved.rom"), old_image());
  EXPECT_TRUE(has("Opened saved.rom successfully.\nChecking for supported EEPROM...\n"));
  EXPECT_TRUE(has("ROM size = 49152 bytes\nSuccessfully created saved.rom.\n"));
  // The exact set of names shows that no temporary file stays behind.
  EXPECT_EQ(names_in(), (std::set<std::string>{"old.rom", "saved.rom"}));
  EXPECT_TRUE(untouched(0));
}

TEST_F(Flow, FailedSaveLeavesTheOldFileAsItWas) {
  Bytes zero_length = old_image();
  // Byte 2 of a PCI expansion ROM gives its length in units of 512 bytes; the usual image has
  // 0x60, and 0x60 * 512 = 49152. With 0 the image has no length to read.
  zero_length[2] = 0;
  write_file("zero.rom", zero_length);
  struct Case {
    Gpu gpu;
    const char* tail;
  };
  // The first case fails while opening the PROM pins, before a part is identified; the second gets
  // further and fails when the ROM is sized. Either way the existing save file must survive.
  const Case cases[] = {
      {{.extra_nvidia = "\"prom_pins\": \"stuck\""},
       "Checking for supported EEPROM...\nError: Could not enable the PROM pins!\nError: accessing EEPROM\n"},
      {{.image = "zero.rom"},
       "Error: found zero ROM size.\nError: Getting ROM size.\nERROR: Reading EEPROM to file.\n"},
  };
  for (const Case& c : cases) {
    write_file("old.rom", old_image());
    // Text that cannot come from a ROM, so a truncated, emptied or partly written file shows at
    // once.
    write_file("saved.rom", std::string("precious"));
    build({gpu_json(c.gpu)});
    go({"-s", "saved.rom"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(ends_with(c.tail)) << result.out;
    EXPECT_EQ(short_tones(), 2u);
    EXPECT_EQ(read_file("saved.rom"), "precious");
    EXPECT_EQ(names_in(), (std::set<std::string>{"old.rom", "saved.rom", "zero.rom"}));
    EXPECT_EQ(report_changes(), "");
  }
}

TEST_F(Flow, SaveOverALinkWritesItsTargetAndKeepsTheFilesMode) {
  write_file("old.rom", old_image());
  write_file("target.rom", std::string("old contents"));
  // Owner-only permissions differ from what a newly created file normally gets, so a save that
  // makes a new file without taking over the mode fails the check below.
  std::filesystem::permissions("target.rom", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink("target.rom", "link.rom");
  build({gpu_json({})});
  go({"-s", "link.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  // is_symlink looks at the link itself. A save that moved its finished file over link.rom would
  // leave a regular file there and target.rom with the old contents.
  EXPECT_TRUE(std::filesystem::is_symlink("link.rom"));
  EXPECT_EQ(read_bytes("target.rom"), old_image());
  // status follows links, and target.rom must still have exactly the two permission bits set
  // above.
  EXPECT_EQ(std::filesystem::status("target.rom").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(names_in(), (std::set<std::string>{"link.rom", "old.rom", "target.rom"}));
}

TEST_F(Flow, SaveToADirectoryFailsToOpenIt) {
  // a name that is no regular file is opened as it stands, never replaced
  write_file("old.rom", old_image());
  std::filesystem::create_directory("dir.rom");
  build({gpu_json({})});
  go({"-s", "dir.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ends_with("Cannot open file: dir.rom.\n")) << result.out;
  EXPECT_TRUE(std::filesystem::is_directory("dir.rom"));
  // Three tones, as for a file that cannot be created; a save that fails on the board gives two.
  EXPECT_EQ(short_tones(), 3u);
}

// The parent directories do not exist, so neither the file nor a temporary one beside it can be
// made.
TEST_F(Flow, SaveThatCannotCreateItsFileSignalsThree) {
  write_file("old.rom", old_image());
  build({gpu_json({})});
  go({"-s", "no/such/dir.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has("Cannot open file: no/such/dir.rom.\n"));
  EXPECT_EQ(short_tones(), 3u);
}

TEST_F(Flow, SaveRefusesALinkAnotherUserPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  write_file("old.rom", old_image());
  write_file("secret", "root only");
  // The planted link belongs to user 65534, the number the refusal names. The target is readable
  // and writable for root, so only the check of the link's owner stands between the save and the
  // file.
  plant_link("secret", "saved.rom");
  build({gpu_json({})});
  go({"-s", "saved.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ends_with("Not writing through the link 'saved.rom': it belongs to user 65534\n")) << result.out;
  EXPECT_EQ(short_tones(), 3u);
  EXPECT_EQ(read_file("secret"), "root only");
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status("saved.rom")));
}

TEST_F(Flow, SaveOnAFullDiskSaysTheWriteFailedAndKeepsTheOldFile) {
  write_file("old.rom", old_image("0x0141"));
  build({gpu_json({.device_id = "0x0141"})});
  // 32 KB of old contents, written before the limit below takes effect, which would not allow a
  // file of that size.
  const std::string old_save(0x8000, 'o');
  write_file("saved.rom", old_save);
  {
    // 16 KB, less than the 49152 bytes of the image, so the write fails partway. The block ends
    // the limit right after the run, before the checks that follow.
    FileSizeLimit full(0x4000);
    go({"-s", "saved.rom"});
  }
  EXPECT_EQ(result.status, 1);
  // "File too large" is the system's text for EFBIG, the error a write gets at the file size
  // limit. The size line before it shows that the ROM had been sized before the write failed.
  EXPECT_TRUE(ends_with("ROM size = 49152 bytes\nERROR: Writing image file: File too large.\n")) << result.out;
  EXPECT_EQ(short_tones(), 3u);
  EXPECT_EQ(read_file("saved.rom"), old_save);
  EXPECT_EQ(names_in(), (std::set<std::string>{"old.rom", "saved.rom"}));
  EXPECT_EQ(reg_value(0, kHostClock), 0x3F000001u);
}

// A destination that takes the bytes slowly (a pipe nobody drains) must not
// hold the card with its PROM pins open and the host clock cleared: the ROM
// is read and the card put back before the file is written.
TEST_F(Flow, SaveWritesTheFileOnlyOnceTheCardIsPutBack) {
  write_file("old.rom", old_image("0x0141"));
  build({gpu_json({.device_id = "0x0141"})});
  ASSERT_EQ(mkfifo("saved.rom", 0644), 0);
  // A non-blocking open of the read end succeeds without a writer, and with a reader in place the
  // program's own open for writing does not wait.
  const int reader = open("saved.rom", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // One page of 4096 bytes against an image of 49152: the writer has to stall long before the end,
  // which gives the other thread a moment to look at the card.
  ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  // prom_open belongs to the simulated NVIDIA GPU and not to the general device, so the device has
  // to be found by its type.
  const sim::NvGpu* gpu = nullptr;
  for (const auto& d : machine->devices())
    if (const auto* g = dynamic_cast<const sim::NvGpu*>(d.get())) gpu = g;
  ASSERT_NE(gpu, nullptr);
  std::atomic<bool> done{false};
  // This and the two variables below are plain, not atomic: the thread writes them and the test
  // reads them only after join, which orders the accesses.
  bool prom_open_while_writing = false;
  std::uint32_t host_clock_while_writing = 0;
  Bytes got;
  std::thread drain([&] {
    // the pipe full: the save is stalled in its write, the card as it left it
    int queued = 0;
    // Waits until the pipe is full, but at most 20000 * 500 us = 10 s, or until the run is over,
    // so that a save that writes nothing cannot hang the test.
    for (int i = 0; i < 20000 && !done && queued < 4096; ++i) {
      ioctl(reader, FIONREAD, &queued);
      usleep(500);
    }
    // Read while the save is blocked in its write, so the state of the card is the one in which
    // the program began writing the file. Had it written first and restored later, the pins would
    // still be open here.
    prom_open_while_writing = gpu->prom_open();
    host_clock_while_writing = reg_value(0, kHostClock);
    BYTE buf[4096];
    for (;;) {
      // The read end is non-blocking: EAGAIN means empty for now, 0 means the writer has closed.
      // Data was already queued before this loop, so 0 does not mean that the writer has yet to
      // come.
      const ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      else if (n == 0 || (errno == EAGAIN && done)) break;
      else usleep(500);
    }
  });
  go({"-s", "saved.rom"});
  // Set after the run has returned, so an empty pipe from now on is the end and not a pause. The
  // join must follow before the results are used and before the descriptor the thread reads from
  // is closed.
  done = true;
  drain.join();
  close(reader);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_FALSE(prom_open_while_writing);
  EXPECT_EQ(host_clock_while_writing, 0x3F000001u);
  EXPECT_EQ(got, old_image("0x0141"));
}

// ---- program ----

TEST_F(Flow, ProgramsABareImageComparesAndShowsTheRevision) {
  write_file("old.rom", old_image());
  write_file("new.rom", new_image());
  build({gpu_json({})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(holds(0, new_image()));
  EXPECT_TRUE(has("ROM file and chip PCI Vendor, Device IDs match.\n"));
  // One unbroken text, so it fixes the order too: the whole ROM is compared after the update, and
  // the version is read from the chip afterwards.
  EXPECT_TRUE(has("\nFlash Update Successful.\nComparing entire ROM.\nROM size = 49152 bytes\n"
                  "Compared EEPROM with new.rom successfully, no miscompares.\nGetting ROM version and checksum.\n"
                  "ROM size = 49152 bytes\nEEPROM BIOS version is :  4.03.02.01\n"))
      << result.out;
  EXPECT_EQ(short_tones(), 1u);  // the closing beep
}

// The file is the very image the board was built with. The run ends with status 0 and without an
// erase or program operation.
TEST_F(Flow, BareImageAlreadyInTheRomEndsWithoutTouchingIt) {
  write_file("old.rom", old_image());
  build({gpu_json({})});
  go({"-p", "old.rom"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(has("\nRom already programmed.\n"));
  EXPECT_TRUE(untouched(0));
}

TEST_F(Flow, VendorFileProgramsOnlyTheImageForThisCard) {
  write_file("old.rom", old_image());
  romimage::VendorSlots slots;
  slots.images[1] = nv_rom({.subsystem = 0x4444, .seed = 8});  // another board
  // 32 KB, shorter than the 48 KB old image, so the test can also see that the bytes from 0x8000
  // on were erased and not refilled.
  const Bytes mine = nv_rom({.length = 0x8000, .seed = 9});
  slots.images[2] = mine;
  // Asked for with the same default IDs as the image before it, so it would suit this card as
  // well; that the ROM ends up holding the earlier one shows that the first matching slot is
  // taken.
  slots.images[3] = nv_rom({.seed = 10});  // follows in the file
  write_file("vendor.bin", romimage::build_vendor_file(slots));
  build({gpu_json({})});
  go({"-p", "vendor.bin"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(has("Compared EEPROM with vendor.bin successfully, no miscompares.\n")) << result.out;
  EXPECT_FALSE(has("does not match"));
  const Bytes v = flash(0).host_view();
  EXPECT_TRUE(std::equal(mine.begin(), mine.end(), v.begin()));
  // nothing of the next image was written past it
  EXPECT_TRUE(std::all_of(v.begin() + mine.size(), v.end(), [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(short_tones(), 1u);

  // run again: the card already holds that image
  const std::uint64_t programs = flash(0).flash_log().program_operations;
  // The counter still holds the first run's operations, so the check compares it with its value
  // before this run and not with zero.
  go({"-p", "vendor.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(has("\nThe current BIOS version is the newest.\n"));
  EXPECT_EQ(flash(0).flash_log().program_operations, programs);
}

// Both images have the card's vendor and device ID but another subsystem, so the ID line reports a
// match and the run fails afterwards. The message about a file that does not match the card, seen
// with a bare image, must not appear.
TEST_F(Flow, VendorFileWithoutThisCardsImageTouchesNothing) {
  write_file("old.rom", old_image());
  romimage::VendorSlots slots;
  slots.images[0] = nv_rom({.subsystem = 0x4444, .seed = 8});
  slots.images[4] = nv_rom({.subsystem = 0x5555, .seed = 9});
  write_file("vendor.bin", romimage::build_vendor_file(slots));
  build({gpu_json({})});
  go({"-p", "vendor.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has("ROM file and chip PCI Vendor, Device IDs match.\n\nFlash Update Failed.\n")) << result.out;
  EXPECT_FALSE(has("does not match"));
  EXPECT_EQ(short_tones(), 2u);
  EXPECT_TRUE(untouched(0));
}

TEST_F(Flow, TextFileIsNotAVendorFileAndFails) {
  write_file("old.rom", old_image());
  write_file("notes.txt", std::string("hello, this is not a BIOS\n"));
  build({gpu_json({})});
  go({"-p", "notes.txt"}, "n");  // its "PCI IDs" cannot match either
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has("The file is not for Korvalen VGA BIOS !!!\n"));
  EXPECT_TRUE(untouched(0));
}

// Every refusal on a GPU that takes the host clock override: its status,
// signal and message, the flash untouched, the register put back.
struct RefusalCase {
  const char* name;
  // Passed through build_nv43, so a row that leaves the device ID alone runs on 0x0141 and not on
  // the default.
  Gpu gpu;
  Bytes (*file)();  // null: no file written
  std::string keys;
  const char* tail;  // how the console ends
  std::size_t tones;
  // Last and with a default, so that programming rows can leave it out while the version, checksum
  // and save rows give their own.
  std::vector<std::string> args = {"-p", "new.rom"};
};

Bytes other_device() { return nv_rom({.device = 0x0322, .seed = 4}); }
// Passes the file checks, so a row using it fails because of the board or the part and not because
// of the file.
Bytes good_file() { return nv_rom({.device = 0x0141, .seed = 4}); }
// Vendor and device ID agree with the board and the subsystem does not, which gets past the ID
// question and stops at the card check.
Bytes foreign_board() { return nv_rom({.device = 0x0141, .subsystem = 0x9999, .seed = 5}); }
Bytes empty_file() { return {}; }
Bytes off_the_page_boundary() {
  Bytes b = good_file();
  // 49152 is a multiple of 128 (384 pages), and 16 bytes more make 49168, which is not. The file
  // then ends inside a page.
  b.resize(b.size() + 0x10, 0xFF);
  return b;
}
Bytes vendor_image_without_length() {
  romimage::VendorSlots slots;
  slots.images[0] = nv_rom({.device = 0x0141, .seed = 8});
  Bytes f = romimage::build_vendor_file(slots);
  // The image in slot 0 begins at 0x200 in the built file, and byte 2 of an image is its length in
  // 512-byte units.
  f[0x200 + 2] = 0;  // the image for this card says it holds no bytes
  return f;
}
Bytes vendor_without_this_card() {
  romimage::VendorSlots slots;
  slots.images[0] = nv_rom({.device = 0x0141, .subsystem = 0x4444, .seed = 8});
  slots.images[4] = nv_rom({.device = 0x0141, .subsystem = 0x5555, .seed = 9});
  return romimage::build_vendor_file(slots);
}

class NvRefusal : public Flow, public testing::WithParamInterface<RefusalCase> {};

// Compares the failure's status, last words and tones, then shows from the flash log and from the
// run report that nothing was changed.
TEST_P(NvRefusal, LeavesThePartAsItWas) {
  const RefusalCase& c = GetParam();
  build_nv43(c.gpu, c.file);
  go(c.args, c.keys);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ends_with(c.tail)) << result.out;
  EXPECT_EQ(short_tones(), c.tones);
  EXPECT_EQ(report_changes(), "");
  EXPECT_TRUE(untouched(0));
  // the host clock register cleared for the ROM work and back after the failure
  EXPECT_EQ(reg(0, kHostClock).first_written, 0x0F000001u);
  EXPECT_EQ(reg_value(0, kHostClock), 0x3F000001u);
  // Matters for the rows that save: a failed save must not leave a new file. The other rows do not
  // name this file.
  EXPECT_FALSE(file_exists("saved.rom"));
}

const Gpu kPinsStuck = {.extra_nvidia = "\"prom_pins\": \"stuck\""};
// The empty image name keeps the "image" key out of the JSON, and the serial flag sets the strap
// so that the serial way of finding a part is taken.
const Gpu kEmptySerialSocket = {.part = "none", .serial = true, .image = ""};
constexpr const char* kPinsMessage = "Error: Could not enable the PROM pins!\nError: accessing EEPROM\n";
constexpr const char* kNoPartMessage = "Supported EEPROM not found.\nERROR: Supported EEPROM not found.\n";

// Tones tell the stages apart: 0 when the user declines or the file to program cannot be opened or
// read, 2 when the board, the part or the card check fails. Rows with a null file function use
// their own args or expect the missing file.
INSTANTIATE_TEST_SUITE_P(
    Program, NvRefusal,
    testing::Values(
        RefusalCase{"pci_ids_declined", {}, other_device, "n",
                    "            chip PCI Vendor, Device ID (10DEh,0141h)\nContinue anyway? [y|n]n\n", 0},
        RefusalCase{"pins_stuck", kPinsStuck, good_file, "", kPinsMessage, 2},
        RefusalCase{"empty_serial_socket", kEmptySerialSocket, good_file, "", kNoPartMessage, 2},
        RefusalCase{"another_boards_image", {}, foreign_board, "",
                    "\nThe VGA BIOS file does not match with VGA card!\n\nFlash Update Failed.\n", 2},
        RefusalCase{"vendor_file_without_this_card", {}, vendor_without_this_card, "",
                    "ROM file and chip PCI Vendor, Device IDs match.\n\nFlash Update Failed.\n", 2},
        // a parallel part that reads as data to the ID query takes the serial MXIC row: no erase for it
        RefusalCase{"no_erase_for_the_part", {.part = "W29EE011"}, good_file, "", "\nEEPROM erase Failed.\n", 2},
        // a part the erase would clear and the page write then refuse: refused before the erase
        RefusalCase{"erase_then_page_write_refusal", {.part = "W29C011A"}, off_the_page_boundary, "",
                    "ERROR! Call to program a buffer NOT on 128 byte boundary ... Aborting.\n\nFlash Update Failed.\n", 2},
        RefusalCase{"page_write_refusal", {.part = "SST29EE010"}, off_the_page_boundary, "",
                    "ERROR! Call to program a buffer NOT on 128 byte boundary ... Aborting.\n"
                    "Error: Programming cycle had an error ... Aborting.\n\nFlash Update Failed.\n", 2},
        RefusalCase{"missing_file", {}, nullptr, "", "Cannot open file: new.rom.\n", 0},
        RefusalCase{"empty_file", {}, empty_file, "", "ERROR! Error reading file into buffer.\n", 0},
        RefusalCase{"vendor_image_without_length", {}, vendor_image_without_length, "",
                    "ERROR! Error reading file into buffer.\n", 0},
        RefusalCase{"version_pins_stuck", kPinsStuck, nullptr, "", kPinsMessage, 2, {"-v"}},
        RefusalCase{"checksum_pins_stuck", kPinsStuck, nullptr, "", kPinsMessage, 2, {"-c"}},
        RefusalCase{"save_pins_stuck", kPinsStuck, nullptr, "", kPinsMessage, 2, {"-s", "saved.rom"}},
        RefusalCase{"save_empty_socket", kEmptySerialSocket, nullptr, "", kNoPartMessage, 2, {"-s", "saved.rom"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The W29EE011 takes only the six-cycle ID entry, which tarnex does not send
// to an unknown part: it answers array data to the three-cycle query, the
// image's first bytes 55 AA read as the ID fall into the catch-all MXIC serial
// row, whose erase cannot run on a parallel board. Program then stops before
// anything is erased or written.
TEST_F(Flow, W29EE011TakenForMxicStopsAtTheEraseWithThePartUntouched) {
  write_file("old.rom", old_image());
  write_file("new.rom", new_image());
  build({gpu_json({.part = "W29EE011"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 1);
  // The whole end of the console in one piece: the doubtful identification does not stop the run,
  // the ID check still passes, and the erase is what fails.
  EXPECT_TRUE(ends_with("Opened new.rom successfully.\nChecking for supported EEPROM...\n"
                        "EEPROM man.ID,devcode (55,AA) : MXIC 3.3V MX25L512 Flash EEPROM\n"
                        "ROM file and chip PCI Vendor, Device IDs match.\n\nEEPROM erase Failed.\n"))
      << result.out;
  EXPECT_EQ(short_tones(), 2u);
  EXPECT_TRUE(untouched(0));
  EXPECT_EQ(report_changes(), "");
}

// The AT29 page-write EEPROMs answer their IDs 10 ms after the ID entry, which
// the identification waits: each is named and programmed by pages, no erase.
struct At29Case {
  const char* part;
  const char* identified;  // the codes line
};

class NvAt29 : public Flow, public testing::WithParamInterface<At29Case> {};

// The old contents must be replaced page by page without a separate erase, so the result is
// checked in the flash itself and in the erase counter, which has to stay at 0.
TEST_P(NvAt29, IdentifiedAndProgrammedWithoutAnErase) {
  write_file("old.rom", old_image());
  write_file("new.rom", new_image());
  build({gpu_json({.part = GetParam().part})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(has(GetParam().identified)) << result.out;
  EXPECT_TRUE(has("Software EEPROM erase unnecessary.\n")) << result.out;
  EXPECT_TRUE(has("Compared EEPROM with new.rom successfully, no miscompares.\n")) << result.out;
  EXPECT_TRUE(holds(0, new_image()));
  EXPECT_EQ(flash(0).flash_log().erases, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Program, NvAt29,
    testing::Values(At29Case{"AT29C512", "EEPROM man.ID,devcode (1F,5D) : Atmel 5.0,3.0,2.7V 29C512 Flash ROM\n"},
                    At29Case{"AT29LV512", "EEPROM man.ID,devcode (1F,3D) : Atmel 3.0V 29LV512 Flash ROM\n"},
                    At29Case{"AT29LV010A", "EEPROM man.ID,devcode (1F,35) : Atmel 3.0V 29LV/BV010A Flash ROM\n"}),
    [](const auto& info) { return std::string(info.param.part); });

// The console with the virtual time each byte was written at: stdout is
// swapped for an unbuffered stream that stamps what it is given with the
// machine's clock, so a message can be placed before or after the tones.
struct TimedConsole {
  sim::Machine* machine = nullptr;
  std::string text;
  // Runs parallel to text, one time in nanoseconds per byte, so an offset found in text can index
  // it directly.
  std::vector<std::uint64_t> at;
  int status = -1;
  // The time of the first byte of the first occurrence. A missing text gives 0, which would pass
  // as earlier than any tone, so callers must first assert that the text is there.
  std::uint64_t when(const std::string& what) const {
    const std::size_t pos = text.find(what);
    return pos == std::string::npos ? 0 : at[pos];
  }
};

ssize_t stamp(void* cookie, const char* buf, std::size_t n) {
  auto* c = static_cast<TimedConsole*>(cookie);
  c->text.append(buf, n);
  // All bytes of one call get the same virtual time. This is accurate only because the stream is
  // unbuffered; with a buffer, text would be stamped when it is flushed and not when it is
  // printed.
  c->at.insert(c->at.end(), n, c->machine->clock.now_ns);
  return static_cast<ssize_t>(n);
}

// Runs the program outside go, so result stays as it was and has and ends_with say nothing about
// this run. The console must outlive the call, as the stream holds a pointer to it.
void timed_run(sim::Machine& m, const std::vector<std::string>& args, TimedConsole* c) {
  c->machine = &m;
  // Empties the real stdout before the swap, so text still waiting there is not mixed up with the
  // run's.
  std::fflush(stdout);
  std::FILE* const saved = stdout;
  // With null for read, seek and close, the stream can only be written, and closing it leaves the
  // console to its owner.
  std::FILE* const f = fopencookie(c, "w", cookie_io_functions_t{nullptr, stamp, nullptr, nullptr});
  std::setvbuf(f, nullptr, _IONBF, 0);
  stdout = f;
  c->status = simhost::run_program(tarnex::main, m, args);
  // Put back before the stream is closed, so that stdout does not point to a closed stream, not
  // even for a moment.
  stdout = saved;
  std::fclose(f);
}

struct OrderCase {
  const char* name;
  Gpu gpu;
  Bytes (*file)();  // new.rom; null: none
  std::vector<std::string> args;
  std::size_t tones;
  const char* before;  // printed before the error signal, or null
  const char* after;   // printed after it, or null
};

class NvSignalOrder : public Flow, public testing::WithParamInterface<OrderCase> {};

// Places messages by virtual time: the text before the signal must be stamped no later than the
// first tone's start, the text after it no earlier than the last tone's end.
TEST_P(NvSignalOrder, MessageAndTonesInTheirPlaces) {
  const OrderCase& c = GetParam();
  build_nv43(c.gpu, c.file);
  TimedConsole console;
  timed_run(*machine, c.args, &console);
  EXPECT_EQ(console.status, 1) << console.text;
  std::vector<sim::Tone> tones;
  for (const sim::Tone& t : machine->tones())
    if (t.length_ns == 10 * sim::kNsPerMs) tones.push_back(t);
  // Must be an ASSERT: front and back on an empty list are undefined, and each row expects at
  // least two tones.
  ASSERT_EQ(tones.size(), c.tones) << console.text;
  const std::uint64_t first = tones.front().start_ns;
  const std::uint64_t last_end = tones.back().start_ns + tones.back().length_ns;
  if (c.before != nullptr) {
    ASSERT_NE(console.text.find(c.before), std::string::npos) << console.text;
    EXPECT_LE(console.when(c.before), first);
  }
  if (c.after != nullptr) {
    ASSERT_NE(console.text.find(c.after), std::string::npos) << console.text;
    // A tone's end is its start plus its length, so text printed between two tones of the signal
    // fails here.
    EXPECT_GE(console.when(c.after), last_end);
  }
}

// The file itself is whole. The zero length byte comes from the stuck flash cell of the board this
// image is used with.
Bytes stuck_length_image() { return nv_rom({.device = 0x0141, .seed = 4}); }
Bytes no_revision() { return nv_rom({.device = 0x0141, .revision = NvRom::kNone, .seed = 4}); }
Bytes changed_at_512() {
  Bytes b = good_file();
  // All bits set at 512, so the bit stuck at 0 is sure to differ there whatever byte the seed
  // produced.
  b[0x200] = 0xFF;
  return b;
}
// Mask 255 with value 0 holds all eight bits of byte 256 at 0. On this parallel part the failure
// is noticed during the write itself.
const Gpu kByteStuck = {.extra_flash = "\"faults\": {\"stuck_bits\": [{\"offset\": 256, \"mask\": 255, \"value\": 0}]}"};
// Holds just the lowest bit of byte 512 at 0, so 0xFF reads back as 0xFE. On this serial part the
// write goes through and the later compare finds it.
const Gpu kSerialBitStuck = {.part = "Pm25LV512", .serial = true,
                             .extra_flash = "\"faults\": {\"stuck_bits\": [{\"offset\": 512, \"mask\": 1, \"value\": 0}]}"};
const Gpu kSerialLengthStuck = {.part = "Pm25LV512", .serial = true,
                                .extra_flash = "\"faults\": {\"stuck_bits\": [{\"offset\": 2, \"mask\": 255, \"value\": 0}]}"};

// A null text leaves that side of the signal unchecked. Where both are given, the cause is printed
// first, then come the tones, then the closing line, as with the stuck pins of the version
// command.
INSTANTIATE_TEST_SUITE_P(
    Failures, NvSignalOrder,
    testing::Values(
        OrderCase{"unsupported_gpu", {.device_id = "0x7777"}, nullptr, {"-v"}, 3,
                  "\nSupported device not found. Supported devices are:\n", nullptr},
        OrderCase{"version_pins_stuck", kPinsStuck, nullptr, {"-v"}, 2, "Error: Could not enable the PROM pins!\n",
                  "Error: accessing EEPROM\n"},
        OrderCase{"checksum_pins_stuck", kPinsStuck, nullptr, {"-c"}, 2, nullptr, "Error: accessing EEPROM\n"},
        OrderCase{"save_cannot_create", {}, nullptr, {"-s", "no/such/x.rom"}, 3, nullptr,
                  "Cannot open file: no/such/x.rom.\n"},
        OrderCase{"save_no_part", kEmptySerialSocket, nullptr, {"-s", "x.rom"}, 2, nullptr,
                  "ERROR: Supported EEPROM not found.\n"},
        OrderCase{"program_pins_stuck", kPinsStuck, good_file, {"-p", "new.rom"}, 2, nullptr,
                  "Error: accessing EEPROM\n"},
        OrderCase{"card_check", {}, foreign_board, {"-p", "new.rom"}, 2,
                  "\nThe VGA BIOS file does not match with VGA card!\n", "\nFlash Update Failed.\n"},
        OrderCase{"no_erase", {.part = "W29EE011"}, good_file, {"-p", "new.rom"}, 2, nullptr,
                  "\nEEPROM erase Failed.\n"},
        OrderCase{"write", kByteStuck, good_file, {"-p", "new.rom"}, 2,
                  "Error: Programming cycle had an error ... Aborting.\n", "\nFlash Update Failed.\n"},
        OrderCase{"compare_cannot_run", kSerialLengthStuck, stuck_length_image, {"-p", "new.rom"}, 2,
                  "Error: Getting ROM size.\n", "ERROR: Comparing EEPROM with file.\n"},
        // the one failure whose message comes first
        OrderCase{"miscompare", kSerialBitStuck, changed_at_512, {"-p", "new.rom"}, 2,
                  "Error: Miscompare at offset 512\n", nullptr},
        OrderCase{"no_revision", {}, no_revision, {"-p", "new.rom"}, 2,
                  "Error: Did not find EEPROM BIOS Control Block start signature.\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The run counts as failed although the flash was written and compared, so status 1 does not mean
// that the old image is still there: the part holds the new one.
TEST_F(Flow, RevisionNotFoundAfterTheWriteFails) {
  write_file("old.rom", old_image("0x0141"));
  const Bytes image = nv_rom({.device = 0x0141, .revision = NvRom::kNone, .seed = 4});
  write_file("new.rom", image);
  build({gpu_json({.device_id = "0x0141"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ends_with("Getting ROM version and checksum.\nROM size = 49152 bytes\n"
                        "Error: Did not find EEPROM BIOS Control Block start signature.\n"))
      << result.out;
  EXPECT_EQ(short_tones(), 2u);
  EXPECT_TRUE(holds(0, image));
  EXPECT_EQ(reg_value(0, kHostClock), 0x3F000001u);
}

TEST_F(Flow, StuckBitsFailTheWriteAfterTheErase) {
  write_file("old.rom", old_image());
  write_file("new.rom", new_image());
  // Byte 256 stays 0 even after an erase, so the programming stops there, with the part already
  // cleared.
  build({gpu_json({.extra_flash = "\"faults\": {\"stuck_bits\": [{\"offset\": 256, \"mask\": 255, \"value\": 0}]}"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ends_with("ERROR! Byte programming failed ... Aborting.\nError: Programming cycle had an error ... Aborting.\n"
                        "\nFlash Update Failed.\n"))
      << result.out;
  EXPECT_EQ(short_tones(), 2u);
  // erased whole, written up to the stuck byte
  const Bytes v = flash(0).host_view();
  const Bytes image = new_image();
  // Three zones: bytes 0 to 255 hold the new image, 256 reads 0, and from 257 on everything is
  // 0xFF. The old image is gone, so this failure leaves a part that must be programmed again.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 256, v.begin()));
  EXPECT_EQ(v[256], 0x00);
  EXPECT_TRUE(std::all_of(v.begin() + 257, v.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(Flow, SerialBoardTakesAnImageThatEndsInsideAPage) {
  // a display configuration block past the 48 KB sizes the image at C090h
  write_file("old.rom", old_image());
  Bytes image = new_image();
  // C090h is 49296, which is 144 bytes past 48 KB, and with 256-byte pages the last page is filled
  // only up to offset 90h. The resize has to come before the write to C011h, which would otherwise
  // lie outside the image.
  image.resize(0xC090, 0x3C);
  image[0x34] = 0x80;
  image[0x36] = 0x10;
  image[0x37] = 0xC0;
  image[0xC011] = 1;
  write_file("new.rom", image);
  build({gpu_json({.part = "Pm25LV512", .serial = true})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(has("ROM size = 49296 bytes\nCompared EEPROM with new.rom successfully, no miscompares.\n")) << result.out;
  // the last page's bytes past the image stay erased
  const Bytes v = flash(0).host_view();
  EXPECT_TRUE(holds(0, image));
  // C090h to C0FFh is the rest of that last page. Anything but 0xFF there would mean that bytes
  // from beyond the image were sent to the part.
  EXPECT_TRUE(std::all_of(v.begin() + 0xC090, v.begin() + 0xC100, [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(Flow, MiscomparePrintsBeforeItsSignal) {
  // a serial part whose page stays wrong: counted as written, found by the compare
  write_file("old.rom", old_image());
  Bytes image = new_image();
  // Sets the bit that the fault holds at 0, so the difference does not depend on what the seed put
  // there.
  image[0x200] = 0xFF;
  write_file("new.rom", image);
  build({gpu_json({.part = "Pm25LV512", .serial = true,
                   .extra_flash = "\"faults\": {\"stuck_bits\": [{\"offset\": 512, \"mask\": 1, \"value\": 0}]}"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ends_with("Error: EEPROM miscompared with file\nError: Miscompare at offset 512\n")) << result.out;
  EXPECT_EQ(short_tones(), 2u);
  Bytes want = image;
  // 0xFF with bit 0 held at 0. The rest of the image must be in place, which shows that one wrong
  // page did not stop the write.
  want[0x200] = 0xFE;
  EXPECT_TRUE(holds(0, want));
}

TEST_F(Flow, CompareThatCannotRunAfterTheWriteFails) {
  // the length byte stuck at 0: the pages are written (the first one
  // mismatched), then the ROM cannot be sized for the compare
  write_file("old.rom", old_image());
  write_file("new.rom", new_image());
  build({gpu_json({.part = "Pm25LV512", .serial = true,
                   .extra_flash = "\"faults\": {\"stuck_bits\": [{\"offset\": 2, \"mask\": 255, \"value\": 0}]}"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 1);
  // A mismatch while writing pages is reported but does not end the run: the update is even called
  // successful, and the failure comes from the compare that follows.
  EXPECT_TRUE(has("\n.Mismatch in byte page-mode programming.")) << result.out;
  EXPECT_TRUE(has("\nFlash Update Successful.\n"));
  EXPECT_TRUE(ends_with("Comparing entire ROM.\nError: found zero ROM size.\nError: Getting ROM size.\n"
                        "ERROR: Comparing EEPROM with file.\n"))
      << result.out;
  EXPECT_EQ(short_tones(), 2u);
  Bytes want = new_image();
  // With its length byte reading 0 the ROM has no size, so the compare cannot start; the other
  // bytes were written correctly.
  want[2] = 0;
  EXPECT_TRUE(holds(0, want));
  EXPECT_EQ(reg_value(0, kHostClock), 0x3F000001u);
}

// ---- two boards ----

TEST_F(Flow, DualBoardsAreBothProgrammedFromOneImage) {
  write_file("old.rom", old_image("0x0141"));
  write_file("new.rom", new_image("0x0141"));
  build({gpu_json({.bus = 1, .device_id = "0x0141", .part = "Pm25LV512", .serial = true}),
         gpu_json({.bus = 2, .device_id = "0x0141", .part = "Pm25LV512", .serial = true})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  // DualVGA is a global the program sets. It becomes 1 for two NVIDIA boards and also for one
  // beside an integrated display, so it does not prove that a second board can be programmed.
  EXPECT_EQ(DualVGA, 1);
  EXPECT_TRUE(holds(0, new_image("0x0141")));
  EXPECT_TRUE(holds(1, new_image("0x0141")));
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n') > 0, true);
  std::size_t compared = 0;
  // Counts the successful compares, one per board. The search goes on one character past each hit,
  // so the same one is not counted twice.
  for (std::size_t at = result.out.find("no miscompares"); at != std::string::npos;
       at = result.out.find("no miscompares", at + 1))
    ++compared;
  EXPECT_EQ(compared, 2u);
  // each board's host clock register cleared for the work and put back
  for (std::size_t g = 0; g < 2; ++g) {
    // Checks first and last write for each board on its own; restoring the register on just one of
    // the two would show here.
    EXPECT_EQ(reg(g, kHostClock).first_written, 0x0F000001u);
    EXPECT_EQ(reg(g, kHostClock).last_written, 0x3F000001u);
    EXPECT_EQ(reg_value(g, kHostClock), 0x3F000001u);
  }
}

// The first board cannot open its PROM pins, the second has no fault. The run must end at the
// first failure, and the first board's clock register must still be restored.
TEST_F(Flow, DualFailureOnTheFirstLeavesTheSecondUntouched) {
  write_file("old.rom", old_image("0x0141"));
  write_file("new.rom", new_image("0x0141"));
  build({gpu_json({.bus = 1, .device_id = "0x0141", .extra_nvidia = "\"prom_pins\": \"stuck\""}),
         gpu_json({.bus = 2, .device_id = "0x0141"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(untouched(1));
  EXPECT_EQ(reg_value(0, kHostClock), 0x3F000001u);
}

// A mixed pair first, then an equal one: the board that already has the image is passed over
// silently, and the closing message appears only when there is nothing left to program.
TEST_F(Flow, DualSecondBoardHoldingTheImageIsSkipped) {
  write_file("old.rom", old_image("0x0141"));
  write_file("new.rom", new_image("0x0141"));
  build({gpu_json({.bus = 1, .device_id = "0x0141"}),
         gpu_json({.bus = 2, .device_id = "0x0141", .image = "new.rom"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(holds(0, new_image("0x0141")));
  EXPECT_TRUE(untouched(1));
  EXPECT_FALSE(has("already programmed"));
  // both hold it now: said once, nothing touched
  const std::uint64_t programs = flash(0).flash_log().program_operations;
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(has("\nRom already programmed.\n"));
  EXPECT_EQ(flash(0).flash_log().program_operations, programs);
}

// Board 0 already holds the 32 KB image meant for this card, board 1 does not. The first run must
// program board 1 without calling the version the newest; the second run finds both up to date and
// says so.
TEST_F(Flow, DualVendorFileIsTheNewestOnlyWhenEveryBoardHoldsIt) {
  const Bytes mine = nv_rom({.length = 0x8000, .device = 0x0141, .seed = 9});
  romimage::VendorSlots slots;
  slots.images[0] = nv_rom({.device = 0x0141, .subsystem = 0x4444, .seed = 8});
  slots.images[1] = mine;
  write_file("vendor.bin", romimage::build_vendor_file(slots));
  write_file("old.rom", old_image("0x0141"));
  write_file("mine.rom", mine);
  build({gpu_json({.bus = 1, .device_id = "0x0141", .image = "mine.rom"}),
         gpu_json({.bus = 2, .device_id = "0x0141"})});
  go({"-p", "vendor.bin"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_FALSE(has("newest"));
  EXPECT_TRUE(untouched(0));
  EXPECT_TRUE(holds(1, mine));
  const std::uint64_t programs = flash(1).flash_log().program_operations;
  go({"-p", "vendor.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(has("\nThe current BIOS version is the newest.\n"));
  EXPECT_EQ(flash(1).flash_log().program_operations, programs);
}

// The mirror image of the case where the second board is up to date: finding the image on the
// first board must not end the run early.
TEST_F(Flow, DualFirstBoardHoldingTheImageStillProgramsTheSecond) {
  // a run that flashed the first board and failed on the second: the second
  // can still be recovered
  write_file("old.rom", old_image("0x0141"));
  write_file("new.rom", new_image("0x0141"));
  build({gpu_json({.bus = 1, .device_id = "0x0141", .image = "new.rom"}),
         gpu_json({.bus = 2, .device_id = "0x0141"})});
  go({"-p", "new.rom"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(untouched(0));
  EXPECT_TRUE(holds(1, new_image("0x0141")));
}

TEST_F(Flow, DualOfTwoKindsProgramsTheMappedBoardOnly) {
  // an NV34 and a G71: the NV34 is mapped (the earlier table row) and no
  // second board of its ID is there
  write_file("old.rom", old_image());
  write_file("g71.rom", old_image("0x0290"));
  write_file("new.rom", new_image());
  // Flash indexes follow this list, so index 0 is the 0x0290 board and index 1 the 0x0322 one, the
  // one new.rom is meant for.
  build({gpu_json({.bus = 1, .device_id = "0x0290", .image = "g71.rom"}), gpu_json({.bus = 2})});
  go({"-p", "new.rom"});
  EXPECT_EQ(DualVGA, 1);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_FALSE(has("Supported device not found"));
  EXPECT_TRUE(untouched(0));
  EXPECT_TRUE(holds(1, new_image()));
  // One tone is the closing beep of a success, so finding no second board of the same ID is not
  // signalled as an error.
  EXPECT_EQ(short_tones(), 1u);
}

// The second display adapter is not an NVIDIA one, so nothing is left to do after the single card,
// and that must count as success.
TEST_F(Flow, OneNvidiaCardBesideAnIntegratedDisplayEndsInSuccess) {
  write_file("old.rom", old_image());
  write_file("new.rom", new_image());
  build({integrated_display(), gpu_json({})});
  go({"-p", "new.rom"});
  EXPECT_EQ(DualVGA, 1);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_FALSE(has("Supported device not found"));
  EXPECT_TRUE(holds(0, new_image()));
  EXPECT_EQ(short_tones(), 1u);
}

// ---- host clock and the strap ----

TEST_F(Flow, HostClockClearedForTheWorkAndPutBack) {
  write_file("old.rom", old_image("0x0141"));
  build({gpu_json({.device_id = "0x0141"})});
  go({"-c"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(reg(0, kHostClock).first_written, 0x0F000001u);
  EXPECT_EQ(reg_value(0, kHostClock), 0x3F000001u);
  // a GPU that is not on the list keeps its register untouched
  write_file("old.rom", old_image());
  build({gpu_json({})});
  go({"-c"});
  // Proves that the program did not write the register at all on this GPU; an unchanged value
  // alone could also come from a write and a restore.
  EXPECT_EQ(reg(0, kHostClock).writes, 0u);
}

// Covers status and number of tones; where the message stands relative to them is checked by the
// unsupported_gpu row of NvSignalOrder.
TEST_F(Flow, UnsupportedGpuSignalsThree) {
  write_file("old.rom", old_image());
  build({gpu_json({.device_id = "0x7777"})});
  go({"-v"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has("\nSupported device not found. Supported devices are:\n"));
  EXPECT_EQ(short_tones(), 3u);
}

// ---- read-only commands ----

TEST_F(Flow, ReadOnlyCommandsChangeNoFlashByte) {
  const std::vector<std::vector<std::string>> machines = {
      {gpu_json({})},
      {gpu_json({.part = "SST29EE010"})},
      {gpu_json({.part = "Pm25LV512", .serial = true})},
      {gpu_json({.part = "SST25VF512", .serial = true})},
      {gpu_json({.bus = 1, .device_id = "0x0141", .part = "M25P05-A", .serial = true}),
       gpu_json({.bus = 2, .device_id = "0x0141", .part = "M25P05-A", .serial = true})},
  };
  for (const auto& devices : machines) {
    // The image has to carry the ID of the boards, and here the machine with two boards is the one
    // using 0x0141.
    write_file("old.rom", old_image(devices.size() == 2 ? "0x0141" : "0x0322"));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-s", "x.rom"}, {"-v"}, {"-c"}}) {
      // A new machine for each command, so the erase and program counters start at zero and a
      // change can be pinned on the command named in the message.
      build(devices);
      go(args);
      EXPECT_EQ(result.status, 0) << result.out;
      for (std::size_t i = 0; i < machine->flashes().size(); ++i) EXPECT_TRUE(untouched(i)) << args[0];
    }
  }
}

// The card option gives the image a maker record, from which the model name and version F1a are
// shown. The second run on the same machine asks for the checksum.
TEST_F(Flow, IdentityReportFromTheMakerRecord) {
  write_file("old.rom", nv_rom({.card = 1}));
  build({gpu_json({})});
  go({"-v"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(has("\nVGA card Model name: NV34\n\nBIOS version: F1a\n\nSign On Message: ")) << result.out;
  go({"-c"});
  EXPECT_TRUE(has("\nROM Check Sum (fill unused with ffh) = ")) << result.out;
}


TEST_F(Flow, IdentityReportOfTheOlderGenerationWritesTheVersionIntoTheSignOn) {
  romimage::ImageDescription d;
  d.length = 0xC000;
  d.vendor = 0x10DE;
  d.device = 0x0322;
  romimage::MakerRecord m;
  m.offset = 0x300;
  m.name1 = "NV34";
  d.maker = m;  // version F1a
  // Read low byte first, 80h 01h gives 0180h, where the sign-on text is placed below.
  d.texts.emplace_back(0x90, std::string("\x80\x01", 2));  // the sign-on at 180h
  d.texts.emplace_back(0x100, "Version 2.00");
  // The length is given because the text ends in a zero byte that a plain C string would drop: 12
  // characters and the zero make 13. The first two characters of F1a replace "xx" and a blank
  // replaces the dot, so "NV34 xx.BIOS" is shown as "NV34 F1 BIOS".
  d.texts.emplace_back(0x180, std::string("NV34 xx.BIOS\0", 13));  // the blank goes over the dot
  d.texts.emplace_back(0x1D1, std::string("\0second line\0", 13));
  write_file("old.rom", romimage::build_image(d));
  build({gpu_json({})});
  go({"-v"});
  EXPECT_EQ(result.status, 0);
  // The 17 blanks before the second line are the width of "Sign On Message: ", which puts it under
  // the first. The version is F1a from the maker record and not the 2.00 from the text at 100h.
  EXPECT_TRUE(has("\nBIOS version: F1a\n\nSign On Message: NV34 F1 BIOS\n                 second line\n"))
      << result.out;
}

// Finding the image already there ends the run early, after the ROM was read with the register
// cleared, so this way out has to restore it as well.
TEST_F(Flow, HostClockIsBackWhenTheRomAlreadyHoldsTheImage) {
  write_file("old.rom", old_image("0x0141"));
  build({gpu_json({.device_id = "0x0141"})});
  go({"-p", "old.rom"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(has("\nRom already programmed.\n"));
  EXPECT_EQ(reg(0, kHostClock).first_written, 0x0F000001u);
  EXPECT_EQ(reg_value(0, kHostClock), 0x3F000001u);
}

TEST_F(Flow, EitherStrapBitMakesTheRomSerial) {
  struct Case {
    const char* strap;
    const char* part;
    const char* codes;
  };
  // Each of bits 29 and 30 alone selects the serial path. 0x9FFFFFFF has all bits set but these
  // two and must give the parallel one, so no other strap bit may count. The codes show which way
  // the part was found.
  const Case cases[] = {{"0x20000000", "Pm25LV512", "(9D,7B)"},
                        {"0x40000000", "Pm25LV512", "(9D,7B)"},
                        {"0x9FFFFFFF", "SST39VF010", "(BF,D5)"}};
  for (const Case& c : cases) {
    write_file("old.rom", old_image());
    build({gpu_json({.part = c.part, .strap = c.strap})});
    go({"-s", "saved.rom"});
    EXPECT_EQ(result.status, 0) << c.strap << result.out;
    EXPECT_TRUE(has(std::string("EEPROM man.ID,devcode ") + c.codes)) << c.strap << result.out;
    EXPECT_EQ(read_bytes("saved.rom"), old_image()) << c.strap;
  }
}

TEST_F(Flow, ReadOnlyCommandsChangeNothingOnTheExampleMachines) {
  const std::filesystem::path dir = std::filesystem::path(TARNEX_BINARY_DIR) / "examples" / "machines";
  std::size_t machines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    // rfind with position 0 tests for the prefix, so machines of other kinds and files other than
    // JSON are passed over.
    if (file.rfind("nv-", 0) != 0 || entry.path().extension() != ".json") continue;
    ++machines;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-s", "x.rom"}, {"-v"}, {"-c"}}) {
      std::string keys;
      // Loaded afresh for each command, so no run sees what an earlier one did. The file also
      // supplies the keys for its prompts, which go is then given.
      machine = sim::load_machine_file(entry.path().string(), &keys);
      go(args, keys);
      EXPECT_EQ(result.status, 0) << file << " " << args[0] << result.out;
      EXPECT_EQ(report_changes(), "") << file << " " << args[0];
    }
  }
  // Without a lower bound an empty or renamed set of examples would pass with nothing tested.
  EXPECT_GE(machines, 4u);  // parallel, page write, serial, dual
}

// A vendor file's chosen image is its own length, cut at the next image's
// offset or at the end of the file: only that is written and compared.
TEST_F(Flow, VendorImageFollowedByPaddingIsWrittenAlone) {
  write_file("old.rom", old_image());
  romimage::VendorSlots slots;
  slots.images[0] = nv_rom({.subsystem = 0x4444, .seed = 8});
  const Bytes mine = nv_rom({.length = 0x8000, .seed = 9});
  slots.images[1] = mine;
  Bytes file = romimage::build_vendor_file(slots);
  // 12 KB of 5Ah after the last image. The end of the file is therefore no measure of the image's
  // length; its own header has to give it.
  file.resize(file.size() + 0x3000, 0x5A);  // what a vendor tool left after the last image
  write_file("vendor.bin", file);
  build({gpu_json({})});
  go({"-p", "vendor.bin"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(has("Compared EEPROM with vendor.bin successfully, no miscompares.\n")) << result.out;
  const Bytes v = flash(0).host_view();
  EXPECT_TRUE(std::equal(mine.begin(), mine.end(), v.begin()));
  // From 8000h on the part must be erased: neither the old image's remaining 16 KB nor the 5Ah
  // filling may be there.
  EXPECT_TRUE(std::all_of(v.begin() + mine.size(), v.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// An image the file holds only in part is refused before anything is erased
// or written, with the three tones of a file fault: a bare image cut short, a
// vendor file's image running past the file's end or into the next image; on
// one board or two, with -p or -u.
struct CutCase {
  const char* name;
  Bytes (*file)();
  std::vector<std::string> args;
  const char* message;
  // Builds two boards instead of one. As with keys, rows that do not need it leave it out.
  bool dual = false;
  std::string keys = "";
};

Bytes bare_cut_short() {
  Bytes image = nv_rom({.seed = 4});  // 48 KB
  // The header still claims 0x60 * 512 = 49152 bytes, which gives the "20000 of 49152" in the
  // message.
  image.resize(20000);
  return image;
}

Bytes vendor_last_image_cut_short() {
  romimage::VendorSlots slots;
  slots.images[0] = nv_rom({.subsystem = 0x4444, .seed = 8});
  slots.images[1] = nv_rom({.seed = 9});
  Bytes file = romimage::build_vendor_file(slots);
  // The last image ends the file, so taking off 4096 bytes leaves 49152 - 4096 = 45056 of it.
  file.resize(file.size() - 0x1000);
  return file;
}

Bytes vendor_image_into_the_next() {
  romimage::VendorSlots slots;
  slots.images[0] = nv_rom({.length = 0x8000, .seed = 9});
  slots.images[1] = nv_rom({.subsystem = 0x4444, .seed = 8});
  Bytes file = romimage::build_vendor_file(slots);
  // 0x60 * 512 = 49152, while the image really has 32768 bytes before the next one starts. The
  // file is long enough, so comparing with its end would not notice this.
  file[0x200 + 2] = 0x60;  // says 48 KB; the next image begins 32 KB on
  return file;
}

Bytes longer_than_the_buffer() {
  // 14000h is 81920 bytes, or A0h * 512, more than the 65536 the message gives for the buffer. The
  // file is complete; its size alone is the reason for the refusal.
  Bytes image = nv_rom({.length = 0x14000, .seed = 4});  // 80 KB, header byte 2 = A0h
  return image;
}

class NvImageCutShort : public Flow, public testing::WithParamInterface<CutCase> {};

// The refusal has to come before the part is even identified, so the line about checking the
// EEPROM must be missing.
TEST_P(NvImageCutShort, RefusedBeforeTheErase) {
  const CutCase& c = GetParam();
  write_file("old.rom", old_image());
  write_file("new.rom", c.file());
  if (c.dual) {
    build({gpu_json({.bus = 1}), gpu_json({.bus = 2})});
  } else {
    build({gpu_json({})});
  }
  go(c.args, c.keys);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(ends_with(c.message)) << result.out;
  EXPECT_FALSE(has("Checking for supported EEPROM")) << result.out;
  EXPECT_EQ(short_tones(), 3u);
  EXPECT_TRUE(untouched(0));
  // Says something only for the row with two boards; with one board there is no second flash and
  // untouched returns true.
  EXPECT_TRUE(untouched(1));
  EXPECT_EQ(report_changes(), "");
}

constexpr const char* kBareCut = "Error: new.rom is shorter than its image: 20000 of 49152 bytes. Nothing was written.\n";

// The -u rows answer the prompt with y and are still refused: forcing skips the comparison with
// the card, not the check that the image is complete and fits.
INSTANTIATE_TEST_SUITE_P(
    Program, NvImageCutShort,
    testing::Values(
        CutCase{"bare", bare_cut_short, {"-p", "new.rom"}, kBareCut},
        CutCase{"bare_forced", bare_cut_short, {"-u", "new.rom"}, kBareCut, false, "y"},
        CutCase{"bare_two_boards", bare_cut_short, {"-p", "new.rom"}, kBareCut, true},
        CutCase{"vendor_past_the_end", vendor_last_image_cut_short, {"-p", "new.rom"},
                "Error: new.rom is shorter than its image: 45056 of 49152 bytes. Nothing was written.\n"},
        CutCase{"vendor_into_the_next", vendor_image_into_the_next, {"-p", "new.rom"},
                "Error: the image in new.rom runs into the next one: 32768 of 49152 bytes. Nothing was written.\n"},
        CutCase{"longer_than_the_buffer", longer_than_the_buffer, {"-u", "new.rom"},
                "Error: the image in new.rom is 81920 bytes, more than the 65536 this board's image buffer holds. "
                "Nothing was written.\n",
                false, "y"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnex::test
