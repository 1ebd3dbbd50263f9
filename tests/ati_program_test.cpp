// The program command end to end: the checks, the refusals and what the
// flash saw.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

using romimage::ImageDescription;

// Counters the simulator's report keeps for one flash. The tests read them beside the contents,
// because a part that was erased and rewritten with the same bytes would look untouched in a
// comparison alone.
struct Flash {
  std::uint64_t erases;
  std::uint64_t program_operations;
  std::uint64_t bytes_changed;
};

// Renders and parses the whole report on each call, so the result is a snapshot: call it after
// run() and again after any later run. index is the position in the report's "flash" array; with
// cards on buses 1 and 2, index 0 is the one on bus 1. It has to exist, since r is const and
// nlohmann's const operator[] does not create or check a missing element.
Flash flash_record(sim::Machine& m, int index = 0) {
  const auto r = nlohmann::json::parse(sim::report_json(m, 0));
  const auto& f = r["flash"][index];
  return {f["erases"], f["program_operations"], f["bytes_changed"]};
}

// The cast is unchecked, so bus and device must name an ATI adapter of this machine. The shift by
// 3 puts the device number in the upper five bits of the PCI device/function byte and leaves
// function 0: device 1 would give 08h.
std::vector<std::uint8_t> host_view(sim::Machine& m, int bus, int device) {
  return static_cast<sim::AtiAdapter*>(m.function_at(static_cast<std::uint8_t>(bus),
                                                     static_cast<std::uint8_t>(device << 3)))
      ->host_view();
}

// Builds the JSON of one card at device 0 of the given bus. more is pasted inside the flash object
// after the image name, so it has to start with its own comma: ", \"wiring\": \"remapped\"" gives
// {"part": ..., "image": ..., "wiring": "remapped"}. device_extra goes to ati_device unchanged.
// The tests write the image file before they build the machine.
std::string adapter(int bus, const char* device_id, const char* part, const char* image, const std::string& more = "",
                    const std::string& device_extra = "") {
  return ati_device(bus, 0, device_id,
                    std::string("\"flash\": {\"part\": \"") + part + "\", \"image\": \"" + image + "\"" + more + "}",
                    device_extra);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override { write_file("tarnex.cfg", example_cfg()); }
  ScratchDir dir_;
};

// The BIOS line shows the ID in the file, not the one in the installed ROM: the OtherDevice row
// puts a 0x5960 file on a 0x5159 card and expects 0x5960 there. The blank before the first line
// break is part of the expected console.
constexpr const char* kIds = "   BIOS DeviceID = 0x5159 \n   ASIC DeviceID = 0x5159\n";

// The plain run that the later tests vary. The console is compared whole, so an added, missing or
// reordered line fails here first.
TEST_F(Program, WritesAPlainImageAndReportsEachStep) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  const auto file = romimage::build_image(bios("113-12345-101", 2));
  write_file("bios.rom", file);
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() +
                       "Parallel ROM\n"
                       "ROM BiosP/N  = 113-12345-100\n" +
                       kIds +
                       "   File BiosP/N = 113-12345-101\n"
                       "Flash type = D5BF, SST39VF010\n"
                       "65536 of 65536 bytes written\n"
                       "Flash ROM is locked.\n"
                       "Flash ROM checksum OK.\n"
                       "65536 of 65536 bytes verified.\n");
  // The part holds 128 KB while 65536 bytes are reported as written; the rest of the view is
  // expected to be FFh, as padded() fills it.
  EXPECT_EQ(host_view(*m, 1, 0), padded(file, 0x20000));
  EXPECT_EQ(flash_record(*m).erases, 1u);
  EXPECT_FALSE(file_exists("error.log"));
}

// Card and file hold the same bytes, so the run has to compare them before the erase and end with
// status 0. The flash type line still appears, which places the comparison after the
// identification.
TEST_F(Program, RomThatAlreadyHoldsTheImageIsNotTouched) {
  const auto file = romimage::build_image(bios("113-12345-101", 2));
  write_file("card.rom", file);
  write_file("bios.rom", file);
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  RunResult r = run(*m, {"-p", "bios.rom", "r"});  // the third operand changes nothing
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + "Parallel ROM\nROM BiosP/N  = 113-12345-101\n" + kIds +
                       "   File BiosP/N = 113-12345-101\nFlash type = D5BF, SST39VF010\nRom already programmed.\n");
  const Flash f = flash_record(*m);
  // The counters are unsigned and cannot cancel each other, so a sum of zero stands for three
  // zeros.
  EXPECT_EQ(f.erases + f.program_operations + f.bytes_changed, 0u);
}

// Refusals: the console tail after the common lines, error.log, and a flash
// that saw no erase and no program operation.
struct RefusalCase {
  // Becomes the last part of the test's name through the generator at the end of the
  // instantiation, so it must be unique in the list and made of letters and digits.
  const char* name;
  // Descriptions, not bytes: the images are built in the test body, when the scratch directory is
  // there to take the files.
  ImageDescription installed;
  ImageDescription file;
  // Appended after "-p bios.rom", which every row gets.
  std::vector<std::string> extra_args;
  std::string tail;     // after "Parallel ROM\nROM BiosP/N  = ...\n"
  std::string logged;   // "" : error.log not written
  // The rows below all leave this at 1.
  int status = 1;
};

// Google Test finds this by the parameter's type and uses it in failure messages and listings;
// without it the struct would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ProgramRefusal : public Program, public ::testing::WithParamInterface<RefusalCase> {};

// One run per row on a fresh card. Console, log and counters are checked together, so a refusal
// that comes with the right words but after an erase still fails.
TEST_P(ProgramRefusal, RefusesWithoutTouchingTheFlash) {
  const RefusalCase& c = GetParam();
  write_file("card.rom", romimage::build_image(c.installed));
  write_file("bios.rom", romimage::build_image(c.file));
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  std::vector<std::string> args = {"-p", "bios.rom"};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  RunResult r = run(*m, args);
  EXPECT_EQ(r.status, c.status);
  std::string head = banner() + "Parallel ROM\n";
  // The line is expected when the installed image has a part number. It describes the card, so the
  // FileWithoutPartNumber row still gets it.
  if (c.installed.part_number) head += "ROM BiosP/N  = " + *c.installed.part_number + "\n";
  EXPECT_EQ(r.out, head + c.tail);
  // Google Test's macros are built so that an else after them pairs with the outer if; the missing
  // braces are harmless. The log is compared whole: it holds the error line without the console's
  // blank line before it or the hint about '-f' after it.
  if (c.logged.empty()) EXPECT_FALSE(file_exists("error.log"));
  else EXPECT_EQ(read_file("error.log"), c.logged);
  const Flash f = flash_record(*m);
  EXPECT_EQ(f.erases, 0u);
  EXPECT_EQ(f.program_operations, 0u);
  EXPECT_EQ(f.bytes_changed, 0u);
}

