// The files an ATI run writes (the save, error.log, errorid.tmp) and the
// definition file it reads, as a hostile local user or a full disk meets them
// on a machine where tarnex runs as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "romimage/romimage.h"
#include "settings/tarnex_config.h"
#include "sim/flash_view.h"
#include "sim/register_file.h"

namespace tarnex::test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<sim::Machine> radeon() {
  write_file("card.rom", romimage::sample_image(0x1002, 0x5159));
  return machine_from_json(
      machine_json({ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"SST39VF010\", \"image\": \"card.rom\"}")}));
}

bool has(const RunResult& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// Nothing of the card was reached: no register access, no flash change.
bool card_untouched(sim::Machine& m) {
  for (const auto& d : m.devices())
    if (const sim::RegisterFile* f = d->register_file(); f != nullptr && !f->accessed().empty()) return false;
  for (const auto& f : m.flashes())
    if (f.view->host_view() != f.view->initial_host_view) return false;
  return true;
}

class AtiFiles : public ::testing::Test {
 protected:
  void SetUp() override { write_file("tarnex.cfg", example_cfg()); }
  ScratchDir dir_;
};

// Each file the run writes, planted as another user's link to a root-only
// file: refused with one line, the target untouched, status 1.
TEST_F(AtiFiles, LinkPlantedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  struct Case {
    const char* file;
    std::vector<std::string> args;
  } cases[] = {
      {"x.rom", {"-s", "x.rom"}},
      {"error.log", {"-p", "missing.rom"}},  // the refusal is logged
      {"errorid.tmp", {"-ps", "-c"}},        // a pass is recorded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file("secret", "root only");
    ASSERT_EQ(chmod("secret", 0600), 0);
    plant_link("secret", c.file);
    auto m = radeon();
    const RunResult r = run(*m, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r, std::string("Not writing through the link '") + c.file + "': it belongs to user 65534\n"))
        << r.out;
    EXPECT_EQ(read_file("secret"), "root only");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.file)));
    fs::remove(c.file);
  }
}

TEST_F(AtiFiles, SaveReplacesTheFileSoAHardLinkKeepsItsBytes) {
  write_file("other", "precious");
  fs::create_hard_link("other", "x.rom");
  auto m = radeon();
  const RunResult r = run(*m, {"-s", "x.rom"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes("x.rom"), romimage::sample_image(0x1002, 0x5159));
  EXPECT_EQ(read_file("other"), "precious");
}

TEST_F(AtiFiles, SaveOnAFullDiskKeepsTheOldFileWhole) {
  const std::string old_rom(0x8000, 'o');
  write_file("x.rom", old_rom);
  auto m = radeon();
  RunResult r;
  {
    FileSizeLimit full(0x4000);
    r = run(*m, {"-s", "x.rom"});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "     Size = 32768 Bytes      Checksum = 0x"));
  EXPECT_EQ(r.out.substr(r.out.size() - 18), "File write error.\n");
  EXPECT_EQ(read_file("x.rom"), old_rom);
  EXPECT_EQ(names_in(), (std::set<std::string>{"card.rom", "tarnex.cfg", "x.rom"}));
}

// A name holding an escape sequence and a newline would clear the screen and
// forge a line: shown with \xNN on the console and in error.log.
TEST_F(AtiFiles, FileNamesShowControlBytesAsHex) {
  const std::string evil = "a\x1b[2J\nOK.rom";
  const std::string shown = "a\\x1B[2J\\x0AOK.rom";
  auto m = radeon();
  RunResult r = run(*m, {"-s", evil});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r, "File '" + shown + "':\n")) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(file_exists(evil));  // the file keeps the name it was given

  m = radeon();
  r = run(*m, {"-p", "missing\x1b]0;pwned\a.rom"});
  EXPECT_EQ(r.status, 1);
  const std::string logged = "\"missing\\x1B]0;pwned\\x07.rom\" File open error.\n";
  EXPECT_TRUE(has(r, logged)) << r.out;
  EXPECT_EQ(read_file("error.log"), logged);
}

// ---- definition file ----

