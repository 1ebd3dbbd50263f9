// Output files: links of other users refused, files replaced by rename and
// never written in place, the old file whole after a failed write.
#include <gtest/gtest.h>
#include <fcntl.h>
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

// Checks how output files reach the disk: whole files in one call, several files as a set, and
// files opened, written and then committed or discarded step by step. A regular file's new bytes
// appear under its name only once complete, so the tests look at the old contents, the permissions
// and the directory listing after success and failure alike. Devices and pipes take the bytes
// directly. Results come back as opened, refused or failed; a refusal is explained in the text, a
// failure through errno. The last tests cover the check of output directories and the display of
// control bytes.
OutputOpen write_text(const std::string& name, const std::string& text, std::string* why) {
  return write_whole_file(name, text.data(), text.size(), why);
}

TEST(OutputFile, NewFileGetsThePermissionsOfAPlainCreate) {
  ScratchDir dir;
  // A plain create asks for 0666, and mask 027 leaves 0640. The mask belongs to the whole process,
  // so it is put back right after the write.
  const mode_t old_mask = umask(027);
  std::string why;
  EXPECT_EQ(write_text("new.rom", "ROM", &why), OutputOpen::kOpened);
  umask(old_mask);
  EXPECT_EQ(read_file("new.rom"), "ROM");
  EXPECT_EQ(fs::status("new.rom").permissions(), fs::perms(0640));
  // The listing also proves that no temporary file stayed behind.
  EXPECT_EQ(names_in(), std::set<std::string>{"new.rom"});
}

// The rename points save.rom at a new inode while "other" keeps the old one, so the link count of
// "other" drops from 2 to 1. Writing in place would have changed both names.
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
    // For "roots" this differs from the name given, because the check follows the chain and
    // reports the link that caused the refusal.
    const char* refused;  // the link the line names
  } cases[] = {
      {"planted", "planted"},
      {"roots", "planted"},  // root's own link leading to the planted one
      {"sub/../planted", "sub/../planted"},
  };
  // The path sub/../planted resolves only if sub exists.
  fs::create_directory("sub");
  plant_link("secret", "planted");
  ASSERT_EQ(symlink("planted", "roots"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(write_text(c.name, "ROM", &why), OutputOpen::kRefused);
    EXPECT_EQ(why, std::string("Not writing through the link '") + c.refused + "': it belongs to user 65534");
    EXPECT_EQ(read_file("secret"), "root only");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("planted")));
  }
  EXPECT_EQ(names_in(), (std::set<std::string>{"planted", "roots", "secret", "sub"}));
}

TEST(OutputFile, RootsOwnLinkStillLeadsToItsTarget) {
  ScratchDir dir;
  fs::create_directory("roms");
  write_file("roms/card.rom", "old");
  ASSERT_EQ(symlink("roms/card.rom", "current.rom"), 0);
  ASSERT_EQ(symlink("nowhere.rom", "dangling.rom"), 0);
  std::string why;
  EXPECT_EQ(write_text("current.rom", "new", &why), OutputOpen::kOpened);
  // The new file must replace the link's target; a rename onto the link itself would turn
  // current.rom into a regular file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status("current.rom")));
  EXPECT_EQ(read_file("roms/card.rom"), "new");
  EXPECT_EQ(write_text("dangling.rom", "made", &why), OutputOpen::kOpened);
  EXPECT_EQ(read_file("nowhere.rom"), "made");
  EXPECT_EQ(names_in(), (std::set<std::string>{"current.rom", "dangling.rom", "nowhere.rom", "roms"}));
}

TEST(OutputFile, FailedWriteKeepsTheOldFileWholeAndLeavesNoTempFile) {
  ScratchDir dir;
  const std::string old_rom(0x8000, 'o');
  write_file("backup.rom", old_rom);
  const std::string new_rom(0x10000, 'n');
  std::string why;
  {
    // The old file is 32 KB and is written before the 16 KB limit applies; the 64 KB write then
    // fails partway.
    FileSizeLimit full(0x4000);
    EXPECT_EQ(write_text("backup.rom", new_rom, &why), OutputOpen::kFailed);
    EXPECT_EQ(errno, EFBIG);
  }
  // The text stays empty because this is a failure, not a refusal.
  EXPECT_EQ(why, "");
  EXPECT_EQ(read_file("backup.rom"), old_rom);
  EXPECT_EQ(names_in(), std::set<std::string>{"backup.rom"});
}

