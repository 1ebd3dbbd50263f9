// Program entry: global options, the definition-file gate, command dispatch,
// and the error-ID screen.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "front/tarnex.h"
#include "harness.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"

namespace tarnex::test {
namespace {

const std::string kHelp =
    "\nExample of use: TARNEX -p BIOS.ROM\n"
    " -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n"
    " -s <filename>  Read ROM and save to <filename>.\n"
    " -v            Display VGA card model name and BIOS version.\n"
    " -c            Display ROM check sum.\n";

const std::string kErrorIdList =
    "Description                      Error ID\n"
    "-------------------------------  --------\n"
    "Flash programming                0FL01   \n"
    "Flash lock check                 0FL02   \n"
    "Flash checksum                   0FL03   \n";

const std::string kCannotOpen = kNoDefinitionFile;
const std::string kSaveFormat = "Format : tarnex -s <filename> [kbytes]\n";
const std::string kSaved4K = "File 'x.rom':\n     Size = 4096 Bytes      Checksum = 0x0000\n";

// One ASIC and one chip; its echo under "-d".
const std::string kSmallCfg = "asic 5159 FFFF RV100 FFFF 0 0\nrom D5BF SST39VF010 20000 0\n";
// The echo numbers the ASIC line from 0 and prints hex values in lower case, while names keep
// their spelling.
const std::string kSmallCfgEcho = "0: asic 5159 ffff RV100 ffff 0 0\nrom d5bf SST39VF010 20000 0\n";

// Device ID and flash part are the ones kSmallCfg defines. Each call builds a new machine.
std::unique_ptr<sim::Machine> card() {
  return machine_from_json(machine_json({ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"SST39VF010\"}")}));
}

struct EntryCase {
  const char* name;
  std::optional<std::string> cfg;  // none: no tarnex.cfg at all
  std::vector<std::string> args;
  std::string tail;  // the console after the banner
  int status;
  long saved = -1;  // size of x.rom afterwards; -1: not written
  // Cases that expect a force or debug value must spell out saved first, because aggregate fields
  // are filled in order: 0, 4096, 1 means status 0, 4096 bytes saved, force 1.
  int force = 0;
  int debug = 0;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class Entry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Entry, Runs) {
  const EntryCase& c = GetParam();
  ScratchDir dir;
  if (c.cfg) write_file("tarnex.cfg", *c.cfg);
  auto m = card();
  RunResult r = run(*m, c.args);
  EXPECT_EQ(r.out, banner() + c.tail);
  EXPECT_EQ(r.status, c.status);
  // The scratch directory is new, so an x.rom found here came from this run, and -1 proves that a
  // command did not save.
  EXPECT_EQ(file_exists("x.rom") ? static_cast<long>(std::filesystem::file_size("x.rom")) : -1L, c.saved);
  EXPECT_EQ(force, c.force);
  EXPECT_EQ(debugMode, c.debug);
  // these commands never reach the error-ID screen
  EXPECT_FALSE(file_exists("errorid.tmp"));
  EXPECT_TRUE(m->screen().empty());
}

// The blank after \x02 matters: a hex escape takes in every hex digit that follows, and the blank
// ends it.
const std::string kGarbage = "\x01\x02 not a definition\n;;;\n";

// The cases fix the order of the checks. A missing tarnex.cfg ends the run with status 1, even for
// -nl. With no arguments the file has to exist, but its content is not used; -nl is handled before
// the definitions are parsed, so garbage does not matter. Global options are dropped from the
// operands: -s -f -nw -ps x.rom -f 4 is handled as -s x.rom 4. Help ends with 0 or 1 by its cause:
// an unknown letter such as -z gives 1, a longer word such as -save gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Entry,
    ::testing::Values(
        // the definition file gate
        EntryCase{"NoArguments", example_cfg(), {}, kHelp, 0},
        EntryCase{"NoArgumentsEmptyCfgIsNotRead", "", {}, kHelp, 0},
        EntryCase{"NoArgumentsWithoutCfg", std::nullopt, {}, kCannotOpen, 1},
        EntryCase{"CommandWithoutCfg", std::nullopt, {"-s", "x.rom"}, kCannotOpen, 1},
        EntryCase{"NoAsic", "rom D5BF SST39VF010 20000 0\n", {"-s", "x.rom"}, "No ASIC is defined in tarnex.cfg\n", 1},
        EntryCase{"NoAsicNorRom", kGarbage, {"-s", "x.rom"}, "No ASIC is defined in tarnex.cfg\n", 1},
        EntryCase{"NoRom", "asic 5159 FFFF RV100 FFFF 0 0\n", {"-s", "x.rom"}, "No ROM is defined in tarnex.cfg\n", 1},
        EntryCase{"OptionsOnlyStillReadTheCfg", "", {"-f"}, "No ASIC is defined in tarnex.cfg\n", 1, -1, 1},
        // the error-ID list: needs the file to exist, not to be readable
        EntryCase{"ErrorIdList", example_cfg(), {"-nl"}, kErrorIdList, 1},
        EntryCase{"ErrorIdListBehindTheCommand", example_cfg(), {"-s", "x.rom", "-nl", "4"}, kErrorIdList, 1},
        EntryCase{"ErrorIdListWithAGarbageCfg", kGarbage, {"-f", "-nl"}, kErrorIdList, 1, -1, 1},
        EntryCase{"ErrorIdListWithoutCfg", std::nullopt, {"-nl"}, kCannotOpen, 1},
        // global options anywhere; the operands shift down
        EntryCase{"OnlyGlobalOptions", example_cfg(), {"-f", "-ps", "-nw"}, kHelp, 1, -1, 1},
        EntryCase{"OptionsBeforeTheCommand", example_cfg(), {"-f", "-nw", "-s", "x.rom", "4"}, kSaved4K, 0, 4096, 1},
        EntryCase{"OptionsBetweenTheOperands", example_cfg(), {"-s", "-f", "-nw", "-ps", "x.rom", "-f", "4"}, kSaved4K,
                  0, 4096, 1},
        EntryCase{"OptionsBehindTheOperands", example_cfg(), {"-s", "x.rom", "4", "-ps", "-nw"}, kSaved4K, 0, 4096},
        EntryCase{"OptionsLeaveNoOperand", kSmallCfg, {"-s", "-f", "-d"}, kSmallCfgEcho + kSaveFormat, 1, -1, 1, 1},
        EntryCase{"OptionWordsAreCaseSensitive", example_cfg(), {"-F", "-s", "x.rom"}, kHelp, 1},
        EntryCase{"DebugOptionUpperCase", example_cfg(), {"-D"}, kHelp, 1},
        EntryCase{"ErrorIdListUpperCase", example_cfg(), {"-NL"}, kHelp, 0},
        // dispatch
        EntryCase{"Save", example_cfg(), {"-s", "x.rom", "4"}, kSaved4K, 0, 4096},
        EntryCase{"SaveLetterIsCaseBlind", example_cfg(), {"-S", "x.rom", "4"}, kSaved4K, 0, 4096},
        EntryCase{"SlashSwitch", example_cfg(), {"/s", "x.rom", "4"}, kSaved4K, 0, 4096},
        EntryCase{"SlashSwitchUpperCase", example_cfg(), {"/S", "x.rom", "4"}, kSaved4K, 0, 4096},
        EntryCase{"SaveWithoutFileName", example_cfg(), {"-s"}, kSaveFormat, 1},
        EntryCase{"NoSwitchCharacter", example_cfg(), {"s", "x.rom"}, kHelp, 1},
        EntryCase{"NoSwitchCharacterFileFirst", example_cfg(), {"x.rom", "-s"}, kHelp, 1},
        EntryCase{"LoneDash", example_cfg(), {"-"}, kHelp, 1},
        EntryCase{"LoneSlash", example_cfg(), {"/"}, kHelp, 1},
        EntryCase{"UnknownLetter", example_cfg(), {"-z"}, kHelp, 1},
        EntryCase{"ProgramAdapterUpperCase", example_cfg(), {"-PM", "0", "x.rom"}, kHelp, 0},
        EntryCase{"LongerWord", example_cfg(), {"-save", "x.rom"}, kHelp, 0},
        EntryCase{"TwoSwitchCharacters", example_cfg(), {"--s", "x.rom"}, kHelp, 0},
        EntryCase{"LetterAndMore", example_cfg(), {"/sx", "x.rom"}, kHelp, 0}),
    [](const auto& info) { return info.param.name; });