// Works on its own copy, as the two helpers below do, so they can be nested around bios(). The
// byte 01h lands at 0x7FFF, the last one of the first 32 KB, and fix_checksum is cleared so that
// the builder leaves the sum as it comes out.
ImageDescription with_checksum_broken(ImageDescription s) {
  s.fix_checksum = false;
  s.texts.push_back({0x7FFF, std::string(1, '\x01')});
  return s;
}

// Changes the card number and nothing else, which is enough for the tool to call the image another
// card's. It dereferences maker, so the description passed in must have one.
ImageDescription other_card(ImageDescription s) {
  s.maker->card_number = 2;
  return s;
}

// An offset of 0 stands for no PCI data structure; the NoPciStructure row expects the tool to end
// with a read error and no log entry.
ImageDescription without_pcir(ImageDescription s) {
  s.pcir_offset = 0;
  return s;
}

// How far each console gets shows the order of the checks. A wrong card number ends the run before
// the device IDs, a wrong device ID before the file's part number, and a bad checksum after it.
// OlderBios differs in the last group (100 against the installed 101), OtherPartNumber in the
// middle one (54321 against 12345). kIds is a plain pointer, so it is wrapped in std::string
// before text can be added to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramRefusal,
    ::testing::Values(
        RefusalCase{"OlderBios", bios("113-12345-101", 1), bios("113-12345-100", 2), {},
                    std::string(kIds) + "   File BiosP/N = 113-12345-100\n\nError: BIOS '113-12345-100' is older than "
                                        "BIOS '113-12345-101'.\nUse '-f' to force flashing.\n",
                    "Error: BIOS '113-12345-100' is older than BIOS '113-12345-101'.\n"},
        RefusalCase{"OtherPartNumber", bios("113-12345-100", 1), bios("113-54321-100", 2), {},
                    std::string(kIds) + "   File BiosP/N = 113-54321-100\n\nError: BIOS P/N doesn't match.\n"
                                        "Use '-f' to force flashing.\n",
                    "Error: BIOS P/N doesn't match.\n"},
        RefusalCase{"FileWithoutPartNumber", bios("113-12345-100", 1), bios(nullptr, 2), {},
                    std::string(kIds) + "\nError: BIOS P/N doesn't match.\nUse '-f' to force flashing.\n",
                    "Error: BIOS P/N doesn't match.\n"},
        RefusalCase{"OtherDevice", bios("113-12345-100", 1), bios("113-12345-101", 2, 0x5960), {},
                    "   BIOS DeviceID = 0x5960 \n   ASIC DeviceID = 0x5159\n\nError: ASIC DeviceID does not match "
                    "with BIOS file \"bios.rom\" DeviceID!\n",
                    "Error: ASIC DeviceID does not match with BIOS file \"bios.rom\" DeviceID!\n"},
        RefusalCase{"NoPciStructure", bios("113-12345-100", 1), without_pcir(bios("113-12345-101", 2)), {},
                    "File read error.\n", ""},
        RefusalCase{"BadChecksumEvenForced", bios("113-12345-100", 1), with_checksum_broken(bios("113-12345-101", 2)),
                    {"-f"}, std::string(kIds) + "   File BiosP/N = 113-12345-101\nRom file data checksum error.\n\n",
                    "Rom file data checksum error.\n"},
        RefusalCase{"OtherCard", bios("113-12345-100", 1), other_card(bios("113-12345-101", 2)), {},
                    "\nThe VGA BIOS file does not match with VGA card!\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The same pair of part numbers as the OlderBios row, file 100 on a card with 101, this time with
// '-f'. The refusal has to go while the writing, lock test and verify stay.
TEST_F(Program, ForceLiftsTheOlderBiosRefusal) {
  write_file("card.rom", romimage::build_image(bios("113-12345-101", 1)));
  const auto file = romimage::build_image(bios("113-12345-100", 2));
  write_file("bios.rom", file);
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  RunResult r = run(*m, {"-p", "bios.rom", "-f"});
  EXPECT_EQ(r.status, 0);
  // with force the checksum verdict is not printed
  EXPECT_EQ(r.out, banner() + "Parallel ROM\nROM BiosP/N  = 113-12345-101\n" + kIds +
                       "   File BiosP/N = 113-12345-100\nFlash type = D5BF, SST39VF010\n"
                       "65536 of 65536 bytes written\nFlash ROM is locked.\n65536 of 65536 bytes verified.\n");
  EXPECT_EQ(host_view(*m, 1, 0), padded(file, 0x20000));
}

// Bad arguments, an adapter that does not exist and files that cannot be used, each on a fresh
// machine. The one scratch directory is shared by all rows.
TEST_F(Program, FileProblemsBeforeAnythingIsRead) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  write_file("text.rom", "this is not a BIOS image\n");
  struct Case {
    std::vector<std::string> args;
    // Here the whole console up to the error-ID screen, banner included; the comparison below is
    // for equality.
    std::string tail;
    int status;
    std::string logged;
  };
  // The two file rows come after this head: the installed part number is read and shown before the
  // file is opened.
  const std::string head = banner() + "Parallel ROM\nROM BiosP/N  = 113-12345-100\n";
  // This test writes no bios.rom, so the rows that name it also show that the mode 1 arguments and
  // the adapter number are checked before the file: they expect their own message and no open
  // error. The machine has one adapter, number 0, so 3 is not found. A missing file is logged, a
  // file with the wrong contents is not.
  const Case cases[] = {
      {{"-p"}, banner() + "Format : tarnex -p <filename> [r]\n", 1, ""},
      {{"-pm", "0"}, banner() + "Format : tarnex -pm <filename> [r]\n", 1, ""},
      {{"-pm", "x", "bios.rom"}, banner() + "Format : tarnex -pm <filename> [r]\n", 1, ""},
      {{"-pm", "3", "bios.rom"}, banner() + "Adapter 3 not found.\n", 1, ""},
      {{"-p", "missing.rom"}, head + "\"missing.rom\" File open error.\n\n", 1, "\"missing.rom\" File open error.\n"},
      {{"-p", "text.rom"}, head + "The file is not for Korvalen VGA BIOS !!!\n", 1, ""},
  };
  for (const Case& c : cases) {
    // Without this a log left by an earlier row would be taken for this one's. A failure because
    // there is no such file does not matter.
    std::remove("error.log");
    auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
    std::vector<std::string> args = c.args;
    // Keeps the error-ID screen from waiting for a key. In the first row it directly follows "-p",
    // and the expected format line shows that it is not taken for the file name.
    args.push_back("-nw");
    RunResult r = run(*m, args);
    std::string out = r.out;
    // "pm" failures go through the error-ID screen
    const std::size_t screen = out.find("\n   \x1b");
    // erase() with one argument cuts to the end of the string. The line break that opens the
    // screen goes too, and the message's own line break stays.
    if (screen != std::string::npos) out.erase(screen);
    EXPECT_EQ(out, c.tail) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, c.status);
    if (c.logged.empty()) EXPECT_FALSE(file_exists("error.log"));
    else EXPECT_EQ(read_file("error.log"), c.logged);
    EXPECT_EQ(flash_record(*m).erases + flash_record(*m).program_operations, 0u);
  }
}

