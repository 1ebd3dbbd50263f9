// --backup=FILE end to end on simulated PCs: every command that writes the
// flash first saves the whole part, on both families; a backup that cannot be
// written stops the command before the part is touched; commands that write
// nothing, and boards that already hold the image, make no backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "nv_rom.h"
#include "romimage/romimage.h"
#include "settings/backup.h"
#include "sim/flash_view.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string nv_gpu(int bus, const char* image, const char* part = "SST39VF010", const std::string& extra = "") {
  const bool serial = std::string(part).find("25") != std::string::npos;
  return "{\"bus\": " + std::to_string(bus) +
         ", \"device\": 0, \"kind\": \"nvidia\", \"vendor\": \"0x10de\", \"device_id\": \"0x0322\", " + extra +
         "\"capabilities\": [\"pm\", \"pcie\"], \"nvidia\": {\"strap\": \"" + (serial ? "0x60000000" : "0x0") +
         "\", \"flash\": {\"part\": \"" + part + "\", \"image\": \"" + image + "\"}}}";
}

// A ROM BAR of this size, smaller than the part behind it.
std::string rom_bar(unsigned size) { return "\"bar_sizes\": {\"0x30\": " + std::to_string(size) + "}"; }

// The ROM, then data the window does not show up to the part's size: what a
// backup through the window would have lost.
Bytes rom_and_more(Bytes rom, std::size_t size) {
  for (std::size_t i = rom.size(); i < size; ++i) rom.push_back(static_cast<std::uint8_t>(i * 37 + (i >> 8)));
  return rom;
}

// The machines and their files: card.rom is what the flash holds, bios.rom
// (ATI) or new.rom (NVIDIA) the newer image.
enum class Board {
  kAtiParallel,
  kAtiSerial,
  kAtiParallelRomBar32K,  // a 128 KB part behind a 32 KB ROM BAR
  kAtiParallelRomBar64K,
  kAtiSerialRomBar32K,    // a 64 KB serial part behind a 32 KB ROM BAR
  kNvidia,
  kNvidiaSerialBar2M,     // a BAR0 that ends before the PROM window
  kNvidiaDual,
  kNvidiaDualFirstHolds,
  kNvidiaDualSecondHolds,
  kNvidiaDualSecondForeign,  // the second board's card check refuses the image
};

std::string make(Board b) {
  switch (b) {
    case Board::kAtiParallel:
    case Board::kAtiParallelRomBar32K:
    case Board::kAtiParallelRomBar64K: {
      const Bytes card = romimage::build_image(bios("113-12345-100", 1, 0x5159));
      write_file("card.rom", b == Board::kAtiParallel ? card : rom_and_more(card, 0x20000));
      write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2, 0x5159)));
      write_file("other.rom", romimage::build_image(bios("113-12345-101", 3, 0x5960)));
      const std::string bar = b == Board::kAtiParallel ? "" : rom_bar(b == Board::kAtiParallelRomBar32K ? 0x8000 : 0x10000);
      return machine_json(
          {ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"SST39VF010\", \"image\": \"card.rom\"}", bar)});
    }
    case Board::kAtiSerial:
    case Board::kAtiSerialRomBar32K: {
      const Bytes card = romimage::build_image(bios("113-22345-100", 1, 0x4150));
      write_file("card.rom", b == Board::kAtiSerial ? card : rom_and_more(card, 0x10000));
      write_file("bios.rom", romimage::build_image(bios("113-22345-101", 2, 0x4150)));
      return machine_json({ati_device(1, 0, "0x4150",
                                      "\"rom_type\": 12, \"flash\": {\"part\": \"M25P05-A\", \"image\": \"card.rom\"}",
                                      b == Board::kAtiSerial ? "" : rom_bar(0x8000))});
    }
    case Board::kNvidia:
    case Board::kNvidiaSerialBar2M:
    case Board::kNvidiaDual:
    case Board::kNvidiaDualFirstHolds:
    case Board::kNvidiaDualSecondHolds:
    case Board::kNvidiaDualSecondForeign:
      write_file("card.rom", nv_rom({.seed = 3}));
      write_file("new.rom", nv_rom({.seed = 4}));
      write_file("other.rom", nv_rom({.subsystem = 0x4444, .seed = 5}));
      switch (b) {
        case Board::kNvidia: return machine_json({nv_gpu(1, "card.rom")});
        case Board::kNvidiaSerialBar2M:
          // the serial lines' register is inside BAR0, the PROM window at 3 MB is not
          return machine_json({nv_gpu(1, "card.rom", "M25P10", "\"bar_sizes\": {\"0x10\": 2097152}, ")});
        case Board::kNvidiaDualFirstHolds: return machine_json({nv_gpu(1, "new.rom"), nv_gpu(2, "card.rom")});
        case Board::kNvidiaDualSecondHolds: return machine_json({nv_gpu(1, "card.rom"), nv_gpu(2, "new.rom")});
        case Board::kNvidiaDualSecondForeign: return machine_json({nv_gpu(1, "card.rom"), nv_gpu(2, "other.rom")});
        default: return machine_json({nv_gpu(1, "card.rom"), nv_gpu(2, "card.rom")});
      }
  }
  return "";
}