TEST(EntryRunState, StartsFreshEachRun) {
  ScratchDir dir;
  write_file("tarnex.cfg", example_cfg());
  auto m = card();
  // The first run leaves force set, with -z ending it at the help text, and the ASSERT proves that
  // there is something to reset. The second run uses the same machine and must start from 0.
  run(*m, {"-f", "-d", "-z"});
  ASSERT_EQ(force, 1);
  RunResult r = run(*m, {"-z"});
  EXPECT_EQ(r.out, banner() + kHelp);
  EXPECT_EQ(force, 0);
  EXPECT_EQ(debugMode, 0);
}

// Every spelling of the program command reaches adapter 0 with the file as
// its first operand; options behind the file are removed first.
TEST(EntryDispatch, ProgramCommandSpellings) {
  // /pm names its adapter, so the file moves one place to the right; the short forms take the file
  // directly.
  const struct {
    std::vector<std::string> args;
    int force;
    int debug;
  } cases[] = {
      {{"-P", "bios.rom"}, 0, 0},   {{"/P", "bios.rom"}, 0, 0},       {{"/p", "bios.rom"}, 0, 0},
      {{"/pm", "0", "bios.rom"}, 0, 0}, {{"-p", "bios.rom", "-f", "-d"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ScratchDir dir;
    write_file("tarnex.cfg", example_cfg());
    romimage::ImageDescription installed;
    // Both images carry the same subsystem ID and differ in part number and seed, so the file is a
    // different image for the same subsystem.
    installed.subsystem_id = 0x4003;
    installed.part_number = "113-12345-100";
    romimage::ImageDescription file = installed;
    file.part_number = "113-12345-101";
    file.seed = 2;
    // card.rom has to be on disk before the machine is built, as the JSON names it and relative
    // paths are taken from the current directory.
    write_file("card.rom", romimage::build_image(installed));
    write_file("bios.rom", romimage::build_image(file));
    auto m = machine_from_json(machine_json(
        {ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"SST39VF010\", \"image\": \"card.rom\"}")}));
    RunResult r = run(*m, c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    // rfind with position 0 can match just at the start, so this is a prefix test. Under -d the
    // definitions are echoed after the banner, so the ROM type is not expected right behind it.
    EXPECT_EQ(r.out.rfind(banner() + (c.debug ? "" : "Parallel ROM\n"), 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Flash ROM is locked.\n"), std::string::npos) << r.out;
    EXPECT_EQ(force, c.force);
    EXPECT_EQ(debugMode, c.debug);
  }
}

// ---- The error-ID screen ---------------------------------------------------

// The console without the simulator's colour sequences (ESC [ ... m).
std::string plain(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // For ESC [ 1 m the index moves to the 1, the inner loop stops on the m, and the outer ++i
      // steps past it. A sequence that is cut off drops the rest of the string. The cast is there
      // because isalpha is undefined for negative char values.
      i += 2;
      while (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

struct Screen {
  int status = -1;   // returned, or the exit status that ended the run
  std::string console;
  std::vector<sim::ScreenCell> cells;
  std::size_t keys_left = 0;
};

Screen show(int status, bool error_file, bool no_wait, const std::string& keys) {
  auto m = machine_from_json(machine_json({}));
  // The screen text is expected from this position on: row 5, columns 10 to 20. No device is
  // needed, as error_id_screen is called directly instead of through the entry.
  m->set_cursor(5, 10);
  m->set_keys(keys);
  simhost::bind(m.get());
  Screen s;
  // Both captures are ended below whether the call returns or exits, because ProgramExit is
  // caught. GoogleTest allows one capture per stream at a time, so one left open would stop the
  // next test that captures.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();  // the simulator's word on a dry key script
  try {
    s.status = error_id_screen(status, "0FL01", error_file, no_wait);
  } catch (const sim::ProgramExit& e) {
    s.status = e.status;
  }
  s.console = plain(testing::internal::GetCapturedStdout());
  testing::internal::GetCapturedStderr();
  simhost::bind(nullptr);
  s.cells = m->screen();
  s.keys_left = m->keys_left();
  return s;
}

const std::string kScreenText = "\n   ERROR 0FL01";
const std::string kPrompt = " : press '1' to continue\n";

struct ScreenCase {
  const char* name;
  int status;
  bool error_file;
  bool no_wait;
  std::string keys;
  std::string console;
  int result;
  std::optional<std::string> file;  // errorid.tmp afterwards
  std::size_t keys_left;
};
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class ErrorIdScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ErrorIdScreen, Shows) {
  const ScreenCase& c = GetParam();
  ScratchDir dir;
  const Screen s = show(c.status, c.error_file, c.no_wait, c.keys);
  EXPECT_EQ(s.console, c.console);
  EXPECT_EQ(s.status, c.result);
  EXPECT_EQ(file_exists("errorid.tmp") ? std::optional<std::string>(read_file("errorid.tmp")) : std::nullopt, c.file);
  EXPECT_EQ(s.keys_left, c.keys_left);
  if (c.status == 0) {
    EXPECT_TRUE(s.cells.empty());
    return;
  }
  // ERROR blinking light red, then the blank and the ID light red, one column each
  const std::string text = "ERROR 0FL01";
  ASSERT_EQ(s.cells.size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.cells[i].character, text[i]);
    // 8Ch is light red 0Ch plus the blink bit 80h. Indexes 0 to 4 are the word ERROR; the blank at
    // 5 is already steady.
    EXPECT_EQ(s.cells[i].attribute, i < 5 ? 0x8C : 0x0C);
    EXPECT_EQ(s.cells[i].row, 5u);
    EXPECT_EQ(s.cells[i].column, 10 + i);
  }
}

// keys_left shows how much was read. With no_wait the "1" is left over, so no key was taken; from
// "a\r2 1x" five keys go, the 1 being the fifth, and the x remains. A wait without a '1' ends in
// the simulator's exit status, not in the status passed in. Recording and waiting are independent:
// the file depends on error_file, the prompt on a failure without no_wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorIdScreen,
    ::testing::Values(
        ScreenCase{"PassRecorded", 0, true, false, "", "", 0, "PASS\n", 0},
        ScreenCase{"PassNotRecordedWithoutSwitch", 0, false, false, "", "", 0, std::nullopt, 0},
        ScreenCase{"FailureNoWait", 3, true, true, "1", kScreenText, 3, "0FL01\n", 1},
        ScreenCase{"FailureNotRecordedWithoutSwitch", 1, false, true, "", kScreenText, 1, std::nullopt, 0},
        ScreenCase{"WaitsForOne", 3, false, false, "1", kScreenText + kPrompt, 3, std::nullopt, 0},
        ScreenCase{"OtherKeysAreConsumed", 1, true, false, "a\r2 1x", kScreenText + kPrompt, 1, "0FL01\n", 1},
        // no '1' ever comes: the screen keeps waiting until the key script runs dry
        ScreenCase{"KeepsWaiting", 3, false, false, "0q\n", kScreenText + kPrompt, sim::kStatusKeysRanDry,
                   std::nullopt, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ErrorIdFile, IsCreatedAnew) {
  ScratchDir dir;
  // The old content is longer than either result, so writing over it without truncating would
  // leave a tail, and appending would leave the old line in front. The second call repeats this
  // with the shorter PASS over 0FL01.
  write_file("errorid.tmp", "an older and much longer line\n");
  show(3, true, true, "");
  EXPECT_EQ(read_file("errorid.tmp"), "0FL01\n");
  show(0, true, true, "");
  EXPECT_EQ(read_file("errorid.tmp"), "PASS\n");
}

// A file that cannot be created (a directory stands in its way: root writes
// into read-only directories) costs one line; screen and status stay.
TEST(ErrorIdFile, CannotBeCreated) {
  ScratchDir dir;
  std::filesystem::create_directory("errorid.tmp");
  const std::string line = "Cannot create errorid.tmp: the result was not recorded.\n";
  // The complaint is expected before the error screen, so the attempt to write the file has to
  // precede the wait for a key.
  const Screen failed = show(3, true, false, "1");
  EXPECT_EQ(failed.console, line + kScreenText + kPrompt);
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.cells.size(), 11u);
  const Screen passed = show(0, true, false, "");
  EXPECT_EQ(passed.console, line);
  EXPECT_EQ(passed.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory("errorid.tmp"));
}

}  // namespace
}  // namespace tarnex::test