// Files that hold no image: a device node that never ends, a directory, an
// empty name, an empty file. Each is refused before the part sees a cycle.
TEST_F(Program, NamesThatHoldNoImageAreRefusedOnEveryPart) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  write_file("empty.rom", std::vector<std::uint8_t>{});
  // Expected to give the same message as a file with wrong contents, unlike the empty name, which
  // already fails at the open.
  std::filesystem::create_directory("dir.rom");
  // The parallel and the serial flow are separate enough to print different heads, so each file is
  // tried on both.
  const std::pair<const char*, std::string> cards[] = {
      {"parallel", adapter(1, "0x5159", "SST39VF010", "card.rom")},
      {"serial", ati_device(1, 0, "0x4150", R"("rom_type": 6, "flash": {"part": "M25P05-A", "image": "card.rom"})")},
  };
  // /dev/zero delivers bytes without end: a tool that read until the end of the file would hang
  // here instead of failing.
  const std::pair<const char*, const char*> files[] = {
      {"/dev/zero", "The file is not for Korvalen VGA BIOS !!!\n"},
      {"dir.rom", "The file is not for Korvalen VGA BIOS !!!\n"},
      {"", "\"\" File open error.\n"},
      {"empty.rom", "The file is not for Korvalen VGA BIOS !!!\n"},
  };
  for (const auto& [kind, card] : cards) {
    for (const auto& [file, line] : files) {
      SCOPED_TRACE(std::string(kind) + " part, file \"" + file + "\"");
      auto m = machine_from_json(machine_json({card}));
      // Taken from the machine and not from card.rom, so the same comparison works for the 128 KB
      // parallel part and the 64 KB serial one.
      const std::vector<std::uint8_t> before = host_view(*m, 1, 0);
      RunResult r = run(*m, {"-p", file});
      EXPECT_EQ(r.status, 1);
      // A search, not an equality, since the text around the message depends on the kind of part.
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
      EXPECT_EQ(flash_record(*m).erases + flash_record(*m).program_operations, 0u);
      EXPECT_EQ(host_view(*m, 1, 0), before);
    }
  }
}

// An empty slot must not end the search. Slot 2 carries the higher part number, 102, but belongs
// to another card, so slot 1 has to be the one written.
TEST_F(Program, VendorFileSlotOneMatchesWhenSlotZeroIsEmpty) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  romimage::VendorSlots slots;
  slots.images[1] = romimage::build_image(bios("113-12345-101", 2));
  slots.images[2] = romimage::build_image(other_card(bios("113-12345-102", 3)));
  write_file("vendor.bin", romimage::build_vendor_file(slots));
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  RunResult r = run(*m, {"-p", "vendor.bin"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nThe current BIOS version is the newest.\n"), std::string::npos);
  EXPECT_EQ(host_view(*m, 1, 0), padded(slots.images[1], 0x20000));
}

// Slots 0 and 3 are filled with a gap between them, both for another card. The vendor file then
// gets the same message as a single image for the wrong card.
TEST_F(Program, VendorFileWithNoMatchingSlotIsRefused) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  romimage::VendorSlots slots;
  slots.images[0] = romimage::build_image(other_card(bios("113-12345-101", 2)));
  slots.images[3] = romimage::build_image(other_card(bios("113-12345-102", 3)));
  write_file("vendor.bin", romimage::build_vendor_file(slots));
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  RunResult r = run(*m, {"-p", "vendor.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner() + "Parallel ROM\nROM BiosP/N  = 113-12345-100\n"
                              "\nThe VGA BIOS file does not match with VGA card!\n");
  EXPECT_EQ(flash_record(*m).erases, 0u);
}

// The image is one that "-p" refuses in the OtherCard row. With "-u" the operator's key decides,
// so both answers are run, each on its own machine.
TEST_F(Program, UncheckSkipsCardMatchingAfterTheOperatorConfirms) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  const auto file = romimage::build_image(other_card(bios("113-12345-101", 2)));
  write_file("bios.rom", file);
  {
    auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
    // The third argument of run() is the operator's keyboard input. Saying no is a normal end with
    // status 0, and the console stops right after the echoed key.
    RunResult r = run(*m, {"-u", "bios.rom"}, "n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner() + "WARNING !!! Are you sure to force flashing?(y/n) n\n");
    EXPECT_EQ(flash_record(*m).erases, 0u);
  }
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  RunResult r = run(*m, {"-u", "bios.rom"}, "Y");
  EXPECT_EQ(r.status, 0);
  // rfind() with position 0 can match at the very start alone, which makes this a starts-with
  // test. The rest of the console is left open; the contents check below covers the result.
  EXPECT_EQ(r.out.rfind(banner() + "WARNING !!! Are you sure to force flashing?(y/n) Y\n\nParallel ROM\n", 0), 0u);
  EXPECT_EQ(host_view(*m, 1, 0), padded(file, 0x20000));
}

// With one card in the machine the boot card is programmed without a question, as the tests above
// show; a second card is what makes the tool ask for '-f'.
TEST_F(Program, BootCardAmongSeveralNeedsForce) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2)));
  // Kept as text so that both runs start from the same untouched machine.
  const std::string two = machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom"),
                                        adapter(2, "0x5159", "SST39VF010", "card.rom", "", "\"command\": \"0x0006\"")});
  {
    auto m = machine_from_json(two);
    RunResult r = run(*m, {"-p", "bios.rom"});
    EXPECT_EQ(r.status, 1);
    // The refusal comes before the installed part number is printed, earlier than the checks on
    // the file.
    EXPECT_EQ(r.out, banner() + "Parallel ROM\nBoot card! Cannot be flashed.\nUse '-f' to force flashing.\n");
    EXPECT_EQ(flash_record(*m).erases, 0u);
  }
  auto m = machine_from_json(two);
  // '-f' stands before the command here and after the file name in other tests; both orders have
  // to work.
  RunResult r = run(*m, {"-f", "-p", "bios.rom"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(flash_record(*m, 0).erases, 1u);
}

TEST_F(Program, ProgramsTheAdapterTheOperatorNamed) {
  // adapter 0 is the boot card; "-pm 1" must program adapter 1 and leave adapter 0 alone
  const auto installed = romimage::build_image(bios("113-12345-100", 1));
  write_file("card.rom", installed);
  const auto file = romimage::build_image(bios("113-12345-101", 2));
  write_file("bios.rom", file);
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom"),
                                           adapter(2, "0x5159", "SST39VF010", "card.rom", "",
                                                   "\"command\": \"0x0006\"")}));
  // Adapters are counted from 0 in the order they are found, so 1 is the card on bus 2. '-nw'
  // keeps the error-ID screen from waiting for a key.
  RunResult r = run(*m, {"-pm", "1", "bios.rom", "-nw"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(host_view(*m, 2, 0), padded(file, 0x20000));
  // Both cards start with the same image, so a write to the wrong one would show in both
  // comparisons.
  EXPECT_EQ(host_view(*m, 1, 0), padded(installed, 0x20000));
  EXPECT_EQ(flash_record(*m, 0).erases, 0u);
}

// Card, installed ROM and file all carry device ID 0x514C, and the part is one that other tests
// program, so the inverted wiring is the one thing left to refuse. '-f' must not lift it.
TEST_F(Program, InvertedR200RomIsRefusedEvenWithForce) {
  const auto installed = romimage::build_image(bios("113-12345-100", 1, 0x514C));
  write_file("card.rom", installed);
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2, 0x514C)));
  auto m = machine_from_json(
      machine_json({adapter(1, "0x514C", "SST39VF010", "card.rom", ", \"wiring\": \"inverted\"")}));
  RunResult r = run(*m, {"-p", "bios.rom", "-f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner() + "Parallel ROM\nROM BiosP/N  = 113-12345-100\n"
                              "   BIOS DeviceID = 0x514C \n   ASIC DeviceID = 0x514C\n"
                              "   File BiosP/N = 113-12345-101\n"
                              "R200 Parallel ROM: TVO/DVO inverted.\nUse '-pi' option to write inverted BIOS image.\n");
  EXPECT_EQ(flash_record(*m).erases + flash_record(*m).program_operations, 0u);
}

