// The NVIDIA side's console texts, progress print and tones.
#include <gtest/gtest.h>

#include <string>

#include "nv/qorlin.h"
#include "nv_board.h"

namespace tarnex::test {
namespace {

TEST(NvConsole, FixedTexts) {
  NvBench b{};
  testing::internal::CaptureStdout();
  display_title();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  display_warning();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The attached monitor may flicker\nas the PROM pins are enabled and disabled!\n\n");
  testing::internal::CaptureStdout();
  display_usage();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nExample of use: TARNEX -p BIOS.ROM\n"
            " -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n"
            " -s <filename>  Read ROM and save to <filename>.\n"
            " -v            Display VGA card model name and BIOS version.\n"
            " -c            Display ROM check sum.\n");
  EXPECT_TRUE(b.machine->tones().empty());
}

TEST(NvConsole, ProgressPrintReturnsWhatItWrote) {
  NvBench b{};
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string long_name(100, 'N');
  const Case cases[] = {
      {"", "Opened  successfully.\n"},
      {"A.ROM", "Opened A.ROM successfully.\n"},
      // longer than a screen line: written whole, never cut inside the buffer
      {long_name, "Opened " + long_name + " successfully.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const WORD n = QORLIN_PRINTF("Opened %s successfully.\n", c.name.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    EXPECT_EQ(n, c.expected.size());
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(QORLIN_PRINTF("\n"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
  // exactly a screen line fits the buffer
  const std::string eighty(80, 'x');
  testing::internal::CaptureStdout();
  EXPECT_EQ(QORLIN_PRINTF("%s", eighty.c_str()), 80);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), eighty);
}

TEST(NvConsole, ErrorSignalIsNTonesOf4000HzEachFollowedBySilence) {
  NvBench b{};
  const std::uint64_t t0 = b.machine->clock.now_ns;
  multibeep_err(2, 10, 300);
  const std::uint64_t took = b.machine->clock.now_ns - t0;
  const auto& tones = b.machine->tones();
  ASSERT_EQ(tones.size(), 2u);
  for (const sim::Tone& t : tones) {
    EXPECT_EQ(t.pitch_hz, 4000u);
    EXPECT_EQ(t.length_ns, 10 * sim::kNsPerMs);
  }
  EXPECT_EQ(tones[1].start_ns - tones[0].start_ns, 310 * sim::kNsPerMs);
  EXPECT_EQ(took, 620 * sim::kNsPerMs);

  multibeep_err(0, 10, 300);
  EXPECT_EQ(tones.size(), 2u);
  EXPECT_EQ(b.machine->clock.now_ns - t0, took);

  beep(10);
  beep_progress(60);
  ASSERT_EQ(tones.size(), 4u);
  EXPECT_EQ(tones[2].length_ns, 10 * sim::kNsPerMs);
  EXPECT_EQ(tones[3].length_ns, 60 * sim::kNsPerMs);
  EXPECT_EQ(tones[3].pitch_hz, 4000u);
  user_signal(US_init);
  user_signal(US_update);
  user_signal(US_deinit);
  EXPECT_EQ(tones.size(), 4u);
}

}  // namespace
}  // namespace tarnex::test
