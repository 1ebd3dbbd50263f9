// Image rules on buffers: header and byte sum, part number, device ID, legacy
// card numbers, the maker record search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "front/tarnex.h"
#include "image/image.h"
#include "romimage/romimage.h"

namespace tarnex::test {
namespace {

using romimage::build_image;
using romimage::ImageDescription;
using Bytes = std::vector<std::uint8_t>;

DWORD size_of(const Bytes& b) { return static_cast<DWORD>(b.size()); }

// 55 AA 01 and zeros: the bytes of the 512-byte image add up to exactly 100h.
Bytes sum_100h_image(std::size_t buffer = 512) {
  // The length byte stands for one block of 512 bytes, so a larger buffer has zeros that lie
  // outside the image.
  Bytes b(buffer, 0);
  b[0] = 0x55;
  b[1] = 0xAA;
  b[2] = 0x01;
  return b;
}

struct FileCheckCase {
  const char* name;
  Bytes data;
  // The number of bytes the check may use, given apart from the data so that a row can claim fewer
  // than the buffer holds.
  DWORD available;
  DWORD code;
};

// Works on its own copy, so kGood stays intact for the other rows. The cast keeps the low eight
// bits, so a byte may wrap round.
Bytes changed(Bytes b, std::size_t at, int delta) {
  b[at] = static_cast<std::uint8_t>(b[at] + delta);
  return b;
}

class ImageRomFileCheck : public ::testing::TestWithParam<FileCheckCase> {};

TEST_P(ImageRomFileCheck, GivesTheCodeOfTheFirstFault) {
  const FileCheckCase& c = GetParam();
  EXPECT_EQ(RomFileCheck(c.data.data(), c.available), c.code);
}

const Bytes kGood = build_image(ImageDescription{});

// The checks run in the order 55h, AAh, length, sum, and the first fault gives the code: the
// zero-length row also has a wrong sum, FFh, but reports the length. Byte 300 lies within the 512
// summed bytes and makes 101h, byte 600 lies beyond them and changes nothing. An image longer than
// the bytes available counts as a checksum fault, and with no bytes at all the missing 55h is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Image, ImageRomFileCheck,
    ::testing::Values(FileCheckCase{"BuiltImage", kGood, 0x8000, kRomFileGood},
                      FileCheckCase{"SumIs100h", sum_100h_image(), 512, kRomFileGood},
                      FileCheckCase{"ByteInsideTheLengthChanged", changed(sum_100h_image(), 300, 1), 512,
                                    kRomFileChecksum},
                      FileCheckCase{"ByteBeyondTheLengthChanged", changed(sum_100h_image(1024), 600, 1), 1024,
                                    kRomFileGood},
                      FileCheckCase{"No55", changed(kGood, 0, 1), 0x8000, kRomFileNo55},
                      FileCheckCase{"NoAA", changed(kGood, 1, 1), 0x8000, kRomFileNoAA},
                      FileCheckCase{"ZeroLength", changed(sum_100h_image(), 2, -1), 512, kRomFileZeroLength},
                      // the header claims 32 KB, only 16 KB are there: not summed as good
                      FileCheckCase{"ShorterThanItsLength", kGood, 0x4000, kRomFileChecksum},
                      FileCheckCase{"NothingRead", Bytes(4, 0), 0, kRomFileNo55}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageRomFileCheckMessage, EachCodeHasTheCommandsText) {
  // Null means there is nothing to print, so a caller has to test for it before using the text.
  EXPECT_EQ(RomFileCheckMessage(kRomFileGood), nullptr);
  // Both signature faults share one text; only the code tells which byte was wrong.
  EXPECT_STREQ(RomFileCheckMessage(kRomFileNo55), "55AA not found in rom file.\n");
  EXPECT_STREQ(RomFileCheckMessage(kRomFileNoAA), "55AA not found in rom file.\n");
  EXPECT_STREQ(RomFileCheckMessage(kRomFileZeroLength), "Length in ROM header = 0 in rom file\n");
  EXPECT_STREQ(RomFileCheckMessage(kRomFileChecksum), "Rom file data checksum error.\n");
}

// ---- part number ---------------------------------------------------------------

struct SearchCase {
  const char* name;
  ImageDescription desc;
  DWORD available;  // 0: the whole image
  const char* expect;  // null: not found
};

// The search follows two pointers: one leads to the table, and the table holds the offset of the
// text area. Either can be set past the end of the image to break the chain at that link.
ImageDescription with_text_area(std::vector<std::pair<std::uint32_t, std::string>> texts, std::uint16_t table = 0x140,
                         std::uint16_t area = 0x1A0) {
  ImageDescription s;
  s.ati_table_offset = table;
  s.text_area_offset = area;
  s.texts = std::move(texts);
  return s;
}

class ImagePartNumSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ImagePartNumSearch, FindsTheTextInTheAreaTheTablePointsAt) {
  const SearchCase& c = GetParam();
  const Bytes image = build_image(c.desc);
  // A known text, so a failed search can be shown to leave the caller's buffer alone. The buffer
  // has one place more than the longest part number, for the final zero.
  char found[kPartNumLength + 1] = "untouched";
  const int result = PartNumSearch(image.data(), c.available ? c.available : size_of(image), found);
  if (c.expect == nullptr) {
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(found, "untouched");
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(found, c.expect);
  }
}

// The text must begin with "113-", stand before any zero byte of the area, and is cut to 13
// characters, so ...678901 gives ...678. With 1A8h bytes available, eight remain from 1A0h on and
// "113-1234" is returned; with 1A3h the marker itself is incomplete and nothing is found. Some
// literals are split after \0 because digits following it directly would be read as part of the
// octal escape.
INSTANTIATE_TEST_SUITE_P(
    Image, ImagePartNumSearch,
    ::testing::Values(
        SearchCase{"AtTheAreaStart", with_text_area({{0x1A0, std::string("113-12345-678", 14)}}), 0,
                   "113-12345-678"},
        SearchCase{"AfterOtherWords", with_text_area({{0x1A0, std::string("P/N 113-12345-678901", 21)}}), 0,
                   "113-12345-678"},
        SearchCase{"ShortBeforeAZero", with_text_area({{0x1A0, std::string("113-12\0" "345", 10)}}), 0, "113-12"},
        SearchCase{"ZeroByteBeforeIt", with_text_area({{0x1A0, std::string("\0" "113-12345-678", 14)}}), 0,
                   nullptr},
        SearchCase{"OnlyAFragment", with_text_area({{0x1A0, std::string("113 12345", 10)}}), 0, nullptr},
        SearchCase{"AreaMovedByTheTable", with_text_area({{0x2A0, std::string("113-54321-000", 14)}}, 0x140, 0x2A0),
                   0, "113-54321-000"},
        SearchCase{"TablePointerPastTheEnd", with_text_area({{0x1A0, std::string("113-12345-678", 14)}}, 0xF000), 0,
                   nullptr},
        SearchCase{"AreaPointerPastTheEnd", with_text_area({{0x1A0, std::string("113-12345-678", 14)}}, 0x140, 0xF000),
                   0, nullptr},
        // the text runs into the end of the bytes read: only the bytes there are taken
        SearchCase{"CutByTheEndOfTheBytes", with_text_area({{0x1A0, std::string("113-12345-678", 14)}}), 0x1A8,
                   "113-1234"},
        SearchCase{"MarkerCutByTheEnd", with_text_area({{0x1A0, std::string("113-12345-678", 14)}}), 0x1A3, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImagePartNumSearchTable, KeepsTheTablePointer) {
  // The area holds no part number, so the result is ignored; what counts is the side effect on the
  // global.
  const Bytes image = build_image(with_text_area({}, 0x150));
  char found[kPartNumLength + 1] = "";
  PartNumSearch(image.data(), size_of(image), found);
  EXPECT_EQ(ATiROMpointer, 0x150);
}

struct VersionCase {
  const char* part_number;
  const char* prefix;
  long version;
  const char* debug_line;
};

class ImagePartNumVersion : public ::testing::TestWithParam<VersionCase> {
 protected:
  // debugMode is global, and left on it would add output to the tests that follow.
  void TearDown() override { debugMode = 0; }
};

// 113-ABCDE-FGH: prefix 113-ABC, version DE0FGH
TEST_P(ImagePartNumVersion, PrefixAndVersionNumber) {
  const VersionCase& c = GetParam();
  char prefix[kPartPrefixLength + 1];
  part_number_prefix(c.part_number, prefix);
  EXPECT_STREQ(prefix, c.prefix);
  // Makes bios_version_number print the digits it collected and the number made of them, so both
  // stages are checked.
  debugMode = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(bios_version_number(c.part_number), c.version);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.debug_line);
}

// 113-12345-678 gives the prefix 113-123 and the digits 0, 45, 0, 678, read as decimal 450678
// despite the leading 0. Reading stops at a character that is no digit: 67A gives 45067, one place
// shorter and so a much smaller version. Short or empty part numbers are cut where they end, and
// with no version digits the result is 0.
INSTANTIATE_TEST_SUITE_P(Image, ImagePartNumVersion,
                         ::testing::Values(VersionCase{"113-12345-678", "113-123", 450678, "0450678 450678\n"},
                                           VersionCase{"113-98765-432", "113-987", 650432, "0650432 650432\n"},
                                           VersionCase{"113-12345-67A", "113-123", 45067, "045067A 45067\n"},
                                           VersionCase{"113-12X45-678", "113-12X", 450678, "0450678 450678\n"},
                                           VersionCase{"113-1234", "113-123", 4, "04 4\n"},
                                           VersionCase{"113-12", "113-12", 0, "0 0\n"},
                                           VersionCase{"", "", 0, "0 0\n"}));

struct CompareCase {
  const char* name;
  const char* rom;
  const char* file;
  // 1 when the prefixes differ, whatever the versions are.
  int differ;
  // 1 when the file's version number is below that of the ROM; an equal one is not older.
  int older;
};

class ImagePartNumCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(ImagePartNumCompare, PrefixAndVersionVerdicts) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(PartNumCheck(c.rom, c.file), c.differ);
  EXPECT_EQ(BiosVerCheck(c.rom, c.file), c.older);
}

// The versions are compared as whole numbers, so the digits D and E outweigh the last group:
// 450999 against 550000 is newer although 999 fell to 000. An empty part number has version 0 and
// an empty prefix. An empty file is therefore older than any numbered ROM here, an empty ROM never
// makes the file older, and two empty ones count as the same.
INSTANTIATE_TEST_SUITE_P(
    Image, ImagePartNumCompare,
    ::testing::Values(CompareCase{"Same", "113-12345-678", "113-12345-678", 0, 0},
                      CompareCase{"FileLastDigitLower", "113-12345-678", "113-12345-677", 0, 1},
                      CompareCase{"FileLastDigitHigher", "113-12345-678", "113-12345-679", 0, 0},
                      CompareCase{"FileDigitsDEHigherLastGroupLower", "113-12345-999", "113-12355-000", 0, 0},
                      CompareCase{"FileDigitsDELower", "113-12355-000", "113-12345-999", 0, 1},
                      CompareCase{"OtherPrefix", "113-12345-678", "113-12445-678", 1, 0},
                      CompareCase{"RomWithoutPartNumber", "", "113-12345-678", 1, 0},
                      CompareCase{"FileWithoutPartNumber", "113-12345-678", "", 1, 1},
                      CompareCase{"NeitherHasOne", "", "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- device ID -----------------------------------------------------------------

class ImageDeviceIdCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    image_reset();
    asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
    nasic = 2;
    asicinfo[0].idmask = 0xFFF0;
    asicinfo[1].idmask = 0xFFFF;
  }
  void TearDown() override {
    reset_run_state();
    image_reset();
  }
  DeviceIdVerdict check(const ImageDescription& desc, WORD asic, WORD* file_device) {
    const Bytes image = build_image(desc);
    return DeviceIdCheck(image.data(), size_of(image), asic, device_id_mask(), file_device);
  }
};

ImageDescription device_image(std::uint16_t device, std::uint16_t pcir = 0x240) {
  ImageDescription s;
  s.device = device;
  s.pcir_offset = pcir;
  return s;
}

TEST_F(ImageDeviceIdCheck, BitsOutsideTheFirstDefinitionsMaskDoNotCount) {
  WORD file_device = 0;
  // 5961h and 5960h are both 5960h under the mask FFF0h.
  EXPECT_EQ(check(device_image(0x5961), 0x5960, &file_device), kDeviceIdMatch);
  // The ID is handed out as it stands in the file, without the mask.
  EXPECT_EQ(file_device, 0x5961);
  EXPECT_EQ(PCIpointer, 0x240);
  EXPECT_EQ(match, 1);
  // a later mismatch leaves the flag set
  EXPECT_EQ(check(device_image(0x5159), 0x5960, &file_device), kDeviceIdMismatch);
  // The device ID is written on a mismatch too, so a caller can name it in a message.
  EXPECT_EQ(file_device, 0x5159);
  EXPECT_EQ(match, 1);
}

TEST_F(ImageDeviceIdCheck, MaskIsTheFirstDefinitionsNotTheMatchingOne) {
  // The masks are swapped: the second entry would accept the pair, but the first compares all bits
  // and refuses it.
  asicinfo[0].idmask = 0xFFFF;
  asicinfo[1].idmask = 0xFFF0;
  WORD file_device = 0;
  EXPECT_EQ(check(device_image(0x5961), 0x5960, &file_device), kDeviceIdMismatch);
  EXPECT_EQ(match, 0);
}

TEST_F(ImageDeviceIdCheck, NoStructureWhenTheOffsetIsZeroOrLeadsPastTheImage) {
  WORD file_device = 0x1234;
  EXPECT_EQ(check(device_image(0x5960, 0), 0x5960, &file_device), kNoPciStructure);
  EXPECT_EQ(PCIpointer, 0);
  // The offset itself lies inside the 32 KB image, but only four bytes follow it, too few to reach
  // the device ID.
  EXPECT_EQ(check(device_image(0x5960, 0x7FFC), 0x5960, &file_device), kNoPciStructure);
  EXPECT_EQ(match, 0);
}

// ---- inverted R200 wiring ------------------------------------------------------

struct InvertedCase {
  WORD chip;
  WORD private_id;
  unsigned romid;
  int inverted;
};

class ImageInvertedRomCheck : public ::testing::TestWithParam<InvertedCase> {
 protected:
  // These are globals, so they are set back to zero for the tests that follow.
  void TearDown() override { chip_type = chip_privateid = 0; }
};

TEST_P(ImageInvertedRomCheck, OnlyR200WithParallelCode) {
  const InvertedCase& c = GetParam();
  chip_type = c.chip;
  chip_privateid = c.private_id;
  EXPECT_EQ(InvertedRomCheck(c.romid), c.inverted);
}

// The answer is 1 only when the chip is 514Ch, its private ID is 0 and the code is 4, 8 or 14. The
// last four rows each break one of these conditions.
INSTANTIATE_TEST_SUITE_P(Image, ImageInvertedRomCheck,
                         ::testing::Values(InvertedCase{0x514C, 0, 4, 1}, InvertedCase{0x514C, 0, 8, 1},
                                           InvertedCase{0x514C, 0, 14, 1}, InvertedCase{0x514C, 0, 0, 0},
                                           InvertedCase{0x514C, 0, 6, 0}, InvertedCase{0x514C, 1, 4, 0},
                                           InvertedCase{0x5159, 0, 4, 0}));

// ---- legacy card numbers -------------------------------------------------------

struct LegacyCase {
  const char* name;
  std::uint16_t device;
  std::vector<std::pair<std::uint32_t, std::string>> texts;
  BYTE card;
  // Last and with a default, so just the row without a PCI structure has to give it.
  std::uint16_t pcir = 0x240;
};

class ImageGetCardNoForNoTable : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(ImageGetCardNoForNoTable, ByDeviceAndMarkers) {
  const LegacyCase& c = GetParam();
  ImageDescription s;
  s.device = c.device;
  s.pcir_offset = c.pcir;
  s.texts = c.texts;
  const Bytes image = build_image(s);
  EXPECT_EQ(GetCardNoForNoTable(image.data(), size_of(image)), c.card);
}

// FFh stands for no known card. For 5159h the memory marker at the lower offset decides: 8x16
// gives 0, 4x16 gives 2, or 1 with a "9" at 56h. A marker may start at 27Fh but not at 280h. In
// the last row "PCI" at 100h comes before the real structure at 240h, so the device is read from
// 106h as 46h 50h, lowest byte first: 5046h and card 0 instead of 5159h.
INSTANTIATE_TEST_SUITE_P(
    Image, ImageGetCardNoForNoTable,
    ::testing::Values(
        LegacyCase{"RL10K", 0x5046, {}, 0}, LegacyCase{"RL40K", 0x514C, {}, 1},
        LegacyCase{"Mem4x16With9", 0x5159, {{0x100, "4x16"}, {0x56, "9"}}, 1},
        LegacyCase{"Mem4x16", 0x5159, {{0x100, "4x16"}}, 2},
        LegacyCase{"Mem8x16", 0x5159, {{0x100, "8x16"}, {0x56, "9"}}, 0},
        LegacyCase{"Mem8x16BeforeA4x16", 0x5159, {{0x100, "8x16"}, {0x200, "4x16"}}, 0},
        LegacyCase{"Mem4x16BeforeAn8x16", 0x5159, {{0x100, "4x16"}, {0x200, "8x16"}}, 2},
        LegacyCase{"Mem4x16LastOffsetOfTheRange", 0x5159, {{0x27F, "4x16"}}, 2},
        LegacyCase{"Mem4x16PastTheRange", 0x5159, {{0x280, "4x16"}}, 0xFF},
        LegacyCase{"RL20KNoMarker", 0x5159, {}, 0xFF},
        LegacyCase{"Kv832", 0x5157, {{0x120, "kv832"}}, 0}, LegacyCase{"Kv867", 0x5157, {{0x120, "kv867"}}, 1},
        LegacyCase{"Kv867BeforeKv832", 0x5157, {{0x120, "kv867"}, {0x180, "kv832"}}, 1},
        LegacyCase{"KvNoMarker", 0x5157, {}, 0xFF}, LegacyCase{"OtherDevice", 0x5960, {}, 0xFF},
        LegacyCase{"NoPciStructure", 0x5046, {}, 0xFF, 0},
        // "PCI" is enough: the first one in the first 1 KB gives the device
        LegacyCase{"FirstPciText", 0x5159, {{0x100, "PCI"}, {0x106, "\x46\x50"}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- shared searches -------------------------------------------------------------

TEST(ImageMakerRecord, FirstRecordAtOrAfter80hThatFitsInTheBytes) {
  ImageDescription s;
  s.maker = romimage::MakerRecord{};
  s.maker->offset = 0x300;
  s.texts = {{0x40, "$QK"}};  // below 80h: not a record
  const Bytes image = build_image(s);
  // The second argument is the number of bytes present, the third the offset where the search
  // ends. That end is exclusive: a record at 300h needs at least 301h.
  EXPECT_EQ(find_maker_record(image.data(), size_of(image), size_of(image)), 0x300);
  EXPECT_EQ(find_maker_record(image.data(), size_of(image), 0x300), kNotFound);  // search ends before it
  EXPECT_EQ(find_maker_record(image.data(), size_of(image), 0x301), 0x300);
  // the record's 190 bytes must be there
  EXPECT_EQ(find_maker_record(image.data(), 0x300 + kMakerRecordSize, 0x8000), 0x300);
  EXPECT_EQ(find_maker_record(image.data(), 0x300 + kMakerRecordSize - 1, 0x8000), kNotFound);
  // Fewer bytes than the 80h at which the search starts, so there is nowhere to look.
  EXPECT_EQ(find_maker_record(image.data(), 100, 0x8000), kNotFound);
}

TEST(ImageMakerRecord, FieldsByFormatVersion) {
  romimage::MakerRecord m;
  m.name1 = "RL20KM-A";
  m.name2 = "PRO";
  m.version_letter = 'F';
  m.version_number = 3;
  m.version_suffix = 'b';
  m.card_number = 2;
  // Formats on both sides of the two limits, 18 for the second name part and 22 for the suffix.
  for (std::uint8_t format : {17, 18, 22}) {
    m.format_version = format;
    ImageDescription s;
    s.maker = m;
    const Bytes image = build_image(s);
    const MakerRecordInfo r = read_maker_record(image.data(), 0x300);
    EXPECT_EQ(r.format_version, format);
    EXPECT_STREQ(r.model_name, format >= 18 ? "RL20KM-APRO" : "RL20KM-A");
    // Nine characters in each format, all eight of the first part and one of the second, even
    // where the model name leaves the second part out.
    EXPECT_STREQ(r.card_name, "RL20KM-AP");
    EXPECT_EQ(r.version_letter, 'F');
    EXPECT_EQ(r.version_number, 3);
    // Below format 22 the suffix is a blank, although the image was described with a b.
    EXPECT_EQ(r.version_suffix, format >= 22 ? 'b' : ' ');
    EXPECT_EQ(r.card_number, 2);
  }
}

TEST(ImageSubsystemId, MarkerBeforeTheStopPatternInTheFirstKilobyte) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> marker_at;
    std::optional<std::uint32_t> stop_at;
    DWORD available;
    long expect;
  };
  // The marker must start below 400h and before any stop pattern, so a pattern at 100h hides a
  // marker at 200h but not the other way round. In the last row the bytes end at 103h, before the
  // ID of the marker at 100h, and no ID is made up from what lies beyond.
  const Case cases[] = {
      {"Marker", 0x70, {}, 0x8000, 0x4003},
      {"MarkerLate", 0x3FC, {}, 0x8000, 0x4003},
      {"MarkerPastTheFirstKilobyte", 0x400, {}, 0x8000, kNoSubsystem},
      {"StopPatternFirst", 0x200, 0x100, 0x8000, kNoSubsystem},
      {"StopPatternAfter", 0x100, 0x200, 0x8000, 0x4003},
      {"NoMarker", {}, {}, 0x8000, kNoSubsystem},
      {"IdPastTheBytes", 0x100, {}, 0x103, kNoSubsystem},
  };
  for (const Case& c : cases) {
    ImageDescription s;
    if (c.marker_at) {
      s.subsystem_id = 0x4003;
      s.subsystem_offset = *c.marker_at;
    }
    // The length is given because the pattern begins with a zero byte, which would otherwise end
    // the string at once.
    if (c.stop_at) s.texts = {{*c.stop_at, std::string("\x00\xC0\x00\xF0", 4)}};
    const Bytes image = build_image(s);
    EXPECT_EQ(find_subsystem_id(image.data(), c.available), c.expect) << c.name;
  }
}

}  // namespace
}  // namespace tarnex::test