// The variant makes the SST39VF010 answer with ID bytes that the definitions do not list. '-f' is
// given to show that it does not open the way to a part the tool cannot name.
TEST_F(Program, UnknownPartIsNeverWritten) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2)));
  for (const char* device : {"0x5159", "0x5157"}) {  // the HDCP chip imposes a size of its own
    auto m = machine_from_json(machine_json(
        {adapter(1, device, "SST39VF010", "card.rom", ", \"variant\": {\"id\": [\"0x12\", \"0x34\"]}")}));
    RunResult r = run(*m, {"-p", "bios.rom", "-f"});
    EXPECT_EQ(r.status, 1) << device;
    EXPECT_NE(r.out.find("Flash type unknown.1\n"), std::string::npos) << device;
    EXPECT_EQ(flash_record(*m).erases + flash_record(*m).program_operations + flash_record(*m).bytes_changed, 0u);
  }
}

// A definition whose sector runs past the window names no part: never written.
TEST_F(Program, PartWhoseDefinitionTheWindowCannotHoldIsUnknown) {
  // The test edits the text of the example configuration, so the row must match it to the blank.
  // The assertion stops the test if the row has changed; replace() at npos would throw instead.
  std::string cfg = example_cfg();
  const std::string row = "rom 5DBF SST29EE512   10000 128";
  ASSERT_NE(cfg.find(row), std::string::npos);
  // The sector grows from 128 to 196608 bytes (0x30000), three times the 0x10000 the same row
  // gives as the part's size.
  cfg.replace(cfg.find(row), row.size(), "rom 5DBF SST29EE512   10000 196608");
  write_file("tarnex.cfg", cfg);
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2)));
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST29EE512", "card.rom")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Flash type unknown.1\n"), std::string::npos) << r.out;
  // (the probe with the remapped wiring may load a page; it is put back)
  EXPECT_EQ(flash_record(*m).erases + flash_record(*m).bytes_changed, 0u);
  EXPECT_TRUE(m->faults().empty());
}

