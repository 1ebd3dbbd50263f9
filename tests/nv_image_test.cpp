// ROM images between an NVIDIA board and files: the CRC, the image's size by
// its header, save and compare, the PCI ID check and its prompt, the
// revision and CRC line.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "harness.h"
#include "nv/crc32.h"
#include "nv/eeprom.h"
#include "nv/image_nv.h"
#include "nv/qorlin.h"
#include "nv_board.h"
#include "nv_rom.h"

namespace tarnex::test {
namespace {

DWORD zlib_crc(const Bytes& b) {
  return static_cast<DWORD>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

TEST(NvCrc, IsTheStandardCrc32Uncomplemented) {
  const std::string digits = "123456789";
  EXPECT_EQ(BufCrc32(reinterpret_cast<const BYTE*>(digits.data()), 9), 0x340BC6D9u);
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
  const Bytes image = nv_rom({});
  EXPECT_EQ(~BufCrc32(image.data(), static_cast<DWORD>(image.size())), zlib_crc(image));
  EXPECT_EQ(BufCrc32(nullptr, 0), 0xFFFFFFFFu);
}

// A board with an SST39VF010 holding these bytes, mapped.
struct Board {
  explicit Board(Bytes rom) : bench{{0x0322, 1, nv_parallel("SST39VF010", std::move(rom))}} {
    bench.map();
    eeprom_engine_reset();
  }
  NvBench bench;
  static constexpr TX_EEPROM_ID kPart = EEPROM_ID_SST_39VF010;
};

struct SizeCase {
  const char* name;
  std::uint8_t blocks;
  std::uint8_t disp_info;
  std::uint16_t cfg_offset;
  std::uint8_t cfg_blocks;
  bool ok;
  DWORD size;
};

class NvRomSize : public testing::TestWithParam<SizeCase> {};

TEST_P(NvRomSize, FromTheRomHeader) {
  const SizeCase& c = GetParam();
  Bytes rom = nv_rom({});
  rom[2] = c.blocks;
  rom[0x34] = c.disp_info;
  rom[0x36] = static_cast<std::uint8_t>(c.cfg_offset);
  rom[0x37] = static_cast<std::uint8_t>(c.cfg_offset >> 8);
  if (c.cfg_offset + 2u > rom.size()) rom.resize(c.cfg_offset + 2u, 0xFF);  // beyond the image, on the part
  rom[c.cfg_offset + 1u] = c.cfg_blocks;
  Board b(rom);
  DWORD size = 7;
  TX_NVBOOL r = NVBOOL_False;
  const std::string out = captured([&] {
    enable_prom(b.bench.chip);
    r = get_rom_size(Board::kPart, b.bench.chip, &size);
    disable_prom(b.bench.chip);
  });
  EXPECT_EQ(r, c.ok ? NVBOOL_True : NVBOOL_False);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(out, c.ok ? "" : "Error: found zero ROM size.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Header, NvRomSize,
    testing::Values(SizeCase{"zero", 0, 0x00, 0, 0, false, 0},
                    SizeCase{"plain", 0x60, 0x00, 0xD000, 3, true, 0xC000},
                    SizeCase{"block_not_beyond", 0x60, 0x80, 0xC000, 3, true, 0xC000},
                    SizeCase{"block_beyond", 0x60, 0x80, 0xC200, 2, true, 0xC200 + 256},
                    SizeCase{"flag_clear_block_ignored", 0x60, 0x7F, 0xC200, 2, true, 0xC000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NvRomSize, ZeroLengthStopsSaveAndCompare) {
  Bytes rom = nv_rom({});
  rom[2] = 0;
  Board b(rom);
  ScratchDir dir;
  std::vector<BYTE> copy;
  std::string out = captured([&] { EXPECT_EQ(read_rom_to_memory(Board::kPart, b.bench.chip, &copy), NVBOOL_False); });
  EXPECT_EQ(out, "Error: found zero ROM size.\nError: Getting ROM size.\n");
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(b.bench.gpu().prom_open());
  write_file("out.rom", "");
  std::FILE* f = std::fopen("out.rom", "rb");
  std::int32_t off = 5;
  out = captured([&] { EXPECT_EQ(compare_rom_to_file(Board::kPart, b.bench.chip, f, &off), NVBOOL_False); });
  std::fclose(f);
  EXPECT_EQ(out, "Error: found zero ROM size.\nError: Getting ROM size.\n");
  EXPECT_FALSE(b.bench.gpu().prom_open());
}

TEST(NvTransfer, SaveWritesTheImageAndTheCompareHasFourOutcomes) {
  const Bytes rom = nv_rom({});
  Board b(rom);
  ScratchDir dir;
  std::vector<BYTE> copy;
  std::string out = captured([&] { EXPECT_EQ(read_rom_to_memory(Board::kPart, b.bench.chip, &copy), NVBOOL_True); });
  EXPECT_EQ(out, "ROM size = 49152 bytes\n");
  EXPECT_EQ(copy, rom);
  EXPECT_FALSE(b.bench.gpu().prom_open());

  struct Case {
    Bytes file;
    std::int32_t offset;
    std::string message;
  };
  Bytes longer = rom, shorter = rom, changed = rom;
  longer.push_back(0xFF);
  shorter.pop_back();
  changed[5] ^= 1;
  const Case cases[] = {
      {rom, -1, ""},
      {longer, 0xC000, "Error: File size > EEPROM size 49152\n"},
      {shorter, 0xBFFF, "Error: File size < EEPROM size 49152\n"},
      {changed, 5, "Error: EEPROM miscompared with file\n"},
  };
  for (const Case& c : cases) {
    write_file("cmp.rom", c.file);
    std::FILE* f = std::fopen("cmp.rom", "rb");
    std::int32_t off = 1234;
    out = captured([&] { EXPECT_EQ(compare_rom_to_file(Board::kPart, b.bench.chip, f, &off), NVBOOL_True); });
    std::fclose(f);
    EXPECT_EQ(off, c.offset);
    EXPECT_EQ(out, "ROM size = 49152 bytes\n" + c.message);
  }
  EXPECT_FALSE(b.bench.gpu().prom_open());
  EXPECT_EQ(b.bench.gpu().flash_log().erases, 0u);
  EXPECT_EQ(b.bench.gpu().flash_log().program_operations, 0u);
}

TEST(NvTransfer, EmptyFileFailsTheLoad) {
  Board b(nv_rom({}));
  ScratchDir dir;
  write_file("empty.rom", Bytes{});
  std::FILE* f = std::fopen("empty.rom", "rb");
  const std::string out = captured([&] { EXPECT_EQ(WriteFileToFlash(Board::kPart, b.bench.chip, f), NVBOOL_False); });
  std::fclose(f);
  EXPECT_EQ(out, "ERROR! Error reading file into buffer.\n");
  EXPECT_EQ(b.bench.gpu().flash_log().program_operations, 0u);
}

TEST(NvTransfer, WriteChecksTheCardWhenNoCheckPassedBefore) {
  Board b(nv_rom({}));
  ScratchDir dir;
  write_file("foreign.rom", nv_rom({.subsystem = 0x9999, .seed = 5}));
  std::FILE* f = std::fopen("foreign.rom", "rb");
  const std::string out = captured([&] { EXPECT_EQ(WriteFileToFlash(Board::kPart, b.bench.chip, f), NVBOOL_False); });
  std::fclose(f);
  EXPECT_EQ(out, "\nThe VGA BIOS file does not match with VGA card!\n");
  EXPECT_EQ(b.bench.gpu().flash_log().program_operations, 0u);
  EXPECT_FALSE(b.bench.gpu().prom_open());
}

struct KeyCase {
  const char* name;
  std::string keys;
  TX_NVBOOL result;
};

class NvPciIdPrompt : public testing::TestWithParam<KeyCase> {};

TEST_P(NvPciIdPrompt, AsksOnAMismatch) {
  const KeyCase& c = GetParam();
  Board b(nv_rom({}));
  ScratchDir dir;
  write_file("other.rom", nv_rom({.device = 0x0141}));
  std::FILE* f = std::fopen("other.rom", "rb");
  b.bench.machine->set_keys(c.keys);
  TX_NVBOOL r = NVBOOL_True;
  const std::string out = captured([&] { r = check_romfile_PCI_devnumber(Board::kPart, f, b.bench.index); });
  std::fclose(f);
  EXPECT_EQ(r, c.result);
  const std::string echoed = c.keys.size() == 2 ? c.keys.substr(0, 2) : c.keys;
  EXPECT_EQ(out,
            "WARNING: ROMfile PCI Vendor, Device ID (10DEh,0141h), doesn't match\n"
            "            chip PCI Vendor, Device ID (10DEh,0322h)\n"
            "Continue anyway? [y|n]" + echoed + "\n");
  EXPECT_EQ(b.bench.machine->keys_left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, NvPciIdPrompt,
                         testing::Values(KeyCase{"y", "y", NVBOOL_True}, KeyCase{"Y", "Y", NVBOOL_True},
                                         KeyCase{"n", "n", NVBOOL_False}, KeyCase{"blank", " ", NVBOOL_False},
                                         KeyCase{"extended_y", std::string("\0y", 2), NVBOOL_True},
                                         KeyCase{"extended_other", std::string("\xE0H", 2), NVBOOL_False}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NvPciIdPrompt, MatchingIdsPassQuietly) {
  Board b(nv_rom({}));
  ScratchDir dir;
  write_file("same.rom", nv_rom({.seed = 9}));
  std::FILE* f = std::fopen("same.rom", "rb");
  const std::string out = captured(
      [&] { EXPECT_EQ(check_romfile_PCI_devnumber(Board::kPart, f, b.bench.index), NVBOOL_True); });
  std::fclose(f);
  EXPECT_EQ(out, "ROM file and chip PCI Vendor, Device IDs match.\n");
}

TEST(NvPciIdPrompt, PointerOutsideTheImageIsAMismatch) {
  Bytes image = nv_rom({});
  image[0x18] = 0xFC;  // FFFCh: the structure would end past the buffer
  image[0x19] = 0xFF;
  const Bytes small(image.begin(), image.begin() + 0x400);
  WORD dev = 0, ven = 0;
  get_rom_image_PCI_devnumber(small.data(), static_cast<DWORD>(small.size()), &dev, &ven);
  EXPECT_EQ(dev, 0xFFFF);
  EXPECT_EQ(ven, 0xFFFF);
}

struct RevCase {
  const char* name;
  NvRom::Revision revision;
  std::string line;
};

class NvRevision : public testing::TestWithParam<RevCase> {};

TEST_P(NvRevision, VersionAndCrcOfTheImage) {
  const RevCase& c = GetParam();
  const Bytes rom = nv_rom({.revision = c.revision});
  Board b(rom);
  TX_NVBOOL r = NVBOOL_False;
  const std::string out = captured([&] { r = display_rom_rev_and_crc(Board::kPart, b.bench.chip); });
  char crc[64];
  std::snprintf(crc, sizeof crc, "EEPROM BIOS ~CRC32  is : %08Xh\n", zlib_crc(rom));
  if (c.revision == NvRom::kNone) {
    EXPECT_EQ(r, NVBOOL_False);
    EXPECT_EQ(out, "ROM size = 49152 bytes\nError: Did not find EEPROM BIOS Control Block start signature.\n");
  } else {
    EXPECT_EQ(r, NVBOOL_True);
    EXPECT_EQ(out, "ROM size = 49152 bytes\n" + c.line + crc);
  }
  EXPECT_FALSE(b.bench.gpu().prom_open());
  const Bytes flash = b.bench.gpu().host_view();
  EXPECT_TRUE(std::equal(rom.begin(), rom.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Structures, NvRevision,
    testing::Values(RevCase{"bmp1", NvRom::kBmp1, "EEPROM BIOS version is :  4.03.02.01\n"},
                    RevCase{"bmp0", NvRom::kBmp0, "EEPROM BIOS version is unavailable for Control Block version 0\n"},
                    RevCase{"bit", NvRom::kBit, "EEPROM BIOS version is :  5.17.00.12.01\n"},
                    RevCase{"both_bmp_wins", NvRom::kBoth, "EEPROM BIOS version is :  4.03.02.01\n"},
                    RevCase{"none", NvRom::kNone, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NvRevision, BitEntryPastTheImageIsNotFound) {
  Bytes rom = nv_rom({.revision = NvRom::kNone});
  // a BIT signature in the image's last bytes: no entry follows inside it
  const Bytes sig = {0xFF, 0xB8, 'B', 'I', 'T', 0x00, 'A'};
  std::copy(sig.begin(), sig.end(), rom.end() - 8);
  Board b(rom);
  const std::string out = captured([&] { EXPECT_EQ(display_rom_rev_and_crc(Board::kPart, b.bench.chip), NVBOOL_False); });
  EXPECT_EQ(out, "ROM size = 49152 bytes\nError: Did not find EEPROM BIOS Control Block start signature.\n");
}


// Images a damaged or hostile file can leave in the ROM: the length byte,
// the configuration block, the PCI data pointer, the sign-on pointers and
// every structure the readers look for set at random, many of them in the
// last bytes of what is read. Each reader stays inside its bytes (the
// sanitizer build catches a step past them) and the part stays as it was.
TEST(NvHostileImages, ReadersStayInsideTheirBytes) {
  std::mt19937 rng(20261222);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  auto put = [](Bytes& b, std::uint32_t at, const Bytes& what) {
    for (std::size_t i = 0; i < what.size() && at + i < b.size(); ++i) b[at + i] = what[i];
  };
  const Bytes bmp = {0xFF, 0x7F, 'N', 'V'};
  const Bytes bit = {0xFF, 0xB8, 'B', 'I', 'T', 0x00};
  const Bytes version = {'V', 'e', 'r', 's', 'i', 'o', 'n'};
  const Bytes pcir = {'P', 'C', 'I', 'R'};
  const Bytes maker = {'$', 'Q', 'K'};
  for (int round = 0; round < 120; ++round) {
    Bytes rom = nv_rom({.card = static_cast<std::uint8_t>(round % 3), .revision = NvRom::kNone,
                        .seed = static_cast<std::uint32_t>(round)});
    rom.resize(0x20000, 0xFF);  // the whole part
    for (std::uint32_t at : {2u, 0x18u, 0x19u, 0x34u, 0x36u, 0x37u, 0x89u, 0x8Au, 0x90u, 0x91u})
      if (pick(0, 1)) rom[at] = static_cast<std::uint8_t>(pick(0, 255));
    DWORD size = 0;
    const bool sized = image_size_of(rom.data(), static_cast<DWORD>(rom.size()), &size);
    // the readers' ends: the image as sized, the 32 KB of the version search,
    // the PCI structure's first KB, the 64 KB the reports read
    const std::uint32_t ends[] = {sized ? size : 0x200u, 0x7F00u, 0x400u, 0x10000u, 0x10400u};
    for (int n = static_cast<int>(pick(1, 8)); n > 0; --n) {
      const Bytes* what[] = {&bmp, &bit, &version, &pcir, &maker};
      const Bytes& w = *what[pick(0, 4)];
      const std::uint32_t end = ends[pick(0, 4)];
      const std::uint32_t at = pick(0, 1) ? end - std::min<std::uint32_t>(end, pick(1, 20)) : pick(0x80, 0xFFFF);
      put(rom, at, w);
      // what follows a structure: a control block version, BIT entries, a version offset
      for (std::uint32_t k = 0; k < 14; ++k)
        if (pick(0, 2) == 0 && at + w.size() + k < rom.size())
          rom[at + w.size() + k] = pick(0, 3) == 0 ? 'B' : static_cast<std::uint8_t>(pick(0, 255));
      if (&w == &bit && pick(0, 1)) {  // a BIOS entry whose version bytes end at or past a reader's end
        const std::uint32_t p = ends[pick(0, 4)] - pick(0, 6);
        put(rom, at + 12, {'B', 0, 0, 0, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)});
      }
    }
    if (pick(0, 3) == 0) {  // a sign-on text at the end of the report's bytes
      const std::uint32_t p = 0xFFFF - pick(0, 4);
      put(rom, 0x90, {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)});
      put(rom, 0x89, {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)});
    }
    const bool sized_now = image_size_of(rom.data(), static_cast<DWORD>(rom.size()), &size);  // placed over its fields
    NvBench bench{{0x0322, 1, nv_parallel("SST39VF010", rom)}};
    bench.map();
    eeprom_engine_reset();
    const TX_EEPROM_ID part = EEPROM_ID_SST_39VF010;
    std::memcpy(file_buffer, rom.data(), kFileBufferSize);

    const std::string rev = captured([&] { display_rom_rev_and_crc(part, bench.chip); });
    if (const std::size_t at = rev.find("~CRC32  is : "); at != std::string::npos) {
      ASSERT_TRUE(sized_now);
      char line[16];
      std::snprintf(line, sizeof line, "%08Xh\n", zlib_crc(Bytes(rom.begin(), rom.begin() + size)));
      EXPECT_EQ(rev.substr(at + 13), line) << round;
    } else {
      EXPECT_TRUE(rev.find("Error: Did not find EEPROM BIOS Control Block start signature.\n") != std::string::npos ||
                  rev == "Error: found zero ROM size.\nError: Getting ROM size.\n")
          << round << rev;
    }
    captured([&] {
      EXPECT_EQ(GetKVInfo(bench.chip), NVBOOL_True);
      EXPECT_EQ(GetKVChecksum(bench.chip), NVBOOL_True);
      check_cardno(bench.chip, file_buffer);
      check_diff(bench.chip, file_buffer);
    });
    for (DWORD available : {0u, 1u, 0x19u, 0x1Au, pick(0, 0x10000), 0x10000u}) {
      WORD dev = 0, ven = 0;
      get_rom_image_PCI_devnumber(rom.data(), available, &dev, &ven);
      DWORD s = 0;
      image_size_of(rom.data(), available, &s);
    }
    EXPECT_FALSE(bench.gpu().prom_open());
    EXPECT_EQ(bench.gpu().host_view(), rom) << round;
    EXPECT_EQ(bench.gpu().flash_log().program_operations, 0u);
    EXPECT_EQ(bench.gpu().flash_log().erases, 0u);
  }
}

}  // namespace
}  // namespace tarnex::test
