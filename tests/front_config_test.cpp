// The ASIC and flash-chip definition file reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <strings.h>

#include "front/tarnex.h"

namespace tarnex::test {
namespace {

// Fresh tables as main allocates them; the reader fills them from a text.
class ReadConfig : public ::testing::Test {
 protected:
  // Starts both settings at 7, a value the reader must replace. A read that left them alone would
  // show up as "delay 7 repeat 7" in the dump instead of the default of 1 each.
  ReadConfig() {
    // a whole-program run leaves its tables to the next start; take them over
    std::free(asicinfo);
    std::free(rominfo);
    asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
    rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
    nasic = 0;
    nrom = 0;
    delaycount = 7;
    errorcount = 7;
    debugMode = 0;
  }
  // The pointers go back to null together with the counts, so the next fixture's free() is
  // harmless and no count outlives its table.
  ~ReadConfig() override {
    std::free(asicinfo);
    std::free(rominfo);
    asicinfo = nullptr;
    rominfo = nullptr;
    nasic = 0;
    nrom = 0;
    debugMode = 0;
  }

  // A failed ASSERT leaves only this function, not the calling test, and requires it to return
  // void. The rewind is needed both to start at the top and because a stream must be repositioned
  // between writing and reading. tmpfile opens in binary mode, so carriage returns and stray bytes
  // reach the reader unchanged.
  static void load(const std::string& text) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::rewind(f);
    readconfig(f);
    std::fclose(f);
  }