// Wired differently from the first probe's assumption, the part gives its ID after the tool has
// switched to the remapped tables. The register value makes the flash-presence test pass; the same
// kind of card without it ends in "Flash not detected." further down.
TEST_F(Program, RemappedBoardIsIdentifiedAfterTheRemapAndProgrammed) {
  const auto installed = romimage::build_image(bios("113-12345-100", 1, 0x5960));
  write_file("card.rom", installed);
  const auto file = romimage::build_image(bios("113-12345-101", 2, 0x5960));
  write_file("bios.rom", file);
  // the RV280 record tests a flash-presence strap in register 40h
  auto m = machine_from_json(machine_json({ati_device(
      1, 0, "0x5960",
      "\"registers\": {\"0x40\": \"0x100\"}, \"flash\": {\"part\": \"Am29LV010B\", \"image\": \"card.rom\", "
      "\"wiring\": \"remapped\"}")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Flash type = 6E01, Am29LV010B\n"), std::string::npos);
  // Compared in plain order: the host has to see the file byte for byte although the board's lines
  // are remapped.
  EXPECT_EQ(host_view(*m, 1, 0), padded(file, 0x20000));
}

TEST_F(Program, RemappedUnprotectedEepromIsIdentifiedAndProgrammed) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  const auto file = romimage::build_image(bios("113-12345-101", 2));
  write_file("bios.rom", file);
  auto m = machine_from_json(
      machine_json({adapter(1, "0x5159", "SST29EE512", "card.rom", ", \"wiring\": \"remapped\"")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 0) << r.out;
  // If the text is missing, find() gives npos and substr() throws, which Google Test reports as a
  // failure. The expected text has no line break between PROGRAM and Flash, as the tool prints it.
  EXPECT_EQ(r.out.substr(r.out.find("THIS IS")),
            "THIS IS SEGMENT PROGRAMFlash type = 5DBF, SST29EE512\n65536 of 65536 bytes written\n"
            "Flash ROM is locked.\nFlash ROM checksum OK.\n65536 of 65536 bytes verified.\n");
  EXPECT_EQ(host_view(*m, 1, 0), padded(file, 0x10000));
}

// The installed image is 0x8000 long and the new one 0x10000, so the new one reaches into the
// protected kilobyte at 0xFC00 and is refused. That happens after the part has been probed, which
// is the point of the test: the probe has to leave no trace.
TEST_F(Program, RefusalAfterIdentificationLeavesAnUnprotectedEepromAsItWas) {
  // a remapped board: the first probe's writes reach the part as plain writes
  auto installed = romimage::build_image(bios("113-12345-100", 1, 0x5157, 0x8000));
  write_file("card.rom", installed);
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2, 0x5157, 0x10000)));
  auto m = machine_from_json(
      machine_json({adapter(1, "0x5157", "SST29EE512", "card.rom", ", \"wiring\": \"remapped\"")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("File too large, can't write to HDCP area!\n"), std::string::npos) << r.out;
  // The program operations are left unchecked on purpose: the probe's plain writes may load a page
  // that is then put back, so the net change is what counts.
  EXPECT_EQ(flash_record(*m).bytes_changed, 0u);
  EXPECT_EQ(flash_record(*m).erases, 0u);
}

TEST_F(Program, FlashThatIsNotDetectedIsRetriedFiveTimesThenTheErrorScreen) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1, 0x5960)));
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2, 0x5960)));
  // no strap in register 40h: the RV280 record's flash test fails
  auto m = machine_from_json(
      machine_json({adapter(1, "0x5960", "Am29LV010B", "card.rom", ", \"wiring\": \"remapped\"")}));
  RunResult r = run(*m, {"-ps", "-p", "bios.rom", "-nw"});
  EXPECT_EQ(r.status, 3);
  std::string expect = banner();
  // Each of the five attempts prints both lines again, so the expected console repeats the pair.
  for (int i = 0; i < 5; ++i) expect += "Parallel ROM\nFlash not detected.\n";
  expect += "\n   ";
  // Compares the beginning only, up to the line break and three blanks that open the error-ID
  // screen; the screen itself is checked through its cells below.
  EXPECT_EQ(r.out.substr(0, expect.size()), expect);
  // '-ps' is what asks for this file; it holds the same error ID as the screen.
  EXPECT_EQ(read_file("errorid.tmp"), "0FL01\n");
  std::string shown;
  for (const auto& cell : m->screen()) shown += cell.character;
  EXPECT_EQ(shown, "ERROR 0FL01");
  // "ERROR 0FL01" has 11 characters, so cell 0 is its first and cell 10 its last. The two
  // attributes differ in bit 7 alone, which is the blink bit of a VGA text attribute.
  EXPECT_EQ(m->screen()[0].attribute, 0x8C);
  EXPECT_EQ(m->screen()[10].attribute, 0x0C);
  EXPECT_EQ(m->key_waits, 0u);
  EXPECT_EQ(flash_record(*m).erases, 0u);
}

// The flash-presence test fails before any file is needed, so no bios.rom is written. The operator
// types x, which must not end the wait, and then 1, which does; an empty key queue at the end
// shows that both were read.
TEST_F(Program, ErrorScreenWaitsForKeyOneWithoutNoWait) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1, 0x5960)));
  auto m = machine_from_json(machine_json({adapter(1, "0x5960", "Am29LV010B", "card.rom")}));
  RunResult r = run(*m, {"-p", "bios.rom"}, "x1");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find(" : press '1' to continue\n"), std::string::npos);
  EXPECT_EQ(m->keys_left(), 0u);
}

// The counterpart of the undetected flash above: that run ends with status 3 and gets the file and
// the screen, this one ends with status 1 and gets neither, even with '-ps'.
TEST_F(Program, PsWithAFailureOfStatusOneWritesNoErrorFile) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom")}));
  RunResult r = run(*m, {"-ps", "-p", "missing.rom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists("errorid.tmp"));
  EXPECT_TRUE(m->screen().empty());
}

// The two HDCP chips keep the top 1 KB of a 64 KB ROM for HDCP data.
struct HdcpCase {
  const char* name;
  const char* device;
  const char* part;
  // The command and its options; the test adds "bios.rom" and "-nw". {"-pm", "0"} becomes "-pm 0
  // bios.rom -nw", and {"-p", "-f"} puts '-f' before the file name.
  std::vector<std::string> args;
  std::uint32_t file_length;
  int status;
  std::string last_lines;  // the end of the console
};

void PrintTo(const HdcpCase& c, std::ostream* os) { *os << c.name; }

class ProgramHdcp : public Program, public ::testing::WithParamInterface<HdcpCase> {};

// Whatever the outcome, the kilobyte at 0xFC00 must come through unchanged. On success the bytes
// below it are the file's, padded; on a refusal the part must not have seen an erase or a program
// operation.
TEST_P(ProgramHdcp, KeepsTheTopKilobyte) {
  const HdcpCase& c = GetParam();
  // Base 16 accepts the 0x prefix, so the string used for the machine also gives the number for
  // the images.
  const std::uint16_t device = static_cast<std::uint16_t>(std::stoul(c.device, nullptr, 16));
  // The installed image ends at 0x8000, so the pattern below does not overwrite any of it.
  auto installed = romimage::build_image(bios("113-12345-100", 1, device, 0x8000));
  installed.resize(0x10000, 0xFF);
  // Multiplying by an odd number gives 256 different values in a row (00h, 07h, 0Eh ...), so an
  // area that was erased, filled or shifted by a few bytes does not compare equal.
  for (std::size_t i = 0xFC00; i < 0x10000; ++i) installed[i] = static_cast<std::uint8_t>(i * 7);  // HDCP keys
  write_file("card.rom", installed);
  const auto file = romimage::build_image(bios("113-12345-101", 2, device, c.file_length));
  write_file("bios.rom", file);
  auto m = machine_from_json(machine_json({adapter(1, c.device, c.part, "card.rom")}));
  std::vector<std::string> args = c.args;
  args.push_back("bios.rom");
  args.push_back("-nw");
  RunResult r = run(*m, args);
  EXPECT_EQ(r.status, c.status) << r.out;
  ASSERT_GE(r.out.size(), c.last_lines.size());
  std::string out = r.out;
  const std::size_t screen = out.find("\n   \x1b");
  if (screen != std::string::npos) out.erase(screen);
  EXPECT_EQ(out.substr(out.size() - c.last_lines.size()), c.last_lines);
  const auto now = host_view(*m, 1, 0);
  EXPECT_TRUE(std::equal(now.begin() + 0xFC00, now.begin() + 0x10000, installed.begin() + 0xFC00))
      << "the HDCP kilobyte changed";
  if (c.status == 0) {
    auto expect = padded(file, 0xFC00);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), now.begin()));
  } else {
    EXPECT_EQ(flash_record(*m).erases + flash_record(*m).program_operations, 0u);
  }
}

