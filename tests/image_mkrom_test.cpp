// The image builder's command line: what it writes is what the library
// builds from the same description, and the image rules read it back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "image/image.h"
#include "romimage/romimage.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kMkrom = std::string(TARNEX_BINARY_DIR) + "/tarnex-mkrom";

int mkrom(const std::vector<std::string>& args) {
  std::string command = "'" + kMkrom + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const int status = std::system((command + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ImageMkrom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_exists(kMkrom)) GTEST_SKIP() << kMkrom << " is not built";
  }
  ScratchDir dir_;
};

TEST_F(ImageMkrom, WritesTheDescribedImage) {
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
  EXPECT_STREQ(m.model_name, "RL40KD-APRO");
  EXPECT_EQ(m.version_suffix, 'b');
  EXPECT_EQ(m.card_number, 2);
}

TEST_F(ImageMkrom, NoChecksumAndNoSignOn) {
  ASSERT_EQ(mkrom({"--no-checksum", "--no-sign-on", "--pcir", "0", "--text", "2=\\x00", "out.rom"}), 0);
  romimage::ImageDescription s;
  s.fix_checksum = false;
  s.sign_on.reset();
  s.pcir_offset = 0;
  s.texts = {{2, std::string(1, '\0')}};
  const Bytes image = read_bytes("out.rom");
  EXPECT_EQ(image, romimage::build_image(s));
  EXPECT_EQ(RomFileCheck(image.data(), static_cast<DWORD>(image.size())), kRomFileZeroLength);
}

TEST_F(ImageMkrom, WritesAVendorFile) {
  ASSERT_EQ(mkrom({"--length", "0x2000", "--subsystem", "0x4003", "a.rom"}), 0);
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
  };
  for (const auto& args : refused) {
    EXPECT_EQ(mkrom(args), 2) << args[0] << " " << args[1];
    EXPECT_FALSE(file_exists("out.rom")) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace tarnex::test