  // What the reader stored, one line per record and register entry.
  static std::string dump() {
    std::string s;
    char line[200];
    for (int i = 0; i < nasic; ++i) {
      const ASICINFO& a = asicinfo[i];
      std::snprintf(line, sizeof line, "%s %x/%x \"%s\" fl %x %x %x\n", a.ref, a.id, a.idmask, a.desc, a.flreg,
                    a.flmask, a.flval);
      s += line;
      for (int k = 0; k < a.ninit; ++k) {
        std::snprintf(line, sizeof line, "  init %x %x %x %x %x\n", a.initreg[k], a.initand[k], a.initor[k],
                      a.initand2[k], a.initor2[k]);
        s += line;
      }
      // The end, enable and disable lists have the same shape of register, AND mask and OR value,
      // so one lambda prints all three. Init entries carry a second mask pair and are printed
      // separately above.
      auto triples = [&](const char* name, int n, const WORD* reg, const DWORD* andv, const DWORD* orv) {
        for (int k = 0; k < n; ++k) {
          std::snprintf(line, sizeof line, "  %s %x %x %x\n", name, reg[k], andv[k], orv[k]);
          s += line;
        }
      };
      triples("end", a.nend, a.endreg, a.endand, a.endor);
      triples("en", a.nenable, a.enreg, a.enand, a.enor);
      triples("dis", a.ndisable, a.disreg, a.disand, a.disor);
    }
    for (int i = 0; i < nrom; ++i) {
      const ROMINFO& r = rominfo[i];
      std::snprintf(line, sizeof line, "rom %x \"%s\" %x %u\n", r.id, r.desc, r.size, r.segsize);
      s += line;
    }
    std::snprintf(line, sizeof line, "delay %u repeat %u\n", delaycount, errorcount);
    return s + line;
  }
};

struct Case {
  const char* name;
  std::string text;
  std::string stored;
};
// GoogleTest finds this overload through the namespace of Case, so it has to stay in the same one.
// Without it a failure would print the raw text, which in one case holds a word of 5000
// characters.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadConfigCases : public ReadConfig, public ::testing::WithParamInterface<Case> {};

TEST_P(ReadConfigCases, StoresWhatTheLinesDefine) {
  load(GetParam().text);
  EXPECT_EQ(dump(), GetParam().stored);
  // nres does not appear in the dump, so it is checked here: no keyword may leave a reserved count
  // behind.
  for (int i = 0; i < nasic; ++i) EXPECT_EQ(asicinfo[i].nres, 0) << i;
}

const std::string kAsic = "asic 5159 FFFF RV100 FFFF 0 0\n";
const std::string kAsicStored = "asic 5159/ffff \"RV100\" fl ffff 0 0\n";
// Expected tail for any text that sets neither value, and also for one whose "repeat 0" is raised
// to 1.
const std::string kNoSettings = "delay 1 repeat 1\n";

// Passes the index twice, so a format must hold exactly the two conversions it wants filled, in
// hex or decimal. With n = 17 the last line carries index 16, printed as 10 by %x. The same helper
// builds both the input and the expected dump, with a smaller n for the latter when a limit
// applies.
std::string numbered(const char* fmt, int n) {
  std::string s;
  char line[120];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, fmt, i, i);
    s += line;
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadConfigCases,
    ::testing::Values(
        Case{"EveryKeyword",
             "; comment line\n"
             "asic     5960 FFF0 RV280 0040 00000100 00000100 ; trailing comment\n"
             "init_reg 0060 FFFFFFFE 00000001 FFFFFFFE 00000000\n"
             "end_reg  0064 0 0000000F\n"
             "wr_en    0030 FFFFFF7F 80\n"
             "wr_dis   0030 FFFFFF7F 0\n"
             "asic_sf  4150 FFF0 RV350-SF FFFF 0 0\n"
             "rom D5BF SST39VF010 20000 0\n"
             "rom 5DBF SST29EE512 10000 128\n"
             "repeat 3\n"
             "delay 25\n",
             "asic 5960/fff0 \"RV280\" fl 40 100 100\n"
             "  init 60 fffffffe 1 fffffffe 0\n"
             "  end 64 0 f\n"
             "  en 30 ffffff7f 80\n"
             "  dis 30 ffffff7f 0\n"
             "asic_sf 4150/fff0 \"RV350-SF\" fl ffff 0 0\n"
             "rom d5bf \"SST39VF010\" 20000 0\n"
             "rom 5dbf \"SST29EE512\" 10000 128\n"
             "delay 25 repeat 3\n"},
        Case{"EmptyFile", "", kNoSettings},
        Case{"KeywordsAreCaseBlindRefKeepsTheCase",
             "ASIC 5159 FFFF A FFFF 0 0\nAsic_SF 5159 FFFF B FFFF 0 0\nINIT_REG 1 2 3 4 5\nROM D5BF C 20000 0\n"
             "Repeat 4\nDELAY 9\n",
             "ASIC 5159/ffff \"A\" fl ffff 0 0\nAsic_SF 5159/ffff \"B\" fl ffff 0 0\n  init 1 2 3 4 5\n"
             "rom d5bf \"C\" 20000 0\ndelay 9 repeat 4\n"},
        Case{"IdIsStoredMasked", "asic 5157 FFF0 RV FFFF 0 0\n", "asic 5150/fff0 \"RV\" fl ffff 0 0\n" + kNoSettings},
        Case{"HexPrefixAndCutsTo16Bits",
             "asic 0x5159 0XFFFF RV 0x12345 0xFFFFFFFF 0x0\nrom 0x1D5BF X 0x20000 128\n",
             "asic 5159/ffff \"RV\" fl 2345 ffffffff 0\nrom d5bf \"X\" 20000 128\n" + kNoSettings},
        Case{"DescriptionsCutTo15",
             "asic 5159 FFFF ABCDEFGHIJKLMNOPQRST FFFF 1 2\nrom D5BF 0123456789abcdefXYZ 20000 0\n"
             "rom 07BF 0123456789abcde 20000 0\n",
             "asic 5159/ffff \"ABCDEFGHIJKLMNO\" fl ffff 1 2\nrom d5bf \"0123456789abcde\" 20000 0\n"
             "rom 7bf \"0123456789abcde\" 20000 0\n" + kNoSettings},
        // the whole word is consumed, so the fields behind it still line up
        Case{"VeryLongDescription", "asic 5159 FFFF " + std::string(5000, 'D') + " 60 3 1\n" + kAsic,
             "asic 5159/ffff \"DDDDDDDDDDDDDDD\" fl 60 3 1\n" + kAsicStored + kNoSettings},
        Case{"VeryLongWordsAreNoKeywords",
             std::string(300, 'w') + " asic 5159 FFFF X FFFF 0 0\nasic" + std::string(200, '_') +
                 " 5159 FFFF X FFFF 0 0\n" + kAsic,
             kAsicStored + kNoSettings},
        Case{"TabAfterKeywordIsOneWord", "asic\t5159 FFFF X FFFF 0 0\nrom\tD5BF X 20000 0\n\tasic 1 FFFF X FFFF 0 0\n",
             kNoSettings},
        Case{"TabsBetweenFieldsSeparate", "asic 5159\tFFFF\tRV100\t FFFF 0\t0\n", kAsicStored + kNoSettings},
        Case{"WordAloneEatsTheNextLine", "foo\nasic 1111 FFFF X FFFF 0 0\n" + kAsic, kAsicStored + kNoSettings},
        Case{"WordThenCommentEatsTheNextLine", "foo;comment\nasic 1111 FFFF X FFFF 0 0\n" + kAsic,
             kAsicStored + kNoSettings},
        Case{"UnknownWordDropsOnlyItsLine", "frobnicate 1 2 3\n" + kAsic, kAsicStored + kNoSettings},
        // formatted input runs on over newlines: a keyword's fields may continue
        Case{"FieldsContinueOnLaterLines", "asic\n5159 FFFF\nRV100\nFFFF 0\n0\nrom D5BF\nX\n20000 0\n" + kAsic,
             kAsicStored + kAsicStored + "rom d5bf \"X\" 20000 0\n" + kNoSettings},
        Case{"TooFewFieldsLoseTheNextLineToo",
             "rom 5DBF SST 10000\nrom 3DBF LOST 10000 128\nrom 07BF KEPT 20000 128\n",
             "rom 7bf \"KEPT\" 20000 128\n" + kNoSettings},
        // the short line reads "a" of the next line as hex and fails on "s": both are lost
        Case{"BadFieldDropsTheEntry",
             "asic 5159 FFFF X FFFF zz 0\n" + kAsic + "asic 5159 FFFF X\n" + kAsic + "rom D5BF X 20000 z\n",
             kAsicStored + kNoSettings},
        Case{"EntryCutByTheEndOfTheFile", kAsic + "rom D5BF X 20000", kAsicStored + kNoSettings},
        Case{"LastLineWithoutNewline", kAsic + "rom D5BF X 20000 0", kAsicStored + "rom d5bf \"X\" 20000 0\n" + kNoSettings},
        Case{"CrLfLines",
             "; comment\r\nasic\r\n5159 FFFF RV100 FFFF 0 0\r\ninit_reg 60 1 2 3 4\r\nfoo\r\nasic 1 1 LOST 1 1 1\r\n"
             "rom D5BF X 20000 0\r\nrepeat 2\r\n",
             kAsicStored + "  init 60 1 2 3 4\nrom d5bf \"X\" 20000 0\ndelay 1 repeat 2\n"},
        Case{"LoneCarriageReturnIsAWordCharacter", "asic\r5159 FFFF X FFFF 0 0\n" + kAsic, kAsicStored + kNoSettings},
        Case{"RegisterLinesBeforeTheFirstAsic",
             "init_reg 1 2 3 4 5\nend_reg 1 2 3\nwr_en 1 2 3\nwr_dis 1 2 3\n" + kAsic + "init_reg 6 7 8 9 A\n",
             kAsicStored + "  init 6 7 8 9 a\n" + kNoSettings},
        Case{"RegisterLinesGoToTheLatestAsic",
             kAsic + "init_reg 1 0 0 0 0\nasic 514C FFFF R200 FFFF 0 0\ninit_reg 2 0 0 0 0\nwr_dis 3 4 5\n",
             kAsicStored + "  init 1 0 0 0 0\nasic 514c/ffff \"R200\" fl ffff 0 0\n  init 2 0 0 0 0\n  dis 3 4 5\n" +
                 kNoSettings},
        Case{"RegisterListLimits",
             kAsic + numbered("init_reg %x 0 %x 0 0\n", 17) + numbered("end_reg %x 0 %x\n", 17) +
                 numbered("wr_en %x 0 %x\n", 9) + numbered("wr_dis %x 0 %x\n", 9),
             kAsicStored + numbered("  init %x 0 %x 0 0\n", 16) + numbered("  end %x 0 %x\n", 16) +
                 numbered("  en %x 0 %x\n", 8) + numbered("  dis %x 0 %x\n", 8) + kNoSettings},
        Case{"SixtyFiveAsicLines",
             numbered("asic %x FFFF A%d FFFF 0 0\n", 63) + "asic_sf 3F FFFF LAST FFFF 0 0\n" +
                 "asic 40 FFFF OVER FFFF 0 0\ninit_reg 1 2 3 4 5\n",
             numbered("asic %x/ffff \"A%d\" fl ffff 0 0\n", 63) + "asic_sf 3f/ffff \"LAST\" fl ffff 0 0\n" +
                 "  init 1 2 3 4 5\n" + kNoSettings},
        // sizes that would lead programming past the window or wrap it: dropped
        Case{"RomSizesTheWindowCannotHold",
             "rom D5BF ZERO 0 0\nrom D5BF BIG 30000 0\nrom D5BF WRAPS -1 4096\nrom D5BF NEGATIVE 20000 -128\n"
             "rom 5DBF SECTOR 10000 196608\nrom D5BF WHOLE 20000 131072\n",
             "rom d5bf \"WHOLE\" 20000 131072\n" + kNoSettings},
        Case{"TwoHundredFiftySevenRomLines", numbered("rom %x R%d 20000 0\n", 257),
             numbered("rom %x \"R%d\" 20000 0\n", 256) + kNoSettings},
        Case{"RepeatZeroBecomesOne", "repeat 0\n", kNoSettings},
        Case{"RepeatKeptTo16Bits", "repeat 65536\ndelay 65537\n", kNoSettings},
        Case{"RepeatLastLineWins", "repeat 9\nrepeat 0\ndelay 4\ndelay 0\n", "delay 0 repeat 1\n"},
        Case{"RepeatWithoutNumberIsDropped", "repeat x\ndelay\n5\n", "delay 5 repeat 1\n"},
        Case{"SettingsAreDecimal", "repeat 10\ndelay 0x20\n", "delay 0 repeat 10\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReadConfig, SettingsStartAtOneOnEveryRead) {
  load("delay 0\nrepeat 5\n");
  EXPECT_EQ(delaycount, 0);
  EXPECT_EQ(errorcount, 5);
  // The second read gets an empty text, so the ones can only come from the reader's own reset. A
  // delay of 0 is kept as given, unlike a repeat of 0.
  load("");
  EXPECT_EQ(delaycount, 1);
  EXPECT_EQ(errorcount, 1);
}

// The echo shows what was stored: ID 5157 as 5150, register 12345 as 2345 and the names cut to 15
// characters. The keyword comes out in lower case although the text says ASIC. Nothing is printed
// for the init_reg before any ASIC, the unknown word and the line it swallows, the ROM line that
// lacks a field, or the delay setting.
TEST_F(ReadConfig, DebugEchoesEveryAcceptedEntryFromTheStoredValues) {
  debugMode = 1;
  testing::internal::CaptureStdout();
  load("init_reg 1 2 3 4 5\n"
       "ASIC 5157 FFF0 ABCDEFGHIJKLMNOPQRS 12345 FF 1\n"
       "init_reg 0060 FFFFFFFE 00000001 FFFFFFFE 0\n"
       "end_reg 64 0 0\n"
       "wr_en 30 FFFFFF7F 80\n"
       "wr_dis 30 FFFFFF7F 0\n"
       "asic_sf 4150 FFF0 RV350-SF FFFF 0 0\n"
       "foo\n"
       "asic 1 1 EATEN 1 1 1\n"
       "rom 1D5BF SST39VF010-ABCDEFGH 20000 128\n"
       "rom D5BF X 20000\n"
       "repeat 3\n"
       "delay 2\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0: asic 5150 fff0 ABCDEFGHIJKLMNO 2345 ff 1\n"
            "init_reg 60 fffffffe 1 fffffffe 0\n"
            "end_reg 64 0 0\n"
            "wr_en 30 ffffff7f 80\n"
            "wr_dis 30 ffffff7f 0\n"
            "1: asic_sf 4150 fff0 RV350-SF ffff 0 0\n"
            "rom d5bf SST39VF010-ABCD 20000 128\n");
}

TEST_F(ReadConfig, DebugSaysWhyARomLineIsDropped) {
  debugMode = 1;
  testing::internal::CaptureStdout();
  load("rom D5BF ZERO 0 0\nrom D5BF WRAPS FFFFFFFF 4096\nrom D5BF NEGATIVE 20000 -128\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rom d5bf ZERO dropped: size 0 is not 1 to 20000 bytes\n"
            "rom d5bf WRAPS dropped: size ffffffff is not 1 to 20000 bytes\n"
            "rom d5bf NEGATIVE dropped: sector size -128 is larger than the part\n");
  EXPECT_EQ(nrom, 0);
}

TEST_F(ReadConfig, SilentWithoutDebug) {
  testing::internal::CaptureStdout();
  // Includes an incomplete entry, because a dropped line must be as silent as an accepted one.
  load(kAsic + "rom D5BF X 20000 0\nasic 1 2\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Whatever the bytes, the reader stays inside its tables and buffers.
void expect_sane_tables() {
  // The counts are checked first, and with ASSERT, because the loops below index the tables by
  // them and would themselves run past the end if a count were too large.
  ASSERT_LE(nasic, kMaxAsic);
  ASSERT_LE(nrom, kMaxRom);
  EXPECT_NE(errorcount, 0);
  for (int i = 0; i < nasic; ++i) {
    const ASICINFO& a = asicinfo[i];
    // Looks for the terminator inside the array itself, so a name that fills its field without a
    // closing zero is caught before anything prints it as a string.
    EXPECT_NE(std::memchr(a.ref, 0, sizeof a.ref), nullptr);
    EXPECT_NE(std::memchr(a.desc, 0, sizeof a.desc), nullptr);
    // Only the first four letters are compared, without regard to case, so both asic and asic_sf
    // pass in whatever spelling the text used.
    EXPECT_EQ(strncasecmp(a.ref, "asic", 4), 0);
    EXPECT_LE(a.ninit, kMaxInit);
    EXPECT_LE(a.nend, kMaxEnd);
    EXPECT_LE(a.nenable, kMaxEnable);
    EXPECT_LE(a.ndisable, kMaxDisable);
    // No ID bit may lie outside the mask. With mask fff0 an ID of 5150 passes and 5157 fails,
    // because its low digit could never match a masked device ID.
    EXPECT_EQ(a.id & ~a.idmask, 0);
  }
  for (int i = 0; i < nrom; ++i) EXPECT_NE(std::memchr(rominfo[i].desc, 0, sizeof rominfo[i].desc), nullptr);
  // The reader's shared line buffer must still hold a terminator after the last line, however long
  // that line was.
  EXPECT_NE(std::memchr(linebuf, 0, sizeof linebuf), nullptr);
}

TEST_F(ReadConfig, ArbitraryBytesNeverOverflow) {
  // A fixed seed makes the generator repeat the same sequence on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  // The sizes run from one byte to 1 MiB, with 128 and 129 as neighbours around a power of two.
  // The size is also the trace that names the failing round.
  for (std::size_t size : {1u, 7u, 128u, 129u, 4096u, 100000u, 1u << 20}) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    SCOPED_TRACE(size);
    // Only the counts are cleared between rounds. The tables stay allocated, and their records
    // keep the bytes of the previous round until they are overwritten.
    nasic = 0;
    nrom = 0;
    load(text);
    expect_sane_tables();
  }
}

// Lines built from keywords, numbers and words of every length, white space
// of every kind, comments and stray bytes: deep into the entry paths.
TEST_F(ReadConfig, KeywordSoupNeverOverflows) {
  // Besides the keywords the list holds broken or oversized numbers, a bare "0x" and "-", a
  // comment sign and a carriage return, to reach the paths where a field fails halfway through an
  // entry.
  static const char* const kWords[] = {"asic", "ASIC_SF", "rom", "init_reg", "end_reg", "wr_en", "wr_dis",
                                       "repeat", "delay", "0x", "-", "+7", "FFFFFFFFFFFFFFFFFFFFFFFF",
                                       "99999999999999999999", ";", "\r"};
  // The blank is listed three times, so it is picked three times out of eight. A keyword must be
  // followed by a blank or a line end to be recognised, and an even spread would rarely get past
  // it.
  static const char kSpace[] = {' ', ' ', ' ', '\t', '\n', '\r', '\v', '\f'};
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // Rounds 7, 15, 23, 31 and 39 build 300000 bytes, the others at least 20000. The text may end
    // up longer than the target, since the length is checked only before each piece is added.
    const std::size_t target = round % 8 == 7 ? 300000 : 20000;
    while (text.size() < target) {
      // Two of the six outcomes add a keyword or odd word, and the last adds nothing, which leaves
      // runs of white space between the pieces.
      switch (rng() % 6) {
        case 0:
        case 1: text += kWords[rng() % std::size(kWords)]; break;
        // Goes up to 131071, beyond 16 bits, so stored values have to be cut. The digits are
        // decimal, but a hex field reads them as hex.
        case 2: text += std::to_string(rng() % 0x20000); break;
        // In every fourth round, starting with round 3, a word may reach 99999 letters; in the
        // others it stays below 300. Zero length is possible and adds only the white space.
        case 3: text += std::string(rng() % (round % 4 == 3 ? 100000 : 300), static_cast<char>('A' + rng() % 26)); break;
        case 4: text += static_cast<char>(rng()); break;
        default: break;
      }
      text += kSpace[rng() % std::size(kSpace)];
    }
    SCOPED_TRACE(round);
    nasic = 0;
    nrom = 0;
    load(text);
    expect_sane_tables();
  }
}

}  // namespace
}  // namespace tarnex::test
