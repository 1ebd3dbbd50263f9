// The image builder's command line: what it writes is what the library
// builds from the same description, and the image rules read it back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "image/image.h"
#include "romimage/romimage.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// TARNEX_BINARY_DIR is joined by literal concatenation, so the build must define it as a quoted
// string.
const std::string kMkrom = std::string(TARNEX_BINARY_DIR) + "/tarnex-mkrom";

// Runs the tool through the shell and returns its exit status, or -1 when the shell did not exit
// normally. Single quotes carry backslashes and spaces through unchanged, so an argument must not
// itself contain a single quote.
int mkrom(const std::vector<std::string>& args) {
  std::string command = "'" + kMkrom + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const int status = std::system((command + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Its status and what it said on standard error.
int mkrom_said(const std::vector<std::string>& args, std::string* err) {
  std::string command = "'" + kMkrom + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const int status = std::system((command + " 2>stderr.txt").c_str());
  *err = read_file("stderr.txt");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// tarnex-sim's console of one run (standard error dropped) and its status.
int sim(const std::string& args, std::string* out) {
  std::FILE* p = popen((std::string(TARNEX_BINARY_DIR) + "/tarnex-sim " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  out->clear();
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ImageMkrom : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so a build without the tool
    // reports skips, not failures.
    if (!file_exists(kMkrom)) GTEST_SKIP() << kMkrom << " is not built";
  }
  ScratchDir dir_;
};

TEST_F(ImageMkrom, WritesTheDescribedImage) {
  // The doubled backslashes hand the tool a literal \r\n to decode, while the expected sign_on
  // below holds the real control characters. Likewise F3b has to come apart into 'F', 3 and 'b'.
  ASSERT_EQ(mkrom({"--device", "0x514C", "--length", "0x4000", "--part-number", "113-12345-678", "--maker-at",
                   "0x300", "--maker-format", "22", "--maker-name1", "RL40KD-A", "--maker-name2", "PRO",
                   "--maker-version", "F3b", "--maker-card", "2", "--subsystem", "0x4003", "--sign-on",
                   "\\r\\nHello\\r\\n", "--text", "0x1C0=qfbld7xz.kv8", "out.rom"}),
            0);
  romimage::ImageDescription s;
  s.device = 0x514C;
  s.length = 0x4000;
  s.part_number = "113-12345-678";
  s.maker = romimage::MakerRecord{0x300, 22, "RL40KD-A", "PRO", 'F', 3, 'b', 2};
  s.subsystem_id = 0x4003;
  s.sign_on = "\r\nHello\r\n";
  s.texts = {{0x1C0, "qfbld7xz.kv8"}};
  const Bytes image = read_bytes("out.rom");
  EXPECT_EQ(image, romimage::build_image(s));

  // Equality alone would miss a mistake the tool and the library share, so the image is also read
  // back through the checking functions.
  const DWORD n = static_cast<DWORD>(image.size());
  EXPECT_EQ(RomFileCheck(image.data(), n), kRomFileGood);
  char part[kPartNumLength + 1] = "";
  EXPECT_EQ(PartNumSearch(image.data(), n, part), 0);
  EXPECT_STREQ(part, "113-12345-678");
  EXPECT_EQ(find_subsystem_id(image.data(), n), 0x4003);
  WORD device = 0;
  ASSERT_TRUE(pcir_device_id(image.data(), n, &device));
  EXPECT_EQ(device, 0x514C);
  ASSERT_EQ(find_maker_record(image.data(), n, n), 0x300);
  const MakerRecordInfo m = read_maker_record(image.data(), 0x300);
  // The two name fields read back joined with no separator: the eight characters of RL40KD-A, then
  // PRO.
  EXPECT_STREQ(m.model_name, "RL40KD-APRO");
  EXPECT_EQ(m.version_suffix, 'b');
  EXPECT_EQ(m.card_number, 2);
}

TEST_F(ImageMkrom, NoChecksumAndNoSignOn) {
  // The text lands on byte 2, where a PCI option ROM keeps its length in 512-byte units; zeroing
  // it is what makes RomFileCheck report a zero length below.
  ASSERT_EQ(mkrom({"--no-checksum", "--no-sign-on", "--pcir", "0", "--text", "2=\\x00", "out.rom"}), 0);
  romimage::ImageDescription s;
  s.fix_checksum = false;
  s.sign_on.reset();
  s.pcir_offset = 0;
  // Built by count because a plain "\0" literal would convert to an empty string.
  s.texts = {{2, std::string(1, '\0')}};
  const Bytes image = read_bytes("out.rom");
  EXPECT_EQ(image, romimage::build_image(s));
  EXPECT_EQ(RomFileCheck(image.data(), static_cast<DWORD>(image.size())), kRomFileZeroLength);
}

TEST_F(ImageMkrom, WritesAVendorFile) {
  ASSERT_EQ(mkrom({"--length", "0x2000", "--subsystem", "0x4003", "a.rom"}), 0);
  // A slot takes either a file or, after @, a bare offset: slot 3 gets 0x100000 and no image.
  // Slots 1 and 4 show that one file may fill two slots.
  ASSERT_EQ(mkrom({"--vendor-file", "bios.bin", "--slot", "1=a.rom", "--slot", "3=@0x100000", "--slot", "4=a.rom"}),
            0);
  romimage::VendorSlots slots;
  slots.images[1] = read_bytes("a.rom");
  slots.images[4] = read_bytes("a.rom");
  slots.forced_offset[3] = 0x100000;
  EXPECT_EQ(read_bytes("bios.bin"), romimage::build_vendor_file(slots));
}

TEST_F(ImageMkrom, OnlyIdsAndLengthKeepTheSampleImage) {
  ASSERT_EQ(mkrom({"--vendor", "0x1002", "--device", "0x5960", "--length", "0xC000", "rv280.rom"}), 0);
  EXPECT_EQ(read_bytes("rv280.rom"), romimage::sample_image(0x1002, 0x5960, 0xC000));
}

TEST_F(ImageMkrom, RefusesADescriptionItCannotWrite) {
  const std::vector<std::vector<std::string>> refused = {
      {"--length", "100", "out.rom"},
      {"--maker-version", "3F", "out.rom"},
      {"--maker-at", "0x7FF0", "out.rom"},  // the record would not fit
      {"--maker-name1", "NINECHARS", "out.rom"},
      {"--text", "0x9000=x", "out.rom"},  // past a 32 KB image
      {"--sign-on", "bad\\q", "out.rom"},
      {"--vendor-file", "out.rom", "--slot", "8=a.rom"},
      {"--vendor-file", "out.rom", "--slot", "0=missing.rom"},
      {"--frobnicate", "1", "out.rom"},
      {"out.rom", "second.rom"},
      {"--nv-bmp", "4.03.02", "out.rom"},            // four fields
      {"--nv-bmp", "4.03.02.100", "out.rom"},        // fields are bytes in hex
      {"--nv-bit", "5.17.00.12", "out.rom"},         // five fields
      {"--nv-sign-on", "0123456789012345678901234567890", "out.rom"},  // 31 characters
      {"--nv-sign-on", "x", "--pcir", "0", "out.rom"},                 // it follows the PCI data structure
      {"--nv-bmp", "1.2.3.4", "--maker-at", "0xFF8", "out.rom"},       // on top of each other
      {"--nv-bit", "5.17.00.12.01", "--length", "0x2000", "out.rom"},  // past the image
      {"--like", "missing.rom", "out.rom"},
      {"--like", "text.rom", "out.rom"},
      {"--like", "vendor.bin", "out.rom"},
  };
  write_file("text.rom", "not a ROM at all");
  write_file("vendor.bin", romimage::build_vendor_file({}));
  for (const auto& args : refused) {
    EXPECT_EQ(mkrom(args), 2) << args[0] << " " << args[1];
    EXPECT_FALSE(file_exists("out.rom")) << args[0] << " " << args[1];
  }
}

// A command line it cannot take says why in one line, then the usage.
TEST_F(ImageMkrom, SaysWhyBeforeTheUsage) {
  const struct {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"--length", "100", "out.rom"}, "tarnex-mkrom: --length takes a multiple of 512, from 512 to 131072\n"},
      {{"--length", "0x300", "out.rom"}, "tarnex-mkrom: --length takes a multiple of 512, from 512 to 131072\n"},
      {{"--frobnicate", "1", "out.rom"}, "tarnex-mkrom: unknown option --frobnicate\n"},
      {{"out.rom", "second.rom"}, "tarnex-mkrom: one output FILE only, not out.rom and second.rom\n"},
      {{"--seed", "1"}, "tarnex-mkrom: no output FILE\n"},
      {{"--slot", "1=@0x100"}, "tarnex-mkrom: --slot goes with --vendor-file OUT\n"},
      {{"--vendor-file", "bios.bin", "out.rom"}, "tarnex-mkrom: --vendor-file writes no image FILE (out.rom)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string err;
    EXPECT_EQ(mkrom_said(c.args, &err), 2);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.why);
    EXPECT_NE(err.find("\nusage: tarnex-mkrom"), std::string::npos) << err;
    EXPECT_FALSE(file_exists("out.rom"));
  }
}

// The ROM --like reads may be a card's only backup: an output that is the
// same file, under its own name or another, is refused and the ROM kept.
TEST_F(ImageMkrom, LikeNeverWritesOverItsRom) {
  ASSERT_EQ(mkrom({"--length", "0x4000", "--subsystem", "0x4003", "saved.rom"}), 0);
  const Bytes saved = read_bytes("saved.rom");
  std::filesystem::create_symlink("saved.rom", "sl.rom");
  std::filesystem::create_hard_link("saved.rom", "hl.rom");
  for (const char* out : {"saved.rom", "./saved.rom", "sl.rom", "hl.rom"}) {
    SCOPED_TRACE(out);
    std::string err;
    EXPECT_EQ(mkrom_said({"--like", "saved.rom", "--seed", "9", out}, &err), 2);
    EXPECT_EQ(err, "tarnex-mkrom: " + std::string(out) + " is the --like ROM saved.rom; give another output file\n");
    EXPECT_EQ(read_bytes("saved.rom"), saved);
  }
  // through the link the other way, and with --like not first
  std::string err;
  EXPECT_EQ(mkrom_said({"--seed", "9", "--like", "sl.rom", "saved.rom"}, &err), 2);
  EXPECT_EQ(read_bytes("saved.rom"), saved);
  ASSERT_EQ(mkrom({"--like", "sl.rom", "--seed", "9", "new.rom"}), 0);
  EXPECT_NE(read_bytes("new.rom"), saved);
}

// The NVIDIA layout options write what the library builds from the same
// layout, and the image rules read them back where the NVIDIA side looks.
TEST_F(ImageMkrom, WritesTheNvidiaLayout) {
  const struct {
    std::vector<std::string> args;
    romimage::NvLayout nv;
  } cases[] = {
      {{"--nv-subsystem", "0x4321", "--nv-bmp", "4.03.02.01", "--nv-sign-on", "FX5200 F1 AGP\\r\\n"},
       {0x4321, romimage::NvRevision::Bmp, 0, 0, {4, 3, 2, 1}, std::string("FX5200 F1 AGP\r\n")}},
      {{"--nv-bit", "5.17.00.12.01"}, {0, romimage::NvRevision::Bit, 0, 0, {5, 0x17, 0, 0x12, 1}, std::nullopt}},
      {{"--nv-bmp", "0", "--nv-subsystem", "7"}, {7, romimage::NvRevision::Bmp0, 0, 0, {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"--device", "0x0322", "--length", "0xC000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("nv.rom");
    ASSERT_EQ(mkrom(args), 0);
    romimage::ImageDescription d;
    d.vendor = 0x10DE;  // the NVIDIA layout's vendor unless one is given
    d.device = 0x0322;
    d.length = 0xC000;
    d.nvidia = c.nv;
    const Bytes image = read_bytes("nv.rom");
    EXPECT_EQ(image, romimage::build_image(d));
    EXPECT_EQ(RomFileCheck(image.data(), static_cast<DWORD>(image.size())), kRomFileGood);
    EXPECT_EQ(image[0x34], 0);  // no display configuration block: the image is byte 2 x 512 long
    EXPECT_EQ(image[0x56] | image[0x57] << 8, c.nv.subsystem);
  }
  // the version bytes stand as the structures store them
  ASSERT_EQ(mkrom({"--nv-bmp", "4.03.02.01", "bmp.rom"}), 0);
  const Bytes b = read_bytes("bmp.rom");
  EXPECT_EQ(Bytes(b.begin() + 0x1000, b.begin() + 0x100E),
            (Bytes{0xFF, 0x7F, 'N', 'V', 0, 1, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}));
  ASSERT_EQ(mkrom({"--nv-bit", "5.17.00.12.01", "bit.rom"}), 0);
  const Bytes t = read_bytes("bit.rom");
  EXPECT_EQ(Bytes(t.begin() + 0x2100, t.begin() + 0x2105), (Bytes{0x12, 0x00, 0x17, 0x05, 0x01}));
  EXPECT_EQ(t[0x2000 + 12], 'B');
  EXPECT_EQ(t[0x2000 + 16] | t[0x2000 + 17] << 8, 0x2100);
}

// --like: a new image that carries what the card checks read from a saved
// ROM, with new contents; the other options still change any field.
TEST_F(ImageMkrom, LikeCarriesWhatTheCardChecksRead) {
  ASSERT_EQ(mkrom({"--device", "0x514C", "--length", "0x9000", "--pcir", "0x60", "--part-number", "113-A1234-102",
                   "--subsystem", "0x4003", "--subsystem-at", "0x40", "--maker-at", "0x500", "--maker-name1",
                   "RL40KD-A", "--maker-name2", "PRO", "--maker-format", "22", "--maker-version", "F3b",
                   "--maker-card", "2", "--seed", "3", "saved.rom"}),
            0);
  const Bytes saved = read_bytes("saved.rom");
  ASSERT_EQ(mkrom({"--like", "saved.rom", "--seed", "9", "like.rom"}), 0);
  const Bytes like = read_bytes("like.rom");
  ASSERT_EQ(like.size(), saved.size());
  EXPECT_NE(like, saved);
  const DWORD n = static_cast<DWORD>(like.size());
  EXPECT_EQ(RomFileCheck(like.data(), n), kRomFileGood);
  WORD device = 0;
  ASSERT_TRUE(pcir_device_id(like.data(), n, &device));
  EXPECT_EQ(device, 0x514C);
  EXPECT_EQ(find_subsystem_id(like.data(), n), 0x4003);
  char part[kPartNumLength + 1] = "";
  EXPECT_EQ(PartNumSearch(like.data(), n, part), 0);
  EXPECT_STREQ(part, "113-A1234-102");
  ASSERT_EQ(find_maker_record(like.data(), n, n), 0x500);
  const MakerRecordInfo m = read_maker_record(like.data(), 0x500);
  EXPECT_STREQ(m.model_name, "RL40KD-APRO");
  EXPECT_EQ(m.version_letter, 'F');
  EXPECT_EQ(m.version_number, 3);
  EXPECT_EQ(m.version_suffix, 'b');
  EXPECT_EQ(m.card_number, 2);

  // another option after or before --like changes its field alone
  ASSERT_EQ(mkrom({"--maker-card", "5", "--like", "saved.rom", "--seed", "9", "card5.rom"}), 0);
  const Bytes card5 = read_bytes("card5.rom");
  EXPECT_EQ(read_maker_record(card5.data(), 0x500).card_number, 5);
  EXPECT_EQ(find_subsystem_id(card5.data(), n), 0x4003);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ += card5[i] != like[i];
  EXPECT_EQ(differ, 2u);  // the card number and the checksum byte

  // an NVIDIA ROM: subsystem at 56h, maker record, version structure where it stood
  ASSERT_EQ(mkrom({"--device", "0x0291", "--length", "0x10000", "--nv-subsystem", "0x2222", "--nv-bit",
                   "5.71.22.15.01", "--maker-name1", "7900GT", "--maker-card", "1", "nv.rom"}),
            0);
  ASSERT_EQ(mkrom({"--like", "nv.rom", "--seed", "4", "nv-like.rom"}), 0);
  const Bytes nv = read_bytes("nv.rom"), nv_like = read_bytes("nv-like.rom");
  romimage::ImageDescription d;
  d.vendor = 0x10DE;
  d.device = 0x0291;
  d.length = 0x10000;
  d.seed = 4;
  d.ati_table_offset.reset();
  d.maker = romimage::MakerRecord{};
  d.maker->name1 = "7900GT";
  d.maker->card_number = 1;
  d.nvidia = romimage::NvLayout{0x2222, romimage::NvRevision::Bit, 0x2000, 0x2100, {5, 0x71, 0x22, 0x15, 1}, std::nullopt};
  EXPECT_EQ(nv_like, romimage::build_image(d));
  EXPECT_NE(nv_like, nv);
}

// The whole rehearsal of a new image for one's own card: save its ROM, make
// an image --like it, and the program command takes that image where one
// without --like is refused by the card check; both families.
TEST_F(ImageMkrom, ProgramTakesAnImageLikeTheCardsOwn) {
  write_file("tarnex.cfg", example_cfg());
  const struct {
    const char* name;
    std::vector<std::string> card;  // tarnex-mkrom options of the card's own ROM
    const char* machine;
    const char* plain;  // tarnex-mkrom options of an image for the same device without --like
  } cases[] = {
      {"ati-parallel",
       {"--device", "0x5159", "--length", "0x9000", "--part-number", "113-A1234-102", "--subsystem", "0x4003",
        "--maker-name1", "RL20KM", "--maker-card", "2"},
       R"({"devices": [{"bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159",
           "ati": {"flash": {"part": "SST39VF010", "image": "card.rom"}}}]})",
       "--device 0x5159 --length 0x9000 --part-number 113-A1234-102 --maker-name1 RL20KM --maker-card 2"},
      {"ati-serial",
       {"--device", "0x4150", "--length", "0x10000", "--subsystem", "0x4004", "--maker-name1", "R9600", "--maker-card",
        "1", "--maker-at", "0x1000"},
       R"({"devices": [{"bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x4150",
           "ati": {"rom_type": 6, "flash": {"part": "M25P05-A", "image": "card.rom"}}}]})",
       "--device 0x4150 --length 0x10000 --subsystem 0x4004 --maker-name1 R9600 --maker-card 3 --maker-at 0x1000"},
      {"nv-parallel",
       {"--device", "0x0322", "--length", "0xC000", "--nv-subsystem", "0x1234", "--nv-bmp", "4.34.20.11",
        "--maker-name1", "FX5200", "--maker-card", "1"},
       R"({"devices": [{"bus": 1, "device": 0, "kind": "nvidia", "vendor": "0x10de", "device_id": "0x0322",
           "nvidia": {"flash": {"part": "SST39VF512", "image": "card.rom"}}}]})",
       "--device 0x0322 --length 0xC000 --nv-subsystem 0x4321 --nv-bmp 4.34.20.11 --maker-name1 FX5200 --maker-card 1"},
      {"nv-serial",
       // a BIT structure at 4000h, its version at 4100h, and the maker record where mkrom's own BIT
       // version would go: the copy keeps each where it stood
       {"--device", "0x0291", "--length", "0x10000", "--nv-subsystem", "0x1234", "--maker-name1", "7900GT",
        "--maker-card", "2", "--maker-at", "0x2100", "--text", "0x4000=\\xff\\xb8BIT\\x00B\\x00\\x00\\x00\\x00\\x41",
        "--text", "0x4100=\\x12\\x00\\x17\\x05\\x01"},
       R"({"devices": [{"bus": 1, "device": 0, "kind": "nvidia", "vendor": "0x10de", "device_id": "0x0291",
           "nvidia": {"strap": "0x60000000", "flash": {"part": "Pm25LV512", "image": "card.rom"}}}]})",
       "--device 0x0291 --length 0x10000 --nv-subsystem 0x1234 --nv-bit 5.71.22.15.01 --maker-name1 7900GT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> card = c.card;
    card.push_back("card.rom");
    ASSERT_EQ(mkrom(card), 0);
    write_file("m.json", c.machine);
    std::string out;
    ASSERT_EQ(sim("--machine m.json -- -s saved.rom", &out), 0) << out;

    ASSERT_EQ(std::system((kMkrom + " " + c.plain + " --seed 8 plain.rom").c_str()), 0);
    EXPECT_EQ(sim("--machine m.json --dump-flash plain -- -p plain.rom", &out), 1) << out;
    EXPECT_NE(out.find("The VGA BIOS file does not match with VGA card!"), std::string::npos) << out;
    EXPECT_TRUE(read_bytes("plain/b1d0.bin") == padded(read_bytes("card.rom"), read_bytes("plain/b1d0.bin").size()));

    ASSERT_EQ(mkrom({"--like", "saved.rom", "--seed", "8", "new.rom"}), 0);
    const Bytes image = read_bytes("new.rom");
    EXPECT_EQ(sim("--machine m.json --dump-flash out -- -p new.rom", &out), 0) << out;
    const Bytes flash = read_bytes("out/b1d0.bin");
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash does not hold new.rom";
    EXPECT_FALSE(std::equal(image.begin(), image.end(), read_bytes("card.rom").begin()));
  }
}

