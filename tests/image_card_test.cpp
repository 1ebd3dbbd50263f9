// Card matching, image selection from vendor files and the identity report,
// against the ROM of a simulated adapter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "front/tarnex.h"
#include "harness.h"
#include "image/image.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"

namespace tarnex::test {
namespace {

using romimage::build_image;
using romimage::build_vendor_file;
using romimage::ImageDescription;
using romimage::MakerRecord;
using romimage::VendorSlots;
using Bytes = std::vector<std::uint8_t>;

// The same text is expected with two different endings: CheckCardNo stops the program with status
// 1 after it, while ComKVInfo prints it and returns.
constexpr const char* kNoDefinition = "Adapter 0: no ASIC definition of its ROM kind in tarnex.cfg.\n";

// Adapter 0 holding the installed ROM, definitions loaded, no session open.
class CardBench {
 public:
  explicit CardBench(const Bytes& installed, const char* device_id = "0x5159", int rom_type = 4) {
    write_file("installed.rom", installed);
    machine = machine_from_json(machine_json({ati_device(
        1, 0, device_id,
        "\"rom_type\": " + std::to_string(rom_type) +
            ", \"flash\": {\"part\": \"SST39VF010\", \"image\": \"installed.rom\"}")}));
    bind_with_definitions(*machine, example_cfg());
  }
  ~CardBench() {
    SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
    EXPECT_TRUE(machine->faults().empty()) << machine->faults().front();
    reset_run_state();
    image_reset();
    simhost::bind(nullptr);
  }
  // The ROM window of the session left open, false when none is.
  bool open_session_rom(Window* rom) {
    BYTE bn = 0, dn = 0;
    Window reg = nullptr;
    return session_windows(&bn, &dn, &reg, rom) && *rom != nullptr;
  }
  // True when no session is open: a new one can be had.
  bool session_closed() {
    Window reg = nullptr;
    Window rom = nullptr;
    const bool closed = SetupAccess(bus[0], dev[0], &asicinfo[asictype[0]], &reg, &rom, kSessionNoTest) == nullptr;
    if (closed) SetupAccess(0, 0, nullptr, nullptr, nullptr, kSessionClose);
    return closed;
  }

