// A save reported as done must be on the disk: a power cut seconds later (a
// program that hangs forces a reset) must not leave an empty file. fsync is
// interposed here to see which files and directories a run synced.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "nv_rom.h"
#include "romimage/romimage.h"

namespace {

using Inode = std::pair<dev_t, ino_t>;
std::set<Inode>* g_synced = nullptr;  // set while a test watches

Inode inode_of(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  const int result = real(fd);
  struct stat st{};
  if (result == 0 && g_synced != nullptr && fstat(fd, &st) == 0) g_synced->insert({st.st_dev, st.st_ino});
  return result;
}

namespace tarnex::test {
namespace {

std::string nv_gpu() {
  return "{\"bus\": 1, \"device\": 0, \"kind\": \"nvidia\", \"vendor\": \"0x10de\", \"device_id\": \"0x0322\", "
         "\"capabilities\": [\"pm\", \"pcie\"], \"nvidia\": {\"strap\": \"0x0\", \"flash\": {\"part\": "
         "\"SST39VF010\", \"image\": \"card.rom\"}}}";
}

struct SyncCase {
  const char* name;
  bool nvidia;
  std::vector<std::string> args;
  const char* file;     // what the run saves
  const char* success;  // the line that says so
};

class SavesAreSynced : public testing::TestWithParam<SyncCase> {
 protected:
  void TearDown() override { g_synced = nullptr; }
  ScratchDir dir_;
  std::set<Inode> synced_;
};

TEST_P(SavesAreSynced, FileAndDirectoryAreSynced) {
  const SyncCase& c = GetParam();
  write_file("tarnex.cfg", example_cfg());
  std::unique_ptr<sim::Machine> m;
  if (c.nvidia) {
    write_file("card.rom", nv_rom({.seed = 3}));
    write_file("new.rom", nv_rom({.seed = 4}));
    m = machine_from_json(machine_json({nv_gpu()}));
  } else {
    write_file("card.rom", romimage::build_image(bios("113-12345-100", 1, 0x5159)));
    write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2, 0x5159)));
    m = machine_from_json(
        machine_json({ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"SST39VF010\", \"image\": \"card.rom\"}")}));
  }
  write_file(c.file, std::string("an older file"));  // replaced, not written in place
  g_synced = &synced_;
  const RunResult r = run(*m, c.args);
  g_synced = nullptr;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(c.success), std::string::npos) << r.out;
  EXPECT_EQ(synced_.count(inode_of(c.file)), 1u) << "the file itself";
  EXPECT_EQ(synced_.count(inode_of(".")), 1u) << "the directory that names it";
}

INSTANTIATE_TEST_SUITE_P(
    Files, SavesAreSynced,
    testing::Values(SyncCase{"ati_save", false, {"-s", "x.rom"}, "x.rom", "Checksum = 0x"},
                    SyncCase{"ati_backup", false, {"-p", "bios.rom", "--backup=b.rom"}, "b.rom", "ROM backed up to"},
                    SyncCase{"nv_save", true, {"-s", "x.rom"}, "x.rom", "Successfully created x.rom."},
                    SyncCase{"nv_backup", true, {"-p", "new.rom", "--backup=b.rom"}, "b.rom", "ROM backed up to"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnex::test