TEST(OutputFile, FilesTogetherArePutInPlaceOnlyWhenAllAreWritten) {
  ScratchDir dir;
  write_file("card.rom", "old ROM");
  write_file("machine.json", "old machine");
  const std::string small = "new machine";
  const std::string big(0x8000, 'r');
  // The small file comes first: its 11 bytes fit under the 4096-byte limit and the 32 KB ROM does
  // not. The failure thus comes when one file could already have been put in place, and neither
  // old file may change.
  const std::vector<OutputContent> set = {{"machine.json", small.data(), small.size()}, {"card.rom", big.data(), big.size()}};
  std::string why, failed;
  {
    FileSizeLimit full(0x1000);
    EXPECT_EQ(write_files_together(set, &why, &failed), OutputOpen::kFailed);
  }
  EXPECT_EQ(failed, "card.rom");
  EXPECT_EQ(read_file("machine.json"), "old machine");
  EXPECT_EQ(read_file("card.rom"), "old ROM");
  EXPECT_EQ(names_in(), (std::set<std::string>{"card.rom", "machine.json"}));
  EXPECT_EQ(write_files_together(set, &why, &failed), OutputOpen::kOpened);
  EXPECT_EQ(read_file("machine.json"), small);
  EXPECT_EQ(read_file("card.rom"), big);
  EXPECT_EQ(names_in(), (std::set<std::string>{"card.rom", "machine.json"}));
}

// A device or a pipe is written as it stands, and opened only when first
// written: a pipe nobody reads yet holds no one at the open.
TEST(OutputFile, DeviceOrPipeWrittenAsItStands) {
  ScratchDir dir;
  OutputFile out;
  std::string why;
  ASSERT_EQ(output_open("/dev/null", &out, &why), OutputOpen::kOpened);
  EXPECT_TRUE(output_write(&out, "x", 1));
  EXPECT_TRUE(output_commit(&out));
  // A replacement by rename would have left a regular file here.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(output_open("fifo", &out, &why), OutputOpen::kOpened);  // no reader yet
  // O_NONBLOCK lets the reader open with no writer present. It must open before the first write,
  // which is when the pipe is opened for writing.
  const int reader = open("fifo", O_RDONLY | O_NONBLOCK);
  EXPECT_TRUE(output_write(&out, "ROM", 3));
  EXPECT_TRUE(output_commit(&out));
  char got[4] = {};
  // Four bytes are asked for and three arrive, so nothing extra was written.
  EXPECT_EQ(read(reader, got, sizeof got), 3);
  close(reader);

  // what /dev/stdout leads to when it is a pipe: a link the kernel resolves
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(output_open("/proc/self/fd/" + std::to_string(ends[1]), &out, &why), OutputOpen::kOpened);
  EXPECT_TRUE(output_write(&out, "ROM", 3));
  EXPECT_TRUE(output_commit(&out));
  EXPECT_EQ(read(ends[0], got, sizeof got), 3);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(names_in(), std::set<std::string>{"fifo"});

  fs::create_directory("dir.rom");
  EXPECT_EQ(output_open("dir.rom", &out, &why), OutputOpen::kFailed);
  EXPECT_EQ(errno, EISDIR);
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
  // Drops the half-written data: the old file keeps its name and bytes, and the temporary file
  // goes.
  output_discard(&out);
  EXPECT_EQ(read_file("a.rom"), "old");
  EXPECT_EQ(names_in(), std::set<std::string>{"a.rom"});
}

TEST(OutputDir, LinkOrAnotherUsersDirectoryRefused) {
  ScratchDir dir;
  fs::create_directory("mine");
  ASSERT_EQ(symlink("mine", "link"), 0);
  write_file("plain", "");
  EXPECT_EQ(output_dir_refusal("mine"), "");
  // A directory that does not exist yet is no reason to refuse.
  EXPECT_EQ(output_dir_refusal("not-yet"), "");
  EXPECT_EQ(output_dir_refusal("link"), "Not writing into 'link': it is a link");
  // A trailing slash makes lstat follow the link, so a check on the name as given would see a
  // directory. The message still shows the name as typed.
  EXPECT_EQ(output_dir_refusal("link//"), "Not writing into 'link//': it is a link");
  EXPECT_EQ(output_dir_refusal("plain"), "Not writing into 'plain': it is no directory");
  EXPECT_EQ(output_dir_refusal("bad\x1b[2J\ndir"), "");
  // Returns rather than skips, since the checks above have already run; only chown needs root.
  if (geteuid() != 0) return;
  fs::create_directory("theirs");
  ASSERT_EQ(chown("theirs", kNobody, kNobody), 0);
  EXPECT_EQ(output_dir_refusal("theirs"), "Not writing into 'theirs': it belongs to user 65534");
}

TEST(Printable, ControlBytesShownAsHex) {
  // The literal is split after \x7f because a hex escape would swallow the following d. The
  // explicit length below keeps the bytes after the embedded NUL, and 0xE9 passes through
  // unchanged.
  const char raw[] = "a\x1b[2J\nb\0c\x7f" "d\xe9";
  EXPECT_EQ(printable(std::string(raw, sizeof raw - 1)), "a\\x1B[2J\\x0Ab\\x00c\\x7Fd\xe9");
}

}  // namespace
}  // namespace tarnex::test