  std::unique_ptr<sim::Machine> machine;
};

struct Outcome {
  int status = -1;  // the program's exit status, -1 when it went on
  std::string out;
};

// Runs f with stdout captured; an ending of the program is caught.
template <class F>
Outcome captured(F f) {
  // The status stays -1 unless a ProgramExit arrives, so a normal return can be told from an exit
  // with status 0.
  Outcome o;
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (const sim::ProgramExit& e) {
    o.status = e.status;
  }
  // Fetched after the catch, so text printed before the program ended is kept as well.
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// The default first name has eight characters and fills its part, so the D of "DUAL" is the ninth
// character of the whole name. That is the last one the card comparison looks at.
MakerRecord record(std::uint8_t card, std::uint8_t version, const char* name1 = "RL20KM-A",
                   const char* name2 = "DUAL") {
  MakerRecord m;
  m.format_version = 22;
  m.name1 = name1;
  m.name2 = name2;
  m.version_number = version;
  m.card_number = card;
  return m;
}

// An empty subsystem gives an image without the subsystem marker and an empty maker one without a
// maker record. The device then matters, because the card number of an image without a record is
// derived from it.
ImageDescription board(std::optional<std::uint16_t> subsystem, std::optional<MakerRecord> maker,
                std::uint16_t device = 0x5159, std::uint32_t length = 0x8000) {
  ImageDescription s;
  s.subsystem_id = subsystem;
  s.maker = maker;
  s.device = device;
  s.length = length;
  return s;
}

// ---- CheckCardNo ---------------------------------------------------------------

struct CardCase {
  const char* name;
  ImageDescription installed;
  ImageDescription file;
  // Copied into the global of the same name; 1 switches the comparison off and every image is
  // accepted.
  int uncheck;
  // 0 when the file belongs to the installed card, 1 when it does not.
  int verdict;
};

class ImageCheckCardNo : public ::testing::TestWithParam<CardCase> {};

TEST_P(ImageCheckCardNo, Verdict) {
  ScratchDir dir;
  const CardCase& c = GetParam();
  CardBench bench(build_image(c.installed));
  uncheck = c.uncheck;
  const Bytes file = build_image(c.file);
  // Neither 0 nor 1, so the last check also shows that the result was written through the pointer
  // and not just returned.
  BYTE stored = 0x55;
  int verdict = -1;
  const Outcome o = captured([&] { verdict = CheckCardNo(file.data(), static_cast<DWORD>(file.size()), &stored); });
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(verdict, c.verdict);
  EXPECT_EQ(stored, c.verdict);
}

// With equal subsystems only the card numbers count: name "OTHER" with version 7 still passes.
// With different ones the first nine name characters must agree and the version step must fit: 1
// to 2 passes, 1 to 3 and 2 to 2 do not, and the card number has no say. A marker missing on one
// side counts as different, on both sides as equal. A file without a record gets its card number
// from the device: 514Ch gives 1, 5046h gives 0, 5960h gives none, so only the first matches card
// 1.
INSTANTIATE_TEST_SUITE_P(
    Image, ImageCheckCardNo,
    ::testing::Values(
        CardCase{"UncheckAcceptsAForeignImage", board(0x4003, record(1, 1)), board(0x4010, record(2, 5, "OTHER")), 1,
                 0},
        CardCase{"InstalledWithoutRecordAcceptsAny", board(0x4003, {}), board(0x4010, record(2, 5, "OTHER")), 0, 0},
        CardCase{"InstalledCardNumberUnknown", board(0x4003, record(0xFF, 1)), board(0x4010, record(2, 5)), 0, 0},
        CardCase{"NewSubsystemSameNameVersion1To2", board(0x4003, record(1, 1)), board(0x4010, record(2, 2)), 0, 0},
        CardCase{"NewSubsystemSameNameVersion1To3", board(0x4003, record(1, 1)), board(0x4010, record(1, 3)), 0, 1},
        CardCase{"NewSubsystemSameNameVersion2To2", board(0x4003, record(1, 2)), board(0x4010, record(1, 2)), 0, 1},
        CardCase{"NewSubsystemNinthCharacterDiffers", board(0x4003, record(1, 1)),
                 board(0x4010, record(1, 2, "RL20KM-A", "XUAL")), 0, 1},
        // the first part ends early: the zero byte ends the comparison
        CardCase{"NewSubsystemShortNameSecondPartDiffers", board(0x4003, record(1, 1, "RL20", "DUAL")),
                 board(0x4010, record(1, 2, "RL20", "XUAL")), 0, 0},
        CardCase{"FileWithoutMarkerIsAnotherSubsystem", board(0x4003, record(1, 1)), board({}, record(1, 1)), 0, 1},
        CardCase{"FileWithoutRecordAnotherSubsystem", board(0x4003, record(0, 1)), board(0x4010, {}, 0x5046), 0, 1},
        CardCase{"SameSubsystemSameCard", board(0x4003, record(1, 1)), board(0x4003, record(1, 7, "OTHER")), 0, 0},
        CardCase{"SameSubsystemOtherCard", board(0x4003, record(1, 1)), board(0x4003, record(2, 1)), 0, 1},
        CardCase{"NeitherHasAMarkerSameCard", board({}, record(1, 1)), board({}, record(1, 4)), 0, 0},
        CardCase{"NeitherHasAMarkerOtherCard", board({}, record(1, 1)), board({}, record(0, 1)), 0, 1},
        CardCase{"FileLegacyCardNumberEqual", board(0x4003, record(1, 1)), board(0x4003, {}, 0x514C), 0, 0},
        CardCase{"FileLegacyCardNumberOther", board(0x4003, record(1, 1)), board(0x4003, {}, 0x5046), 0, 1},
        CardCase{"FileLegacyUnknownBoard", board(0x4003, record(1, 1)), board(0x4003, {}, 0x5960), 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageCheckCardNoSession, ParallelRomKeepsTheSessionOpenSerialClosesIt) {
  for (const int rom_type : {4, 6}) {
    ScratchDir dir;
    CardBench bench(build_image(board(0x4003, record(1, 1), 0x5960)), "0x5960", rom_type);
    const Bytes file = build_image(board(0x4003, record(1, 1), 0x5960));
    BYTE verdict = 1;
    CheckCardNo(file.data(), static_cast<DWORD>(file.size()), &verdict);
    EXPECT_EQ(verdict, 0);
    if (rom_type == 4) {
      EXPECT_EQ(rtype, 1);
      Window rom = nullptr;
      ASSERT_TRUE(bench.open_session_rom(&rom));
      EXPECT_EQ(mmio_read8(rom, 0), 0x55);
      EXPECT_FALSE(bench.session_closed());
    } else {
      EXPECT_EQ(rtype, 0);
      Window rom = nullptr;
      EXPECT_FALSE(bench.open_session_rom(&rom));
      EXPECT_TRUE(bench.session_closed());
    }
  }
}

TEST(ImageCheckCardNoSession, ClosesTheCallersSessionFirst) {
  ScratchDir dir;
  CardBench bench(build_image(board(0x4003, record(1, 1))));
  FindAdapter();
  Window reg = nullptr;
  Window rom = nullptr;
  ASSERT_EQ(SetupAccess(bus[0], dev[0], &asicinfo[asictype[0]], &reg, &rom, kSessionFlashTest), nullptr);
  const Bytes file = build_image(board(0x4003, record(1, 1)));
  BYTE verdict = 1;
  const Outcome o = captured([&] { CheckCardNo(file.data(), static_cast<DWORD>(file.size()), &verdict); });
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(verdict, 0);
  Window rom_left = nullptr;
  EXPECT_TRUE(bench.open_session_rom(&rom_left));
}

TEST(ImageCheckCardNoSession, EndsTheProgramWhenAdapter0CannotBeOpened) {
  struct Case {
    const char* name;
    const char* device_id;
    int rom_type;
    const char* out;
  };
  // The two rows fail at different stages: the first adapter is found but has no definition for
  // its ROM kind, the second has a device ID that the definitions do not know.
  const Case cases[] = {
      // serial flash, but the definitions hold no asic_sf record for it
      {"NoRecordOfItsKind", "0x5159", 6, kNoDefinition},
      {"NoKnownAdapter", "0x1234", 4, "Adapter 0 not found.\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    CardBench bench(build_image(board(0x4003, record(1, 1))), c.device_id, c.rom_type);
    const Bytes file = build_image(board(0x4003, record(1, 1)));
    // Must still hold 55h at the end: the program stops before a verdict is stored, so no caller
    // can take the start value for an answer.
    BYTE verdict = 0x55;
    const Outcome o = captured([&] { CheckCardNo(file.data(), static_cast<DWORD>(file.size()), &verdict); });
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(verdict, 0x55) << c.name;
  }
}

// ---- GetFileInfo ---------------------------------------------------------------

struct FileInfo {
  Outcome outcome;
  DWORD ptr;
  int size;
  BYTE card_no;
};

// The default start values differ from the results the tests expect, so a result that GetFileInfo
// leaves alone can be recognised.
FileInfo file_info(const Bytes& content, DWORD ptr = 0xAAAA, int size = 0x5555, BYTE card_no = 0x77) {
  write_file("bios.rom", content);
  std::FILE* fp = std::fopen("bios.rom", "rb");
  FileInfo r{{}, ptr, size, card_no};
  // The pointers lead straight into r, so each field holds either what GetFileInfo wrote or its
  // start value, even when the program ended halfway.
  r.outcome = captured([&] {
    GetFileInfo(&r.ptr, &r.size, &r.card_no, fp);
    std::fclose(fp);
  });
  return r;
}

// Installed: subsystem 4003h, card 1.
const ImageDescription kInstalled = board(0x4003, record(1, 1));

TEST(ImageGetFileInfo, PlainImageIsJudgedAsAWhole) {
  // Both images have the installed subsystem, so the card number alone decides: 1 is accepted, 2
  // is refused.
  for (const std::uint8_t card : {1, 2}) {
    ScratchDir dir;
    CardBench bench(build_image(kInstalled));
    // The length differs from the 8000h of the installed ROM, so the size below can come only from
    // the file.
    const FileInfo r = file_info(build_image(board(0x4003, record(card, 1), 0x5159, 0x6000)));
    EXPECT_EQ(r.outcome.status, -1);
    EXPECT_EQ(r.outcome.out, "");  // a plain image is never "the newest"
    EXPECT_EQ(r.ptr, 0u);
    EXPECT_EQ(r.size, 0x6000);
    // The field named card_no receives the verdict of CheckCardNo, not the card number: card 1
    // gives 0 and card 2 gives 1.
    EXPECT_EQ(r.card_no, card == 1 ? 0 : 1);
    EXPECT_EQ(iNewest, 0);
  }
}

struct SlotCase {
  const char* name;
  // Pairs of slot number and image; slots not named here stay empty.
  std::vector<std::pair<int, ImageDescription>> images;
  std::vector<std::pair<int, std::uint32_t>> forced;  // offsets written as they are
  int selected;  // slot whose offset lPtr gets
  // Length of the selected image, or 0 when its offset leads past the end of the file.
  int size;
  BYTE card_no;
  // Whether kMsgNewest is printed and iNewest set; both are expected together.
  bool newest;
};

class ImageGetFileInfoSlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(ImageGetFileInfoSlots, SelectsTheFirstMatchingSlot) {
  ScratchDir dir;
  const SlotCase& c = GetParam();
  CardBench bench(build_image(kInstalled));
  VendorSlots slots;
  for (const auto& [slot, desc] : c.images) slots.images[slot] = build_image(desc);
  // Lets a row enter an offset with no image behind it, which the images list cannot express.
  for (const auto& [slot, offset] : c.forced) slots.forced_offset[slot] = offset;
  const Bytes vendor = build_vendor_file(slots);
  const FileInfo r = file_info(vendor);
  EXPECT_EQ(r.outcome.status, -1);
  EXPECT_EQ(r.outcome.out, c.newest ? kMsgNewest : "");
  DWORD expect_ptr = 0;
  // Reads the slot's offset from the file itself, lowest byte first: the entries are four bytes
  // each and start after the four ID bytes, so slot 2 lies at 12 to 15. Going down from k = 3 puts
  // the highest byte in first; 00 02 00 00 becomes 200h.
  for (int k = 3; k >= 0; --k) expect_ptr = expect_ptr << 8 | vendor[4 + 4 * c.selected + k];
  // Guards the row itself: with a zero entry the next check could pass for a slot that holds
  // nothing.
  EXPECT_NE(expect_ptr, 0u);
  EXPECT_EQ(r.ptr, expect_ptr);
  EXPECT_EQ(r.size, c.size);
  EXPECT_EQ(r.card_no, c.card_no);
  EXPECT_EQ(iNewest, c.newest ? 1 : 0);
  // The ID is compared as exactly four bytes, with no reliance on a zero byte after it.
  EXPECT_EQ(std::string(FileHeader.ID, 4), "$QK0");
  // The header stays in the global FileHeader after the call, with the offsets already in usable
  // form.
  EXPECT_EQ(FileHeader.MemTypeOffset[c.selected], expect_ptr);
}

// Slots are tried in rising order and the first image that belongs ends the search: slot 2 wins
// although slot 5 holds version 3 of the same card. When none belongs, the offset and length of
// the last filled slot remain, with verdict 1. An offset past the end counts as a filled slot of
// length 0 with verdict 1 and does not stop the search, so a good image in a later slot is still
// found.
INSTANTIATE_TEST_SUITE_P(
    Image, ImageGetFileInfoSlots,
    ::testing::Values(
        SlotCase{"Slot0EmptySlot1Matches", {{1, board(0x4003, record(1, 2), 0x5159, 0x4000)}}, {}, 1, 0x4000, 0, true},
        SlotCase{"FirstMatchWins",
                 {{0, board(0x4003, record(2, 1))},
                  {2, board(0x4003, record(1, 1), 0x5159, 0x2000)},
                  {5, board(0x4003, record(1, 3))}},
                 {},
                 2,
                 0x2000,
                 0,
                 true},
        SlotCase{"NoSlotMatchesLastNonEmptyDescribed",
                 {{0, board(0x4003, record(2, 1))}, {3, board(0x4010, record(3, 1), 0x5159, 0x3000)}},
                 {},
                 3,
                 0x3000,
                 1,
                 false},
        // a slot whose offset lies past the end: no image, not the bytes of slot 0 again
        SlotCase{"SlotPastTheEndGivesNoImage", {{0, board(0x4003, record(2, 1))}}, {{1, 0x100000}}, 1, 0, 1, false},
        SlotCase{"SlotPastTheEndThenAMatch",
                 {{1, board(0x4003, record(1, 1), 0x5159, 0x2000)}},
                 {{0, 0x100000}},
                 1,
                 0x2000,
                 0,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageGetFileInfo, MatchingSlotWithoutRecordIsNotTheNewest) {
  ScratchDir dir;
  CardBench bench(build_image(board(0x4003, {})));  // no record: every image belongs
  VendorSlots slots;
  // Another subsystem and another device, so it is accepted only because the installed ROM has no
  // record to compare with.
  slots.images[0] = build_image(board(0x4010, {}, 0x5046));
  const FileInfo r = file_info(build_vendor_file(slots));
  // Belonging is not enough for the message: neither image here carries a maker record.
  EXPECT_EQ(r.outcome.out, "");
  EXPECT_EQ(r.ptr, 0x200u);
  EXPECT_EQ(r.card_no, 0);
  EXPECT_EQ(iNewest, 0);
}

TEST(ImageGetFileInfo, EmptySlotsLeaveTheResultsAsTheyWere) {
  ScratchDir dir;
  CardBench bench(build_image(kInstalled));
  // With no filled slot there is nothing to judge, and the caller's own values come back. A start
  // value of 0 for card_no therefore reads as a match, so the caller's choice of it matters.
  const FileInfo r = file_info(build_vendor_file(VendorSlots{}), 0x1234, 77, 0);
  EXPECT_EQ(r.outcome.status, -1);
  EXPECT_EQ(r.ptr, 0x1234u);
  EXPECT_EQ(r.size, 77);
  EXPECT_EQ(r.card_no, 0);
}

TEST(ImageGetFileInfo, NeitherImageNorVendorFileEndsTheProgram) {
  // Near misses of the two accepted beginnings: text, an empty file, 55h without AAh, an ID cut
  // after three bytes, and an ID whose fourth character is 1 instead of 0.
  const std::vector<Bytes> files = {Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, Bytes{}, Bytes{0x55}, Bytes{'$', 'Q', 'K'},
                                    Bytes{'$', 'Q', 'K', '1', 0, 2, 0, 0}};
  for (const Bytes& content : files) {
    ScratchDir dir;
    CardBench bench(build_image(kInstalled));
    const FileInfo r = file_info(content);
    EXPECT_EQ(r.outcome.status, 1);
    EXPECT_EQ(r.outcome.out, kMsgNotVendorFile);
    // The program ends before the offset is touched.
    EXPECT_EQ(r.ptr, 0xAAAAu);
  }
}

TEST(ImageGetFileInfo, TruncatedPlainImageGivesLengthZero) {
  ScratchDir dir;
  // The installed ROM has no record, so the stub is accepted and the test can look at the length
  // alone.
  CardBench bench(build_image(board(0x4003, {})));
  // The two signature bytes are enough to be taken as a plain image, but the length byte at offset
  // 2 is missing, so the size is 0.
  const FileInfo r = file_info(Bytes{0x55, 0xAA});
  EXPECT_EQ(r.outcome.status, -1);
  EXPECT_EQ(r.ptr, 0u);
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.card_no, 0);
}

// ---- ROM window checks -----------------------------------------------------------

TEST(ImageRomFileCheckWindow, ChecksTheRomThroughTheWindow) {
  Bytes bad = build_image(ImageDescription{});
  // Flipping the lowest bit moves the byte sum by one, so it is no longer a multiple of 100h.
  bad[0x1000] ^= 0x01;
  const struct {
    Bytes rom;
    DWORD code;
  } cases[] = {{build_image(ImageDescription{}), kRomFileGood}, {bad, kRomFileChecksum}, {Bytes{0x55, 0xAA, 0}, 3}};
  for (const auto& c : cases) {
    ScratchDir dir;
    CardBench bench(c.rom);
    FindAdapter();
    Window reg = nullptr;
    Window rom = nullptr;
    // The check reads through a mapped window, so a session is opened first. It is left open here
    // and closed by the bench.
    ASSERT_EQ(SetupAccess(bus[0], dev[0], &asicinfo[asictype[0]], &reg, &rom, kSessionNoTest), nullptr);
    EXPECT_EQ(RomFileCheckWindow(rom), c.code);
  }
}

// ---- identity report ---------------------------------------------------------------

constexpr const char* kSampleSignOn = "\nSign on message: tarnex sample video BIOS\r\n";

struct InfoCase {
  // A std::string, because build_name_cases composes its names at run time.
  std::string name;
  ImageDescription rom;
  std::string out;
};

// The version parts are fixed, so the full version reads F3b; how much of it and of the two names
// is reported depends on the format.
ImageDescription with_maker(std::uint8_t format, const char* name1, const char* name2) {
  MakerRecord m;
  m.format_version = format;
  m.name1 = name1;
  m.name2 = name2;
  m.version_letter = 'F';
  m.version_number = 3;
  m.version_suffix = 'b';
  ImageDescription s;
  s.maker = m;
  return s;
}

// Without a maker record the report has to work out model and version from the device ID and from
// texts at fixed places.
ImageDescription legacy(std::uint16_t device, std::vector<std::pair<std::uint32_t, std::string>> texts = {}) {
  ImageDescription s;
  s.device = device;
  s.texts = std::move(texts);
  return s;
}

ImageDescription no_pcir() {
  ImageDescription s;
  // A zero offset means that no PCI structure is found, and so no device ID either.
  s.pcir_offset = 0;
  return s;
}

ImageDescription texts(std::optional<std::string> sign_on, std::vector<std::pair<std::uint32_t, std::string>> more) {
  // The device is fixed to the one reported as RL10K, so each row that uses this begins with the
  // same model and version lines and differs only in the text after them.
  ImageDescription s = legacy(0x5046, std::move(more));
  s.sign_on = std::move(sign_on);
  return s;
}

// A std::string and not a literal, so the tables can join it to literals with +.
const std::string kRL10K = "VGA card Model name: RL10K\n\nBIOS version: 1.0\n";

class ImageComKVInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ImageComKVInfo, ReportsModelVersionAndText) {
  ScratchDir dir;
  const InfoCase& c = GetParam();
  CardBench bench(build_image(c.rom));
  const Outcome o = captured([] { ComKVInfo(); });
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, c.out);
  // The command opens the ROM itself and must give the session back, or the next command could not
  // open one.
  EXPECT_TRUE(bench.session_closed());
}

std::vector<InfoCase> build_name_cases() {
  const std::pair<const char*, const char*> names[] = {
      {"qfbld7xz.002", "0.1"}, {"qfbld7xz.kv4", "F1"}, {"qfbld7xz.kv5", "F2"},
      {"qfbld7xz.kv7", "F3"},  {"qfbld7xz.kv8", "F4"}, {"qfbld7xz.f01", "F5"}};
  std::vector<InfoCase> v;
  // Numbers the rows, since gtest wants unique test names and the build names contain dots, which
  // it does not allow.
  int i = 0;
  for (const auto& [name, version] : names)
    v.push_back({"RL40KDBuild" + std::to_string(i++), legacy(0x514C, {{0x1C0, name}}),
                 std::string("VGA card Model name: RL40KD\n\nBIOS version: ") + version + "\n" + kSampleSignOn});
  return v;
}

// Format 17 reports only the first name part and no suffix, 18 adds the second part, 22 adds the
// suffix letter. "RL20" does not fill its eight characters, so the zero byte after it ends the
// name and "PRO" is not shown. These reports start with a line break, unlike those for images
// without a record.
INSTANTIATE_TEST_SUITE_P(
    ImageRecord, ImageComKVInfo,
    ::testing::Values(
        InfoCase{"Format17", with_maker(17, "RL20KM-A", "PRO"),
                 std::string("\nVGA card Model name: RL20KM-A\n\nBIOS version: F3\n") + kSampleSignOn},
        InfoCase{"Format18", with_maker(18, "RL20KM-A", "PRO"),
                 std::string("\nVGA card Model name: RL20KM-APRO\n\nBIOS version: F3\n") + kSampleSignOn},
        InfoCase{"Format22", with_maker(22, "RL20KM-A", "PRO"),
                 std::string("\nVGA card Model name: RL20KM-APRO\n\nBIOS version: F3b\n") + kSampleSignOn},
        InfoCase{"FirstPartEndsEarly", with_maker(22, "RL20", "PRO"),
                 std::string("\nVGA card Model name: RL20\n\nBIOS version: F3b\n") + kSampleSignOn}),
    [](const auto& info) { return std::string(info.param.name); });

// For 5159h the marker at the lower offset picks the model: 4x16 gives RL20KM, 8x16 gives RL30KM.
// The tag at 1C0h raises version 1.0 to 1.1, but at 280h it is out of range. With neither marker
// the model and version lines are left out altogether, while an unknown device gets them with
// UNKNOWN. For 514Ch the build name at the lower offset wins, so kv8 at 1C0h gives F4.
INSTANTIATE_TEST_SUITE_P(
    ImageLegacy, ImageComKVInfo,
    ::testing::Values(
        InfoCase{"RL10K", legacy(0x5046), kRL10K + kSampleSignOn},
        InfoCase{"RL20KM", legacy(0x5159, {{0x100, "4x16"}}),
                 std::string("VGA card Model name: RL20KM\n\nBIOS version: 1.0\n") + kSampleSignOn},
        InfoCase{"RL30KM", legacy(0x5159, {{0x100, "8x16"}}),
                 std::string("VGA card Model name: RL30KM\n\nBIOS version: 1.0\n") + kSampleSignOn},
        InfoCase{"RL30KMTagged", legacy(0x5159, {{0x100, "8x16"}, {0x1C0, "$RL30KM"}}),
                 std::string("VGA card Model name: RL30KM\n\nBIOS version: 1.1\n") + kSampleSignOn},
        InfoCase{"RL30KMTagPastTheRange", legacy(0x5159, {{0x100, "8x16"}, {0x280, "$RL30KM"}}),
                 std::string("VGA card Model name: RL30KM\n\nBIOS version: 1.0\n") + kSampleSignOn},
        InfoCase{"FirstMarkerDecides", legacy(0x5159, {{0x100, "8x16"}, {0x200, "4x16"}}),
                 std::string("VGA card Model name: RL30KM\n\nBIOS version: 1.0\n") + kSampleSignOn},
        InfoCase{"RL20KNeitherMarker", legacy(0x5159), kSampleSignOn},
        InfoCase{"RL40KDFirstOffsetDecides", legacy(0x514C, {{0x1C0, "qfbld7xz.kv8"}, {0x200, "qfbld7xz.002"}}),
                 std::string("VGA card Model name: RL40KD\n\nBIOS version: F4\n") + kSampleSignOn},
        InfoCase{"RL40KDNoBuildName", legacy(0x514C),
                 std::string("VGA card Model name: RL40KD\n\nBIOS version: UNKNOWN\n") + kSampleSignOn},
        InfoCase{"UnknownBoard", legacy(0x5960),
                 std::string("VGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n") + kSampleSignOn},
        InfoCase{"NoPciStructure", no_pcir(),
                 std::string("VGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n") + kSampleSignOn}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(ImageBuildNames, ImageComKVInfo, ::testing::ValuesIn(build_name_cases()),
                         [](const auto& info) { return info.param.name; });

// The message starts after a leading CR LF, otherwise after the blank at 82h; 80h to FFh limits it
// to 128 characters. A part number replaces the sign-on line by two others, and the second falls
// back to the sign-on text when no QK- or RM- text exists. That text alone changes nothing. The
// explicit lengths include the final zero byte: 13 characters of part number make 14.
INSTANTIATE_TEST_SUITE_P(
    ImageTexts, ImageComKVInfo,
    ::testing::Values(
        InfoCase{"SignOnAfterCrLf", texts("\r\nHello\r\n", {}), kRL10K + "\nSign on message: Hello\r\n"},
        InfoCase{"SignOnAfterABlankAt82h", texts("AB Hello\r\n", {}), kRL10K + "\nSign on message: Hello\r\n"},
        InfoCase{"CrLfWinsOverTheBlank", texts("\r\n Hello\r\n", {}), kRL10K + "\nSign on message:  Hello\r\n"},
        // no zero byte: the text ends at FFh
        InfoCase{"SignOnWithoutEnd", texts({}, {{0x80, std::string(200, 'A')}}),
                 kRL10K + "\nSign on message: " + std::string(128, 'A')},
        InfoCase{"PartNumberAndOemText",
                 texts("Sign on\r\n", {{0x90, std::string("113-12345-678 EXTRA WORDS", 26)},
                                       {0xC0, std::string("QK-OEM VERSION\r\n", 17)}}),
                 kRL10K + "\nPart Number: 113-12345-678\n\nOEM message: QK-OEM VERSION\r\n"},
        InfoCase{"PartNumberAndRmText",
                 texts("Sign on\r\n", {{0x90, std::string("113-12345-678", 14)}, {0xC0, std::string("RM-2\r\n", 7)}}),
                 kRL10K + "\nPart Number: 113-12345-678\n\nOEM message: RM-2\r\n"},
        InfoCase{"PartNumberWithoutOemText", texts("Sign on\r\n", {{0x90, std::string("113-12345-678", 14)}}),
                 kRL10K + "\nPart Number: 113-12345-678\n\nOEM message: Sign on\r\n"},
        InfoCase{"OemTextWithoutPartNumber", texts("Sign on\r\n", {{0xC0, std::string("QK-OEM\r\n", 9)}}),
                 kRL10K + "\nSign on message: Sign on\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageComKVInfoAdapter, AdapterWithoutRecordOfItsKindGivesOnlyTheMessage) {
  ScratchDir dir;
  // A ROM with a full maker record, so the missing report is due to the adapter's definition and
  // not to the image.
  CardBench bench(build_image(with_maker(22, "RL20KM", "")), "0x5159", 6);
  const Outcome o = captured([] { ComKVInfo(); });
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, kNoDefinition);
}

// ---- checksum ----------------------------------------------------------------------

// 55 AA, the length byte, zeros; the bytes past the length are 01h.
Bytes checksum_rom(std::uint8_t blocks, std::size_t size) {
  Bytes b(size, 0);
  // Bytes of 01h would shift the sum if they were counted, which shows where the summing stops.
  for (std::size_t i = blocks * 512u; i < size; ++i) b[i] = 0x01;
  // The header is written after the fill, because with zero blocks the fill starts at offset 0 and
  // would overwrite it.
  b[0] = 0x55;
  b[1] = 0xAA;
  b[2] = blocks;
  return b;
}

// The sum keeps 16 bits. For 32K the header gives 55h + AAh + 40h = 13Fh and the fill 7F8000h, of
// which 8000h remains: 813Fh. With length zero not even the header counts, and FF0000h leaves
// 0000. For 255 blocks the sum runs past 64K to the stated length: FFh + FFh = 1FEh, without the
// 200h bytes of 01h behind it.
TEST(ImageComKVChecksum, SumsTheLengthAndCountsTheRestOf64KAsFFh) {
  const struct {
    const char* name;
    Bytes rom;
    const char* sum;
  } cases[] = {
      {"32K", checksum_rom(64, 0x8000), "813F"},     // 13Fh + FFh * 8000h
      {"ZeroLength", checksum_rom(0, 0x200), "0000"},  // FFh * 10000h
      {"64K", checksum_rom(128, 0x10000), "017F"},   // no fill
      {"MoreThan64K", checksum_rom(255, 0x20000), "01FE"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    CardBench bench(c.rom);
    const Outcome o = captured([] { ComKVChecksum(); });
    EXPECT_EQ(o.out, std::string("\nROM Check Sum (fill unused with ffh) = ") + c.sum + "\n") << c.name;
    EXPECT_TRUE(bench.session_closed()) << c.name;
  }
}

}  // namespace
}  // namespace tarnex::test