// 64512 is 65536 less 1024, or 0xFC00. A file of 0xFA00 bytes stays below that and is written; one
// of 0x10000 is refused under "-p", and with '-f' it is still refused, just later and with a
// shorter message. Mode 1 cuts the 0x10000 file at the area but refuses one of 0x12000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramHdcp,
    ::testing::Values(
        HdcpCase{"ByteProgramming4C57", "0x4C57", "SST39VF010", {"-p"}, 0xFA00, 0,
                 "64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\nFlash ROM is locked.\n"
                 "Flash ROM checksum OK.\n64512 of 64512 bytes verified.\n"},
        HdcpCase{"SectorProgramming5157", "0x5157", "SST29EE010", {"-p"}, 0x8000, 0,
                 "64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\nFlash ROM is locked.\n"
                 "Flash ROM checksum OK.\n64512 of 64512 bytes verified.\n"},
        HdcpCase{"ImageReachingTheArea", "0x5157", "SST39VF010", {"-p"}, 0x10000, 1,
                 "File too large, can't write to HDCP area!\n"},
        HdcpCase{"ForcedImageReachingTheArea", "0x5157", "SST39VF010", {"-p", "-f"}, 0x10000, 1,
                 "Flash type = D5BF, SST39VF010\nFile too large.\n"},
        HdcpCase{"Mode1ImageCutAtTheArea", "0x4C57", "SST39VF010", {"-pm", "0"}, 0x10000, 0,
                 "64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\nFlash ROM is locked.\n"
                 "64512 of 64512 bytes verified.\n"},
        HdcpCase{"Mode1ImageLongerThan64K", "0x4C57", "SST39VF010", {"-pm", "0"}, 0x12000, 1,
                 "File too large, can't write to HDCP area!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is 0x18000 bytes, above 64 KB, so the size goes up to the next step, 131072, on a part
// that holds 65536. The run has to report against the larger size and end with status 1.
TEST_F(Program, Mode1WritesAnImageLongerThan64KOverTheWholePart) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1, 0x5159)));
  const auto file = romimage::build_image(bios("113-12345-101", 2, 0x5159, 0x18000));  // 96 KB
  write_file("bios.rom", file);
  auto m = machine_from_json(machine_json({adapter(1, "0x5159", "SST39VF512", "card.rom")}));
  RunResult r = run(*m, {"-pm", "0", "bios.rom", "-nw"});
  // a 64 KB part: the programming size grows to 128 KB, beyond what the part holds
  EXPECT_NE(r.out.find("Flash type = D4BF, SST39VF512\n"), std::string::npos) << r.out;
  // The number before " of" is left open, so the test does not depend on how many bytes are
  // counted before the failure.
  EXPECT_NE(r.out.find(" of 131072 bytes"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST_F(Program, Mode1OnAnHdcpChipWithoutParallelCodeWritesTheWholePartUnchanged) {
  // ROM type code 0 ("No ROM"): mode 1 programs the part's full size, the top
  // kilobyte of the first 64 KB included, with the file's bytes
  for (const std::uint32_t length : {0x8000u, 0x10000u}) {
    auto installed = romimage::build_image(bios("113-12345-100", 1, 0x4C57, 0x8000));
    installed.resize(0x10000, 0xFF);
    // The pattern makes the kilobyte's fate visible: it would survive if the area were kept, and
    // this time it must be gone.
    for (std::size_t i = 0xFC00; i < 0x10000; ++i) installed[i] = static_cast<std::uint8_t>(i * 7);
    write_file("card.rom", installed);
    const auto file = romimage::build_image(bios("113-12345-101", 2, 0x4C57, length));
    write_file("bios.rom", file);
    auto m = machine_from_json(machine_json(
        {ati_device(1, 0, "0x4C57", "\"rom_type\": 0, \"flash\": {\"part\": \"SST39VF010\", \"image\": \"card.rom\"}")}));
    RunResult r = run(*m, {"-pm", "0", "bios.rom", "-nw"});
    EXPECT_EQ(r.status, 0) << length << r.out;
    std::string out = r.out;
    const std::size_t screen = out.find("\n   \x1b");  // "pm" failures end on the error-ID screen
    if (screen != std::string::npos) out.erase(screen);
    const std::string tail =
        "Flash type = D5BF, SST39VF010\n131072 of 131072 bytes written (top 1k HDCP ROM area skipped)\n"
        "Flash ROM is locked.\n131072 of 131072 bytes verified.\n";
    ASSERT_GE(out.size(), tail.size()) << length;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << length;
    // For the 0x8000 file the former pattern at 0xFC00 has to read FFh, and for the 0x10000 file
    // it has to hold the file's own last kilobyte.
    EXPECT_EQ(host_view(*m, 1, 0), padded(file, 0x20000)) << length;
  }
}

// The fault keeps the part writable after programming, so the lock test succeeds in writing. The
// run ends with status 1 even though the contents are right.
TEST_F(Program, FlashThatStaysUnlockedFailsWithoutChecksumOrVerify) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  const auto file = romimage::build_image(bios("113-12345-101", 2));
  write_file("bios.rom", file);
  auto m = machine_from_json(machine_json(
      {adapter(1, "0x5159", "SST29EE010", "card.rom", ", \"faults\": {\"protection_fails\": true}")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 1);
  // The substring runs to the end of the console, so a checksum or verify line after the unlocked
  // message would fail the comparison.
  EXPECT_EQ(r.out.substr(r.out.find("THIS IS")),
            "THIS IS SEGMENT PROGRAMFlash type = 07BF, SST29EE010\n65536 of 65536 bytes written\n"
            "Flash ROM is unlocked.\n");
  // the lock test's writes were put back
  EXPECT_EQ(host_view(*m, 1, 0), padded(file, 0x20000));
}

// The byte at 0x100 reads FFh whatever is programmed there. Bytes 0 to 255 take, the next one
// fails, and so the count is 256. Error 12 is the failed byte; an erase that does not finish is
// error 11 in the next test.
TEST_F(Program, WriteErrorReportsTheCodeAndTheCount) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2)));
  auto m = machine_from_json(machine_json({adapter(
      1, "0x5159", "SST39VF010", "card.rom",
      ", \"faults\": {\"stuck_bits\": [{\"offset\": \"0x100\", \"mask\": \"0xFF\", \"value\": \"0xFF\"}]}")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Flash type = D5BF, SST39VF010\nWrite Error 12: 256 of 65536 bytes written\n"),
            std::string::npos)
      << r.out;
}

// The part stays busy, so the tool has to give up by its own time limit. No byte has been
// programmed at that point, hence the count of 0.
TEST_F(Program, EraseThatNeverEndsIsAWriteError11) {
  write_file("card.rom", romimage::build_image(bios("113-12345-100", 1)));
  write_file("bios.rom", romimage::build_image(bios("113-12345-101", 2)));
  auto m = machine_from_json(
      machine_json({adapter(1, "0x5159", "SST39VF010", "card.rom", ", \"faults\": {\"busy_forever\": true}")}));
  RunResult r = run(*m, {"-p", "bios.rom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Write Error 11: 0 of 65536 bytes written\n"), std::string::npos) << r.out;
}

// A file that holds only part of its image (a download cut short) is refused
// before the erase on every flow; an HDCP chip's own save, which stops at its
// HDCP kilobyte, and a whole image are still written.
std::vector<std::uint8_t> image_cut(std::uint16_t device, std::uint32_t length, std::size_t kept) {
  // The image is built at full length first and then cut, so it still states the length it should
  // have. With length 0x10000 and kept 20000 the tool reports 20000 of 65536; with kept equal to
  // length the file is whole.
  auto file = romimage::build_image(bios("113-12345-101", 2, device, length));
  file.resize(kept);
  return file;
}

// An HDCP chip's ROM of 64 KB (128 KB for a longer image): the image, HDCP
// data in the top kilobyte.
std::vector<std::uint8_t> hdcp_rom(std::uint32_t seed, std::uint32_t length = 0x10000) {
  auto rom = romimage::build_image(bios("113-12345-100", seed, 0x5157, length));
  // The gap between the image and the end of the ROM becomes FFh. A length of 0x10000 gives 64 KB,
  // and 0x1FE00 gives 0x20000.
  rom.resize(length <= 0x10000 ? 0x10000 : 0x20000, 0xFF);
  // The pattern goes in last and overwrites any part of the image that reaches the top kilobyte.
  // For a length of 0x1FE00 it starts at 0x1FC00 and so replaces the image's last 0x200 bytes.
  for (std::size_t i = rom.size() - 0x400; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(i * 7);
  return rom;
}

// The serial counterpart of adapter(). The ROM type sits beside the flash object, not in it, and
// is written in decimal.
std::string serial_card(const char* device_id, unsigned rom_type = 6, const char* part = "M25P05-A") {
  return ati_device(1, 0, device_id,
                    "\"rom_type\": " + std::to_string(rom_type) + ", \"flash\": {\"part\": \"" + part +
                        "\", \"image\": \"card.rom\"}");
}

// What -s makes of a card that holds rom.
std::vector<std::uint8_t> saved_by(const std::string& card, const std::vector<std::uint8_t>& rom) {
  // Overwrites card.rom in the scratch directory and runs the tool on a machine of its own. A
  // caller that needs another card.rom must write it afterwards.
  write_file("card.rom", rom);
  auto m = machine_from_json(machine_json({card}));
  EXPECT_EQ(run(*m, {"-s", "saved.rom"}).status, 0);
  return read_bytes("saved.rom");
}

struct CutShortCase {
  const char* name;
  std::string card;  // its flash holds card.rom
  // Both builders are function pointers and not ready bytes, because the rows are made before any
  // fixture exists, and a card's own save needs the scratch directory and a run of the tool. file
  // gets the card so that the save comes from the same kind of card it is written back to.
  std::vector<std::uint8_t> (*installed)();
  std::vector<std::uint8_t> (*file)(const std::string& card);
  std::vector<std::string> args;  // "new.rom" goes last
  // Needed by the "-u" row alone, which asks before it goes on.
  std::string keys;
  std::string last_line;  // refused: status 1 and no erase or program operation
  std::string logged;     // "": no error.log
  // 0 marks a row that must be refused, which is why the refused rows can leave out this field and
  // the next.
  std::uint32_t written = 0;  // programmed: new.rom padded with FFh up to here
  std::uint32_t kept = 0;     // then this many bytes as they were (the HDCP kilobyte), FFh after them
};

void PrintTo(const CutShortCase& c, std::ostream* os) { *os << c.name; }

class ProgramCutShort : public Program, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(ProgramCutShort, RefusedBeforeTheEraseWholeImagesWritten) {
  const CutShortCase& c = GetParam();
  // Must come before card.rom is written: for the own-save rows this call writes card.rom itself
  // and runs the tool. In the other order the machine below would start with the ROM the save was
  // taken from.
  const auto file = c.file(c.card);
  write_file("new.rom", file);
  const auto installed = c.installed();
  write_file("card.rom", installed);
  // The save run uses the same directory, so a log from it must not count for the run under test.
  std::remove("error.log");
  auto m = machine_from_json(machine_json({c.card}));
  const auto before = host_view(*m, 1, 0);
  std::vector<std::string> args = c.args;
  args.push_back("new.rom");
  args.push_back("-nw");
  RunResult r = run(*m, args, c.keys);
  std::string out = r.out;
  const std::size_t screen = out.find("\n   \x1b");  // "pm" failures end on the error-ID screen
  if (screen != std::string::npos) out.erase(screen);
  // Stops the test when the console is shorter than the expected end; the unsigned subtraction in
  // the next line would wrap around and substr() would throw.
  ASSERT_GE(out.size(), c.last_line.size()) << out;
  EXPECT_EQ(out.substr(out.size() - c.last_line.size()), c.last_line) << out;
  const auto now = host_view(*m, 1, 0);
  if (c.written == 0) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(flash_record(*m).erases, 0u);
    EXPECT_EQ(flash_record(*m).program_operations, 0u);
    EXPECT_EQ(now, before);
  } else {
    EXPECT_EQ(r.status, 0);
    auto want = padded(file, c.written);
    // Brings the expected view to the part's full size before the copy below, which needs the
    // room. On a 128 KB part everything above the written range starts out as FFh.
    want.resize(now.size(), 0xFF);
    // Puts back the bytes the tool has to leave alone. HdcpParallelPmOwnSave writes up to 0xFC00
    // and keeps 0x400, so the old kilobyte fills 0xFC00 to 0xFFFF and FFh follows up to 0x1FFFF.
    // With kept at 0 nothing is copied.
    std::copy(before.begin() + c.written, before.begin() + c.written + c.kept, want.begin() + c.written);
    EXPECT_EQ(flash_diff(now, want), "");
  }
  if (c.logged.empty()) EXPECT_FALSE(file_exists("error.log"));
  else EXPECT_EQ(read_file("error.log"), c.logged);
}

const std::string kSerial = serial_card("0x4150");
const std::string kParallel = adapter(1, "0x5159", "SST39VF010", "card.rom");
const std::string kHdcpSerial = serial_card("0x5157");
// The 128 KB variant, where the protected kilobyte is at 0x1FC00 and not at 0xFC00.
const std::string kHdcpSerial128 = serial_card("0x5157", 15, "Pm25LV010");
const std::string kHdcpParallel = adapter(1, "0x5157", "SST29EE010", "card.rom");

std::vector<std::uint8_t> serial_rom() { return romimage::build_image(bios("113-12345-100", 1, 0x4150)); }
std::vector<std::uint8_t> parallel_rom() { return romimage::build_image(bios("113-12345-100", 1)); }
// A wrapper because the row takes a pointer to a function without parameters, and default
// arguments are not part of a function's type. The installed ROMs use 1 where the new files use 2,
// so old and new contents can be told apart.
std::vector<std::uint8_t> hdcp_installed() { return hdcp_rom(1); }
std::vector<std::uint8_t> hdcp_installed_128() { return hdcp_rom(1, 0x1FE00); }

// The parameter is unused; it is there to fit the row's function pointer, which the own-save
// builders below need.
std::vector<std::uint8_t> serial_cut(const std::string&) { return image_cut(0x4150, 0x10000, 20000); }
std::vector<std::uint8_t> serial_whole(const std::string&) { return image_cut(0x4150, 0x10000, 0x10000); }
std::vector<std::uint8_t> parallel_cut(const std::string&) { return image_cut(0x5159, 0x10000, 20000); }
std::vector<std::uint8_t> parallel_whole(const std::string&) { return image_cut(0x5159, 0x10000, 0x10000); }
// Slot 1 matches the card and is the last one filled, so cutting 0x1000 bytes off the vendor file
// shortens just that image: 65536 less 4096 leaves the 61440 that the row expects. The check has
// to look at the chosen slot, not at the first image in the file.
std::vector<std::uint8_t> vendor_last_image_cut(const std::string&) {
  romimage::VendorSlots slots;
  slots.images[0] = romimage::build_image(other_card(bios("113-12345-102", 3)));
  slots.images[1] = romimage::build_image(bios("113-12345-101", 2, 0x5159, 0x10000));
  auto file = romimage::build_vendor_file(slots);
  file.resize(file.size() - 0x1000);
  return file;
}
// The ROM saved here differs from the installed one, so programming the save has a visible effect.
std::vector<std::uint8_t> hdcp_save(const std::string& card) { return saved_by(card, hdcp_rom(2)); }
std::vector<std::uint8_t> hdcp_save_128(const std::string& card) { return saved_by(card, hdcp_rom(2, 0x1FE00)); }
// More than a 64 KB part's share, less than the 128 KB part takes.
std::vector<std::uint8_t> hdcp_cut_128(const std::string&) { return image_cut(0x5157, 0x1FE00, 100000); }
std::vector<std::uint8_t> hdcp_cut(const std::string&) { return image_cut(0x5157, 0x10000, 30000); }

// length is what the image states, not the size of the part: the 128 KB row expects 130560, which
// is 0x1FE00.
std::string cut_line(std::uint32_t got, std::uint32_t length) {
  return "Error: new.rom is shorter than its image: " + std::to_string(got) + " of " + std::to_string(length) +
         " bytes. Nothing was written.\n";
}

// An own save ends 1024 bytes before its image does, at 64512 of 65536, and must be accepted; the
// same chip's file of 30000 bytes must not. The parallel flow puts a blank line before the message
// and logs it, the serial flow does neither. "-f" does not lift the refusal. Mode 1 on the 128 KB
// parallel part reports 131072 bytes for a 64 KB image, with FFh expected above it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramCutShort,
    ::testing::Values(
        CutShortCase{"SerialP", kSerial, serial_rom, serial_cut, {"-p"}, "", "Serial ROM\n" + cut_line(20000, 65536), ""},
        CutShortCase{"SerialU", kSerial, serial_rom, serial_cut, {"-u"}, "y", "Serial ROM\n" + cut_line(20000, 65536), ""},
        CutShortCase{"SerialPm", kSerial, serial_rom, serial_cut, {"-pm", "0"}, "",
                     "Serial ROM\n" + cut_line(20000, 65536), ""},
        CutShortCase{"SerialWhole", kSerial, serial_rom, serial_whole, {"-p"}, "",
                     "Flash type = ST M25P05\n65536 of 65536 bytes verified.\n", "", 0x10000},
        CutShortCase{"ParallelPm", kParallel, parallel_rom, parallel_cut, {"-pm", "0"}, "",
                     "\n" + cut_line(20000, 65536), cut_line(20000, 65536)},
        CutShortCase{"ParallelForcedP", kParallel, parallel_rom, parallel_cut, {"-f", "-p"}, "",
                     "\n" + cut_line(20000, 65536), cut_line(20000, 65536)},
        CutShortCase{"ParallelP", kParallel, parallel_rom, parallel_cut, {"-p"}, "",
                     "\n" + cut_line(20000, 65536), cut_line(20000, 65536)},
        CutShortCase{"ParallelVendorFile", kParallel, parallel_rom, vendor_last_image_cut, {"-pm", "0"}, "",
                     "\n" + cut_line(61440, 65536), cut_line(61440, 65536)},
        CutShortCase{"ParallelPmWhole", kParallel, parallel_rom, parallel_whole, {"-pm", "0"}, "",
                     "131072 of 131072 bytes written\nFlash ROM is locked.\n131072 of 131072 bytes verified.\n", "",
                     0x10000},
        CutShortCase{"HdcpSerialOwnSave", kHdcpSerial, hdcp_installed, hdcp_save, {"-p"}, "",
                     "64512 of 64512 bytes verified (top 1k HDCP ROM area skipped)\n", "", 0xFC00, 0x400},
        CutShortCase{"HdcpSerialCut", kHdcpSerial, hdcp_installed, hdcp_cut, {"-p"}, "",
                     "Serial ROM\n" + cut_line(30000, 65536), ""},
        CutShortCase{"HdcpSerial128OwnSave", kHdcpSerial128, hdcp_installed_128, hdcp_save_128, {"-p"}, "",
                     "130048 of 130048 bytes verified (top 1k HDCP ROM area skipped)\n", "", 0x1FC00, 0x400},
        CutShortCase{"HdcpSerial128Cut", kHdcpSerial128, hdcp_installed_128, hdcp_cut_128, {"-p"}, "",
                     "ASIC DeviceID = 0x5157\n" + cut_line(100000, 130560), ""},
        CutShortCase{"HdcpParallelPmOwnSave", kHdcpParallel, hdcp_installed, hdcp_save, {"-pm", "0"}, "",
                     "64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\nFlash ROM is locked.\n"
                     "64512 of 64512 bytes verified.\n",
                     "", 0xFC00, 0x400},
        CutShortCase{"HdcpParallelPmCut", kHdcpParallel, hdcp_installed, hdcp_cut, {"-pm", "0"}, "",
                     "\n" + cut_line(30000, 65536), cut_line(30000, 65536)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnex::test