// The example NVIDIA machines' images say what they are: -v shows a model
// name, a version and a sign-on of plain text.
TEST_F(ImageMkrom, ExampleNvidiaMachinesShowTheirIdentity) {
  write_file("tarnex.cfg", example_cfg());
  const std::string dir = std::string(TARNEX_BINARY_DIR) + "/examples/machines/";
  for (const char* machine : {"nv-parallel.json", "nv-serial.json", "nv-dual.json", "nv-pagewrite.json"}) {
    SCOPED_TRACE(machine);
    std::string out;
    ASSERT_EQ(sim("--machine " + dir + machine + " -- -v", &out), 0) << out;
    EXPECT_EQ(out.find("UNKNOWN"), std::string::npos) << out;
    const std::size_t model = out.find("\nVGA card Model name: ");
    const std::size_t version = out.find("\nBIOS version: F");
    const std::size_t sign_on = out.find("\nSign On Message: ");
    ASSERT_NE(model, std::string::npos) << out;
    ASSERT_NE(version, std::string::npos) << out;
    ASSERT_NE(sign_on, std::string::npos) << out;
    const std::string text = out.substr(sign_on + 19);
    ASSERT_GE(text.size(), 12u) << out;
    for (const char ch : text) EXPECT_TRUE(ch == '\r' || ch == '\n' || (ch >= ' ' && ch < 0x7F)) << out;
    // the version -v writes into the sign-on is the one it shows
    const std::string v = out.substr(version + 15, 2);
    EXPECT_NE(text.find(" " + v + " "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tarnex::test
