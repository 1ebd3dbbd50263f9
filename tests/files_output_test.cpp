// Output files: links of other users refused, files replaced by rename and
// never written in place, the old file whole after a failed write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files/output_file.h"
#include "files/printable.h"
#include "harness.h"

namespace tarnex::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A symbolic link owned by another user, as a hostile local user plants it.
void plant_link(const std::string& target, const std::string& link, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
}

// The names in the current directory: a refused or failed write leaves no
// file of its own behind.
std::set<std::string> names_here() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.insert(e.path().filename().string());
  return names;
}

OutputOpen write_text(const std::string& name, const std::string& text, std::string* why) {
  return write_whole_file(name, text.data(), text.size(), why);
}

TEST(OutputFile, NewFileGetsThePermissionsOfAPlainCreate) {
  ScratchDir dir;
  const mode_t old_mask = umask(027);
  std::string why;
  EXPECT_EQ(write_text("new.rom", "ROM", &why), OutputOpen::kOpened);
  umask(old_mask);
  EXPECT_EQ(read_file("new.rom"), "ROM");
  EXPECT_EQ(fs::status("new.rom").permissions(), fs::perms(0640));
  EXPECT_EQ(names_here(), std::set<std::string>{"new.rom"});
}

TEST(OutputFile, ReplacesByRenameSoAHardLinkKeepsTheOldBytes) {
  ScratchDir dir;
  write_file("other", "precious");
  ASSERT_EQ(chmod("other", 0604), 0);
  ASSERT_EQ(link("other", "save.rom"), 0);
  std::string why;
  EXPECT_EQ(write_text("save.rom", "new ROM", &why), OutputOpen::kOpened);
  EXPECT_EQ(read_file("save.rom"), "new ROM");
  EXPECT_EQ(read_file("other"), "precious");
  EXPECT_EQ(fs::status("save.rom").permissions(), fs::perms(0604));  // the old file's
  EXPECT_EQ(fs::hard_link_count("other"), 1u);
}

TEST(OutputFile, LinkOfAnotherUserRefusedItsTargetUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  ScratchDir dir;
  write_file("secret", "root only");
  struct Case {
    const char* name;
    const char* refused;  // the link the line names
  } cases[] = {
      {"planted", "planted"},
      {"roots", "planted"},  // root's own link leading to the planted one
      {"sub/../planted", "sub/../planted"},
  };
  fs::create_directory("sub");
  plant_link("secret", "planted", kNobody);
  ASSERT_EQ(symlink("planted", "roots"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(write_text(c.name, "ROM", &why), OutputOpen::kRefused);
    EXPECT_EQ(why, std::string("Not writing through the link '") + c.refused + "': it belongs to user 65534");
    EXPECT_EQ(read_file("secret"), "root only");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("planted")));
  }
  EXPECT_EQ(names_here(), (std::set<std::string>{"planted", "roots", "secret", "sub"}));
}

TEST(OutputFile, RootsOwnLinkStillLeadsToItsTarget) {
  ScratchDir dir;
  fs::create_directory("roms");
  write_file("roms/card.rom", "old");
  ASSERT_EQ(symlink("roms/card.rom", "current.rom"), 0);
  ASSERT_EQ(symlink("nowhere.rom", "dangling.rom"), 0);
  std::string why;
  EXPECT_EQ(write_text("current.rom", "new", &why), OutputOpen::kOpened);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status("current.rom")));
  EXPECT_EQ(read_file("roms/card.rom"), "new");
  EXPECT_EQ(write_text("dangling.rom", "made", &why), OutputOpen::kOpened);
  EXPECT_EQ(read_file("nowhere.rom"), "made");
  EXPECT_EQ(names_here(), (std::set<std::string>{"current.rom", "dangling.rom", "nowhere.rom", "roms"}));
}

// A file system that takes no more bytes: past the size limit every write
// fails (EFBIG), as on a full disk (ENOSPC).
class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~SizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(OutputFile, FailedWriteKeepsTheOldFileWholeAndLeavesNoTempFile) {
  ScratchDir dir;
  const std::string old_rom(0x8000, 'o');
  write_file("backup.rom", old_rom);
  const std::string new_rom(0x10000, 'n');
  std::string why;
  {
    SizeLimit full(0x4000);
    EXPECT_EQ(write_text("backup.rom", new_rom, &why), OutputOpen::kFailed);
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(why, "");
  EXPECT_EQ(read_file("backup.rom"), old_rom);
  EXPECT_EQ(names_here(), std::set<std::string>{"backup.rom"});
}

TEST(OutputFile, DeviceWrittenAsItStands) {
  ScratchDir dir;
  OutputFile out;
  std::string why;
  ASSERT_EQ(output_open("/dev/null", &out, &why), OutputOpen::kOpened);
  EXPECT_TRUE(out.temp.empty());
  EXPECT_TRUE(output_write(&out, "x", 1));
  EXPECT_TRUE(output_commit(&out));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(output_open("/no/such/dir/x.rom", &out, &why), OutputOpen::kFailed);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OutputFile, DiscardedFileLeavesTheOldOne) {
  ScratchDir dir;
  write_file("a.rom", "old");
  OutputFile out;
  std::string why;
  ASSERT_EQ(output_open("a.rom", &out, &why), OutputOpen::kOpened);
  EXPECT_TRUE(output_write(&out, "half", 4));
  output_discard(&out);
  EXPECT_EQ(read_file("a.rom"), "old");
  EXPECT_EQ(names_here(), std::set<std::string>{"a.rom"});
}

TEST(OutputDir, LinkOrAnotherUsersDirectoryRefused) {
  ScratchDir dir;
  fs::create_directory("mine");
  ASSERT_EQ(symlink("mine", "link"), 0);
  write_file("plain", "");
  EXPECT_EQ(output_dir_refusal("mine"), "");
  EXPECT_EQ(output_dir_refusal("not-yet"), "");
  EXPECT_EQ(output_dir_refusal("link"), "Not writing into 'link': it is a link");
  EXPECT_EQ(output_dir_refusal("plain"), "Not writing into 'plain': it is no directory");
  EXPECT_EQ(output_dir_refusal("bad\x1b[2J\ndir"), "");
  if (geteuid() != 0) return;
  fs::create_directory("theirs");
  ASSERT_EQ(chown("theirs", kNobody, kNobody), 0);
  EXPECT_EQ(output_dir_refusal("theirs"), "Not writing into 'theirs': it belongs to user 65534");
}

TEST(Printable, ControlBytesShownAsHex) {
  const char raw[] = "a\x1b[2J\nb\0c\x7f" "d\xe9";
  EXPECT_EQ(printable(std::string(raw, sizeof raw - 1)), "a\\x1B[2J\\x0Ab\\x00c\\x7Fd\xe9");
}

}  // namespace
}  // namespace tarnex::test