struct Backup {
  const char* file;
  std::size_t flash;  // whose part it holds
  std::size_t size;
};

struct WriteCase {
  const char* name;
  Board board;
  std::vector<std::string> args;
  std::string keys;
  std::vector<Backup> backups;
  const char* first_write;  // the console text of the first write; the backup line comes before it
};

class BackupWrites : public testing::TestWithParam<WriteCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(BackupWrites, WholePartSavedBeforeTheFirstWrite) {
  const WriteCase& c = GetParam();
  write_file("tarnex.cfg", example_cfg());
  write_file("b.rom", std::string("an older backup"));
  auto m = machine_from_json(make(c.board));
  RunResult r = run(*m, c.args, c.keys);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto flashes = m->flashes();
  for (const Backup& b : c.backups) {
    SCOPED_TRACE(b.file);
    // the part's full size, whatever the image's header says
    const Bytes& before = flashes.at(b.flash).view->initial_host_view;
    ASSERT_EQ(before.size(), b.size);
    EXPECT_EQ(read_bytes(b.file), before);
    const std::string line = std::string("ROM backed up to ") + b.file + ": " + std::to_string(b.size) + " bytes.\n";
    const std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "said once";
    // nothing written before it, on either board of a dual one
    EXPECT_EQ(r.out.substr(0, at).find(c.first_write), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.first_write, at), std::string::npos) << r.out;
    EXPECT_NE(flashes.at(b.flash).view->host_view(), before) << "and then programmed";
  }
}

constexpr const char* kAtiWrite = "THIS IS SEGMENT PROGRAM";
constexpr const char* kAtiByteWrite = "bytes written";
constexpr const char* kAtiSerialWrite = "bytes verified";
constexpr const char* kNvErase = "software EEPROM erase";