class DefinitionFile : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(DefinitionFile, CurrentDirectoryFirstThenTheSystemsFile) {
  fs::create_directories("etc/tarnex");
  write_file(kTestSystemCfg, example_cfg());
  auto m = radeon();
  RunResult r = run(*m, {"-s", "x.rom"});
  EXPECT_EQ(r.status, 0) << r.out;  // the system's file alone
  // the current directory's file wins: it defines no ROM
  write_file("tarnex.cfg", "asic 5159 FFFF RV100 FFFF 0 0\n");
  m = radeon();
  r = run(*m, {"-s", "x.rom"});
  EXPECT_EQ(r.out, banner() + "No ROM is defined in tarnex.cfg\n");
  EXPECT_EQ(r.status, 1);
}

// As root a definition file is read only when root owns it and no one else
// may write it; a device or a pipe never. Refused before the card is reached.
TEST_F(DefinitionFile, UntrustedFileIsRefusedBeforeTheCardIsTouched) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    void (*make)(const std::string& path);
    const char* why;
  } cases[] = {
      {"device", false, [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "it is no regular file"},
      {"pipe", false, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "it is no regular file"},
      {"directory", false, [](const std::string& p) { fs::create_directory(p); }, "it is no regular file"},
      {"another_users", true,
       [](const std::string& p) {
         write_file(p, example_cfg());
         ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
       },
       "it belongs to user 65534, not root"},
      {"group_writable", true,
       [](const std::string& p) {
         write_file(p, example_cfg());
         ASSERT_EQ(chmod(p.c_str(), 0664), 0);
       },
       "users other than root may write it"},
      {"world_writable", true,
       [](const std::string& p) {
         write_file(p, example_cfg());
         ASSERT_EQ(chmod(p.c_str(), 0646), 0);
       },
       "users other than root may write it"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    for (const char* path : {"tarnex.cfg", kTestSystemCfg}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      fs::remove_all("tarnex.cfg");
      fs::remove_all("etc");
      fs::create_directories("etc/tarnex");
      c.make(path);
      auto m = radeon();
      const RunResult r = run(*m, {"-s", "x.rom"});
      EXPECT_EQ(r.out, banner() + "Not reading " + std::string(path) + ": " + c.why + "\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(card_untouched(*m));
      EXPECT_FALSE(file_exists("x.rom"));
    }
  }
}

// ---- tarnex-capture ----

// Refusals that come before the capture reaches any card, so the built
// program shows them on any machine.
RunResult capture(const std::string& args) {
  return run_shell("timeout 20 " + std::string(TARNEX_BINARY_DIR) + "/tarnex-capture " + args + " 2>&1");
}

TEST(CaptureFiles, OutputDirectoryOrDefinitionFileOfAnotherUserRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's files need root";
  if (!file_exists(std::string(TARNEX_BINARY_DIR) + "/tarnex-capture")) GTEST_SKIP() << "no tarnex-capture built";
  ScratchDir dir;
  fs::create_directory("mine");
  fs::create_directory("theirs");
  ASSERT_EQ(chown("theirs", kNobody, kNobody), 0);
  plant_link("mine", "planted");
  struct Case {
    const char* args;
    void (*cfg)();
    const char* line;
  } cases[] = {
      {"--out planted", nullptr, "tarnex-capture: Not writing into 'planted': it is a link\n"},
      {"--out theirs", nullptr, "tarnex-capture: Not writing into 'theirs': it belongs to user 65534\n"},
      {"--out mine",
       [] {
         write_file("tarnex.cfg", example_cfg());
         ASSERT_EQ(chown("tarnex.cfg", kNobody, kNobody), 0);
       },
       "tarnex-capture: Not reading tarnex.cfg: it belongs to user 65534, not root\n"},
      {"--out mine", [] { fs::create_symlink("/dev/zero", "tarnex.cfg"); },
       "tarnex-capture: Not reading tarnex.cfg: it is no regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove("tarnex.cfg");
    if (c.cfg != nullptr) c.cfg();
    const RunResult r = capture(c.args);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty("mine"));
    EXPECT_TRUE(fs::is_empty("theirs"));
  }
}

}  // namespace
}  // namespace tarnex::test
