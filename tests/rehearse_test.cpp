// tarnex --rehearse without a card: its options, the copy's command line and
// files, and what counts as the copy's flash holding what the line wrote.
// The rehearsal on a card is the VM suite's (tests/vm).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/rehearse.h"

namespace tarnex::test {
namespace {

namespace fs = std::filesystem;
using capture::CopyLine;
using Bytes = std::vector<std::uint8_t>;
using Line = std::vector<std::string>;

TEST(RehearseOptions, TakenOffTheLineOnlyWithRehearse) {
  struct Case {
    Line given;
    bool asked;
    Line kept;
    std::size_t parts;
  };
  const Case cases[] = {
      {{"tarnex", "-s", "a.rom"}, false, {"tarnex", "-s", "a.rom"}, 0},
      // without --rehearse, --part is no option of tarnex's and stays for it to refuse
      {{"tarnex", "--part", "rom", "-c"}, false, {"tarnex", "--part", "rom", "-c"}, 0},
      {{"tarnex", "--rehearse", "-p", "new.rom"}, true, {"tarnex", "-p", "new.rom"}, 0},
      {{"tarnex", "-f", "--part", "SST39VF010", "-p", "--rehearse", "new.rom"}, true, {"tarnex", "-f", "-p", "new.rom"}, 1},
      {{"tarnex", "--rehearse", "--part", "01:00.0=rom", "--part", "M25P05", "-c"}, true, {"tarnex", "-c"}, 2},
  };
  for (const Case& c : cases) {
    Line args = c.given;
    capture::RehearsalOptions options;
    std::string error;
    ASSERT_TRUE(capture::take_rehearsal_options(args, &options, &error)) << error;
    EXPECT_EQ(options.asked, c.asked) << c.given[1];
    EXPECT_EQ(args, c.kept) << c.given[1];
    EXPECT_EQ(options.parts.size(), c.parts) << c.given[1];
  }
}

TEST(RehearseOptions, BadPartRefused) {
  struct Case {
    Line given;
    std::string error;
  };
  const Case cases[] = {
      {{"tarnex", "--rehearse", "-c", "--part"}, "--part needs a value"},
      {{"tarnex", "--rehearse", "--part", "XY123", "-c"},
       "--part XY123: \"XY123\" is no part the simulated PC knows (a catalogue name, or rom for a mask ROM)"},
  };
  for (const Case& c : cases) {
    Line args = c.given;
    capture::RehearsalOptions options;
    std::string error;
    EXPECT_FALSE(capture::take_rehearsal_options(args, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(RehearseOptions, MayProgram) {
  struct Case {
    Line args;
    bool ati;
    bool programs;
  };
  const Case cases[] = {
      {{"tarnex", "-p", "new.rom"}, true, true},
      {{"tarnex", "/U", "new.rom"}, true, true},
      {{"tarnex", "-pm", "1", "new.rom"}, true, true},
      {{"tarnex", "-ps", "-s", "a.rom"}, true, false},   // ATI's result-file switch
      {{"tarnex", "-ps", "-s", "a.rom"}, false, true},   // the NVIDIA line reads it as p with file "s"
      {{"tarnex", "-pnew.rom"}, false, true},
      {{"tarnex", "-s", "/srv/p.rom"}, false, false},    // an absolute path, not an option
      {{"tarnex", "-c"}, true, false},
      {{"tarnex", "p.rom", "-v"}, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(capture::may_program(c.args, c.ati), c.programs) << c.args[1];
}

class CopyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // one directory per process: ctest runs these cases side by side
    std::string made = (fs::temp_directory_path() / "tarnex-rehearse-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    base_ = made;
    cwd_ = base_ / "cwd";
    fs::create_directories(cwd_ / "sub");
    fs::create_directories(base_ / "srv");
    for (const fs::path& f : {cwd_ / "new.rom", cwd_ / "0", cwd_ / "sub" / "in.rom", base_ / "up.rom", base_ / "srv" / "x.rom"})
      std::ofstream(f) << "rom";
  }
  void TearDown() override { fs::remove_all(base_); }
  CopyLine copy(const Line& args) { return capture::copy_command_line(args, cwd_.string(), work(), root()); }
  std::string work() const { return (base_ / "t" / "work").string(); }
  std::string root() const { return (base_ / "t" / "root").string(); }
  fs::path base_, cwd_;
};

// What the copy gets for each argument, and the file it gets a copy of.
TEST_F(CopyLineTest, PathsTakenIntoThePrivateDirectory) {
  const std::string b = base_.string(), c = cwd_.string();
  struct Case {
    std::string arg;
    std::string copy_text;  // the argument as the copy gets it
    std::string from;       // the file copied for it ("": none)
    std::string to;
  };
  const Case cases[] = {
      {"new.rom", "new.rom", c + "/new.rom", work() + "/new.rom"},
      {"0", "0", c + "/0", work() + "/0"},  // an adapter number keeps its text
      {"sub/in.rom", "sub/in.rom", c + "/sub/in.rom", work() + "/sub/in.rom"},
      {"saved.rom", "saved.rom", "", ""},   // to be written: lands in work
      {"../up.rom", root() + b + "/up.rom", b + "/up.rom", root() + b + "/up.rom"},
      {b + "/srv/x.rom", root() + b + "/srv/x.rom", b + "/srv/x.rom", root() + b + "/srv/x.rom"},
      {"-s" + b + "/srv/out.rom", "-s" + root() + b + "/srv/out.rom", "", ""},
      {"-pnew.rom", "-pnew.rom", c + "/new.rom", work() + "/new.rom"},
      {"--backup=" + b + "/srv/b.rom", "--backup=" + root() + b + "/srv/b.rom", "", ""},
      {"-p", "-p", "", ""},
      {"/p", "/p", "", ""},  // an option, not the file p at the root
  };
  for (const Case& k : cases) {
    const CopyLine line = copy({k.arg});
    ASSERT_EQ(line.args.size(), 1u);
    EXPECT_EQ(line.args[0], k.copy_text) << k.arg;
    if (k.from.empty()) {
      EXPECT_TRUE(line.files.empty()) << k.arg;
    } else {
      ASSERT_EQ(line.files.size(), 1u) << k.arg;
      EXPECT_EQ(line.files[0].first, k.from) << k.arg;
      EXPECT_EQ(line.files[0].second, k.to) << k.arg;
    }
  }
}

// A directory of the user's is made in the private one, so a save there
// works on the copy as on the card; one the user lacks is not.
TEST_F(CopyLineTest, DirectoriesMirrored) {
  const CopyLine line = copy({"-s", "sub/saved.rom", "missing/saved.rom", base_.string() + "/srv/saved.rom"});
  const std::vector<std::string> want = {work() + "/sub", root() + base_.string() + "/srv"};
  EXPECT_EQ(line.directories, want);
}

TEST_F(CopyLineTest, LargeFileNotCopied) {
  fs::resize_file(cwd_ / "new.rom", capture::kMaxCopiedFile + 1);
  const CopyLine line = copy({"-p", "new.rom"});
  EXPECT_TRUE(line.files.empty());
  EXPECT_EQ(line.too_large, Line{"new.rom"});
}

Bytes image(std::uint8_t blocks, std::uint8_t fill, std::size_t size) {
  Bytes b(size, fill);
  b[0] = 0x55;
  b[1] = 0xAA;
  b[2] = blocks;
  return b;
}

TEST(RehearseImages, PlainVendorAndOtherFiles) {
  // a plain image is its byte 2's length, cut at the file's end
  const Bytes plain = image(2, 0x11, 1500);
  EXPECT_EQ(capture::images_in_file(plain), std::vector<Bytes>{Bytes(plain.begin(), plain.begin() + 1024)});
  const Bytes short_plain = image(4, 0x22, 700);
  EXPECT_EQ(capture::images_in_file(short_plain), std::vector<Bytes>{short_plain});
  // a vendor file's images, each cut at the next one
  Bytes vendor(36, 0);
  std::copy_n("$QK0", 4, vendor.begin());
  const Bytes a = image(4, 0x33, 512), b = image(1, 0x44, 600);
  vendor[4 * 1 + 0] = 36;  // slot 0 at 36
  const std::uint32_t second = 36 + 512;
  vendor[4 * 3 + 0] = static_cast<std::uint8_t>(second);
  vendor[4 * 3 + 1] = static_cast<std::uint8_t>(second >> 8);
  vendor.insert(vendor.end(), a.begin(), a.end());
  vendor.insert(vendor.end(), b.begin(), b.end());
  const std::vector<Bytes> want = {a, Bytes(b.begin(), b.begin() + 512)};
  EXPECT_EQ(capture::images_in_file(vendor), want);
  // any other file whole
  const Bytes other = {1, 2, 3};
  EXPECT_EQ(capture::images_in_file(other), std::vector<Bytes>{other});
  EXPECT_TRUE(capture::images_in_file({}).empty());
}

TEST(RehearseImages, FlashHoldsOneOfThem) {
  const Bytes a = image(1, 0x33, 512), b = image(1, 0x44, 512);
  Bytes flash = b;
  flash.resize(0x10000, 0xFF);
  EXPECT_TRUE(capture::holds_one_of(flash, {a, b}));
  EXPECT_FALSE(capture::holds_one_of(flash, {a}));
  flash[511] ^= 1;
  EXPECT_FALSE(capture::holds_one_of(flash, {a, b}));
  EXPECT_FALSE(capture::holds_one_of(Bytes(b.begin(), b.begin() + 511), {b}));  // a flash too small
  EXPECT_FALSE(capture::holds_one_of(flash, {}));
}

}  // namespace
}  // namespace tarnex::test