INSTANTIATE_TEST_SUITE_P(
    Commands, BackupWrites,
    testing::Values(
        WriteCase{"ati_p", Board::kAtiParallel, {"-p", "bios.rom", "--backup=b.rom"}, "", {{"b.rom", 0, 0x20000}},
                  kAtiByteWrite},
        WriteCase{"ati_option_first", Board::kAtiParallel, {"--backup=b.rom", "-p", "bios.rom"}, "",
                  {{"b.rom", 0, 0x20000}}, kAtiByteWrite},
        WriteCase{"ati_u", Board::kAtiParallel, {"-u", "--backup=b.rom", "bios.rom"}, "y", {{"b.rom", 0, 0x20000}},
                  kAtiByteWrite},
        WriteCase{"ati_pm", Board::kAtiParallel, {"-pm", "0", "bios.rom", "--backup=b.rom"}, "",
                  {{"b.rom", 0, 0x20000}}, kAtiByteWrite},
        WriteCase{"ati_serial_p", Board::kAtiSerial, {"-p", "bios.rom", "--backup=b.rom"}, "", {{"b.rom", 0, 0x10000}},
                  kAtiSerialWrite},
        WriteCase{"nv_p", Board::kNvidia, {"-p", "new.rom", "--backup=b.rom"}, "", {{"b.rom", 0, 0x20000}}, kNvErase},
        WriteCase{"nv_u", Board::kNvidia, {"--backup=b.rom", "-u", "new.rom"}, "y", {{"b.rom", 0, 0x20000}}, kNvErase},
        WriteCase{"nv_dual", Board::kNvidiaDual, {"-p", "new.rom", "--backup=b.rom"}, "",
                  {{"b.rom", 0, 0x20000}, {"b-2.rom", 1, 0x20000}}, kNvErase}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  Board board;
  std::vector<std::string> args;
  std::string message;  // on the console
  std::size_t tones;    // NVIDIA: the file fault's three
  std::string keys = "";
};

class BackupFails : public testing::TestWithParam<FailCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(BackupFails, CommandStopsBeforeThePartIsTouched) {
  const FailCase& c = GetParam();
  write_file("tarnex.cfg", example_cfg());
  auto m = machine_from_json(make(c.board));
  RunResult r = run(*m, c.args, c.keys);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ROM backed up"), std::string::npos);
  EXPECT_EQ(flash_changes(*m, r.status), "");
  for (const auto& f : m->flashes()) EXPECT_EQ(f.view->host_view(), f.view->initial_host_view);
  EXPECT_EQ(m->tones().size(), c.tones);
  EXPECT_FALSE(file_exists("b-2.rom"));
}

const std::string kFull = "Error: the backup /dev/full could not be written: No space left on device. "
                          "Nothing was erased or written.\n";
const std::string kNoDir = "Error: the backup no/such/dir/b.rom could not be written: No such file or directory. "
                           "Nothing was erased or written.\n";

std::string out_of_reach(unsigned shown, unsigned size) {
  return "Error: the ROM window shows only " + std::to_string(shown) + " of the part's " + std::to_string(size) +
         " bytes, so no whole backup can be made. Nothing was erased or written.\n";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BackupFails,
    testing::Values(
        FailCase{"ati_disk_full", Board::kAtiParallel, {"-p", "bios.rom", "--backup=/dev/full"},
                 "Flash type = D5BF, SST39VF010\n" + kFull, 0},
        FailCase{"ati_no_directory", Board::kAtiParallel, {"-pm", "0", "bios.rom", "-nw", "--backup=no/such/dir/b.rom"},
                 "Flash type = D5BF, SST39VF010\n" + kNoDir, 0},
        FailCase{"ati_the_image_itself", Board::kAtiParallel, {"-p", "bios.rom", "--backup=./bios.rom"},
                 "Error: the backup ./bios.rom is the image file itself. Nothing was erased or written.\n", 0},
        FailCase{"ati_serial_disk_full", Board::kAtiSerial, {"-p", "bios.rom", "--backup=/dev/full"},
                 "Flash type = ST M25P05\n" + kFull, 0},
        FailCase{"nv_disk_full", Board::kNvidia, {"-p", "new.rom", "--backup=/dev/full"},
                 "ROM file and chip PCI Vendor, Device IDs match.\n" + kFull, 3},
        FailCase{"nv_no_directory", Board::kNvidiaDual, {"-p", "new.rom", "--backup=no/such/dir/b.rom"},
                 "ROM file and chip PCI Vendor, Device IDs match.\n" + kNoDir, 3},
        FailCase{"nv_the_image_itself", Board::kNvidia, {"-p", "new.rom", "--backup=new.rom"},
                 "Error: the backup new.rom is the image file itself. Nothing was erased or written.\n", 3},
        // a window that shows the part only in part: FFh past it, never the part's data
        FailCase{"ati_rom_bar_32k", Board::kAtiParallelRomBar32K, {"-p", "bios.rom", "--backup=b.rom"},
                 "Flash type = D5BF, SST39VF010\n" + out_of_reach(32768, 131072), 0},
        FailCase{"ati_rom_bar_64k", Board::kAtiParallelRomBar64K, {"-pm", "0", "bios.rom", "-nw", "--backup=b.rom"},
                 "Flash type = D5BF, SST39VF010\n" + out_of_reach(65536, 131072), 0},
        FailCase{"ati_serial_rom_bar_32k", Board::kAtiSerialRomBar32K, {"-p", "bios.rom", "--backup=b.rom"},
                 "Flash type = ST M25P05\n" + out_of_reach(32768, 65536), 0},
        FailCase{"nv_bar0_short_of_the_prom", Board::kNvidiaSerialBar2M, {"-u", "new.rom", "--backup=b.rom"},
                 "ROM file and chip PCI Vendor, Device IDs match.\n" + out_of_reach(0, 131072), 3, "y"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a write there is no backup, and the console is the one without the
// option: the read-only commands, a refusal before the erase.
struct QuietCase {
  const char* name;
  Board board;
  std::vector<std::string> args;
};

class BackupNotTaken : public testing::TestWithParam<QuietCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(BackupNotTaken, NothingWrittenNoBackup) {
  const QuietCase& c = GetParam();
  write_file("tarnex.cfg", example_cfg());
  std::vector<std::string> with = c.args;
  with.insert(with.begin() + 1, "--backup=b.rom");
  auto m = machine_from_json(make(c.board));
  const RunResult plain = run(*m, c.args);
  std::remove("saved.rom");
  m = machine_from_json(make(c.board));
  const RunResult backed = run(*m, with);
  EXPECT_EQ(backed.status, plain.status);
  EXPECT_EQ(backed.out, plain.out);
  EXPECT_FALSE(file_exists("b.rom"));
  EXPECT_EQ(flash_changes(*m, backed.status), "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BackupNotTaken,
    testing::Values(QuietCase{"ati_save", Board::kAtiParallel, {"-s", "saved.rom"}},
                    QuietCase{"ati_checksum", Board::kAtiParallel, {"-c"}},
                    QuietCase{"ati_version", Board::kAtiParallel, {"-v"}},
                    QuietCase{"ati_listing", Board::kAtiParallel, {"-i"}},
                    QuietCase{"ati_refused_device_id", Board::kAtiParallel, {"-p", "other.rom"}},
                    QuietCase{"nv_save", Board::kNvidia, {"-s", "saved.rom"}},
                    QuietCase{"nv_checksum", Board::kNvidia, {"-c"}},
                    QuietCase{"nv_version", Board::kNvidia, {"-v"}},
                    QuietCase{"nv_refused_card_check", Board::kNvidia, {"-p", "other.rom"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A board that already holds the image is left alone and needs no backup; on
// a dual board the other one is still saved, as the second board.
TEST(BackupAlreadyHeld, NoBackupForABoardThatHoldsTheImage) {
  ScratchDir dir;
  write_file("tarnex.cfg", example_cfg());
  {
    auto m = machine_from_json(make(Board::kAtiParallel));
    RunResult r = run(*m, {"-p", "card.rom", "--backup=b.rom"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Rom already programmed.\n"), std::string::npos) << r.out;
  }
  {
    auto m = machine_from_json(make(Board::kNvidia));
    RunResult r = run(*m, {"-p", "card.rom", "--backup=b.rom"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nRom already programmed.\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(file_exists("b.rom"));
  auto m = machine_from_json(make(Board::kNvidiaDualFirstHolds));
  RunResult r = run(*m, {"-p", "new.rom", "--backup=b.rom"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(file_exists("b.rom"));
  EXPECT_EQ(read_bytes("b-2.rom"), m->flashes().at(1).view->initial_host_view);
  EXPECT_NE(r.out.find("ROM backed up to b-2.rom: 131072 bytes.\n"), std::string::npos) << r.out;
  std::remove("b-2.rom");

  // the first board saved and, once the second is seen to hold the image, programmed
  m = machine_from_json(make(Board::kNvidiaDualSecondHolds));
  r = run(*m, {"-p", "new.rom", "--backup=b.rom"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes("b.rom"), m->flashes().at(0).view->initial_host_view);
  EXPECT_FALSE(file_exists("b-2.rom"));
  EXPECT_EQ(m->flashes().at(0).view->host_view(), padded(read_bytes("new.rom"), 0x20000));
  EXPECT_EQ(m->flashes().at(1).view->host_view(), m->flashes().at(1).view->initial_host_view);
}

// A dual board's two backups are both made before either board is erased:
// when the second cannot be made, or the second board refuses the image, the
// first board is as it was.
TEST(BackupDualBoard, NeitherBoardErasedUntilBothAreSaved) {
  struct Case {
    const char* name;
    Board board;
    bool second_backup_is_a_directory;
    std::string message;
    std::size_t tones;
  };
  const Case cases[] = {
      {"second backup not written", Board::kNvidiaDual, true,
       "ROM backed up to b.rom: 131072 bytes.\nNV PCI base address: 0x02400000.\n", 3},
      {"second board refuses the image", Board::kNvidiaDualSecondForeign, false,
       "\nThe VGA BIOS file does not match with VGA card!\n\nFlash Update Failed.\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.second_backup_is_a_directory) {
      ASSERT_EQ(mkdir("b-2.rom", 0755), 0);
    }
    auto m = machine_from_json(make(c.board));
    RunResult r = run(*m, {"-p", "new.rom", "--backup=b.rom"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (c.second_backup_is_a_directory) {
      EXPECT_NE(r.out.find("Error: the backup b-2.rom could not be written: Is a directory. Nothing was erased or "
                           "written.\n"),
                std::string::npos)
          << r.out;
    }
    EXPECT_EQ(flash_changes(*m, r.status), "");
    for (const auto& f : m->flashes()) EXPECT_EQ(f.view->host_view(), f.view->initial_host_view);
    EXPECT_EQ(m->tones().size(), c.tones);
    EXPECT_EQ(read_bytes("b.rom"), m->flashes().at(0).view->initial_host_view);
  }
}

// The option is one argument with a name; a bad one ends the run before the
// machine is looked at.
TEST(BackupOption, WithoutANameOrTwiceIsRefused) {
  ScratchDir dir;
  const char* kBare = "--backup takes its file in the same argument: write it as --backup=FILE.\n";
  write_file("tarnex.cfg", example_cfg());
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-p", "bios.rom", "--backup="}, "--backup= needs a file name: --backup=FILE saves the ROM there before it is written.\n"},
      {{"--backup=a.rom", "-p", "bios.rom", "--backup=b.rom"},
       "--backup is given twice: give it once, with the one file the ROM is saved to.\n"},
      // a bare --backup would leave its file to the command line: the image on NVIDIA
      {{"-p", "bios.rom", "--backup", "b.rom"}, kBare},
      {{"--backup", "-p", "bios.rom"}, kBare},
      {{"--backup", "new.rom", "-p"}, kBare},
      {{"-p", "bios.rom", "--backup"}, kBare},
  };
  for (const Case& c : cases) {
    for (Board b : {Board::kAtiParallel, Board::kNvidia}) {
      auto m = machine_from_json(make(b));
      RunResult r = run(*m, c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "\nKorvalen Flash Utility V1.8\n" + std::string(c.line));
      EXPECT_EQ(m->counters.config + m->counters.mmio, 0u);
    }
  }
}

TEST(BackupName, SecondBoardGetsMinus2BeforeTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"b.rom", "b-2.rom"},          {"b", "b-2"},       {"dir.d/b", "dir.d/b-2"},
      {"/srv/b.tar.gz", "/srv/b.tar-2.gz"}, {".rom", ".rom-2"}, {"a/b.rom", "a/b-2.rom"},
  };
  for (const auto& [file, second] : cases) {
    backup_file = file;
    EXPECT_EQ(backup_name(0), file);
    EXPECT_EQ(backup_name(1), second) << file;
  }
  backup_file.clear();
}

}  // namespace
}  // namespace tarnex::test
