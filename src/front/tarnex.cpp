// Entry, global options, command dispatch and the error-ID screen.
#include "front/tarnex.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ati/aticmd.h"
#include "files/output_file.h"
#include "image/image.h"
#include "nv/qorlin.h"
#include "platform/platform.h"
#include "settings/backup.h"

namespace tarnex {

namespace {

constexpr const char* kErrorIdFile = "errorid.tmp";
// The same light red with bit 7 set, which is the blink bit of a text-mode attribute.
constexpr BYTE kAttrBlinkLightRed = 0x8C;
constexpr BYTE kAttrLightRed = 0x0C;

constexpr const char* kErrorFlashProgramming = "0FL01";
constexpr int kProgramTries = 5;

// "-ps" and "-nw": the error-file and no-wait switches of this run.
bool error_file = false;
bool no_wait = false;

// Writes one line to errorid.tmp; a directory we cannot write to is said once.
// false: another user's link stands there, refused and said; a batch that
// reads the file would find its old line, so a pass is no pass.
bool write_error_id_file(const char* line) {
  std::string why;
  switch (write_whole_file(kErrorIdFile, line, std::strlen(line), &why)) {
    case OutputOpen::kOpened: return true;
    case OutputOpen::kRefused: std::printf("%s\n", why.c_str()); return false;
    case OutputOpen::kFailed: break;
  }
  // A write that merely failed still returns true, so a PASS keeps exit status 0; only the refused
  // link turns it into 1.
  std::printf("Cannot create %s: the result was not recorded.\n", kErrorIdFile);
  return true;
}

void print_error_id_list() {
  std::printf("Description                      Error ID\n");
  std::printf("-------------------------------  --------\n");
  std::printf("Flash programming                0FL01   \n");
  std::printf("Flash lock check                 0FL02   \n");
  std::printf("Flash checksum                   0FL03   \n");
}

// Flushes first, so text printed without a newline is out before the platform ends the run. The
// switch cases in main have no break because this does not return.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  platform_exit(status);
}

// Removes argv[i] by moving every later argument down one place.
void remove_argument(int& argc, char** argv, int i) {
  // With argc 4 and i 1, arguments 2 and 3 move to 1 and 2, slot 3 becomes null and argc 3. The
  // next argument now stands at i, so a caller's loop must not step on after a removal.
  for (int k = i; k < argc - 1; ++k) argv[k] = argv[k + 1];
  argv[argc - 1] = nullptr;
  --argc;
}

constexpr const char* kBackupOption = "--backup=";

// "--backup=FILE", one argument, wherever it stands: taken off the line before
// either family reads it. False after the line saying what is wrong with it.
bool take_backup_option(int& argc, char** argv) {
  // 9 with the '=', so the first n - 1 = 8 characters are the bare option name tested below.
  const std::size_t n = std::strlen(kBackupOption);
  bool seen = false;
  for (int i = 1; i < argc;) {
    // "--backup FILE" would leave FILE to the command line: the image to program on NVIDIA
    if (std::strncmp(argv[i], kBackupOption, n - 1) == 0 && argv[i][n - 1] == '\0') {
      std::printf("--backup takes its file in the same argument: write it as --backup=FILE.\n");
      return false;
    }
    if (std::strncmp(argv[i], kBackupOption, n) != 0) {
      ++i;
      continue;
    }
    if (seen) {
      std::printf("--backup is given twice: give it once, with the one file the ROM is saved to.\n");
      return false;
    }
    seen = true;
    backup_file = argv[i] + n;
    if (backup_file.empty()) {
      std::printf("--backup= needs a file name: --backup=FILE saves the ROM there before it is written.\n");
      return false;
    }
    remove_argument(argc, argv, i);
  }
  return true;
}

// "u": the operator confirms that card matching is skipped.
void force_prompt() {
  std::printf("WARNING !!! Are you sure to force flashing?(y/n) ");
  std::fflush(stdout);
  ch = static_cast<char>(kb_getch());
  std::printf("%c\n", ch);
  // Any key but y or Y ends the run with status 0 before anything is programmed.
  if (std::tolower(static_cast<unsigned char>(ch)) != 'y') finish(0);
  std::printf("\n");
  uncheck = 1;
}

}  // namespace

// Puts the globals back to their starting values, so main can run again in one process. It has to
// come before the command line is read, since it clears backup_file and the switches.
void reset_run_state() {
  error_file = false;
  no_wait = false;
  force = 0;
  uncheck = 0;
  debugMode = 0;
  rFlag = 0;
  ch = 0;
  DualVGA = 0;
  host_clk_override_flag = 0;
  ID = 0;
  backup_file.clear();
  // Both tables come from calloc in main. They are null on a first run, which free accepts, and
  // are nulled again below so that a later reset does not free them twice.
  std::free(asicinfo);
  std::free(rominfo);
  asicinfo = nullptr;
  rominfo = nullptr;
  nasic = 0;
  nrom = 0;
  delaycount = 1;
  errorcount = 1;
  aticmd_reset();
  image_reset();
  qorlin_reset();
}

void printhelp() {
  std::printf("\nExample of use: TARNEX -p BIOS.ROM\n");
  std::printf(" -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n");
  std::printf(" -s <filename>  Read ROM and save to <filename>.\n");
  std::printf(" -v            Display VGA card model name and BIOS version.\n");
  std::printf(" -c            Display ROM check sum.\n");
}

// Ends a command: returns the status to exit with, which is the one given, or 1 when a PASS could
// not be recorded because of a refused link. error_id may be null for status 0; otherwise five
// characters are read from it.
int error_id_screen(int status, const char* error_id, bool error_file, bool no_wait) {
  if (status == 0) {
    if (error_file && !write_error_id_file("PASS\n")) return 1;
    return 0;
  }
  // Eleven characters and the terminator: the ID goes to positions 6 to 10, giving "ERROR 0FL01".
  char text[12] = "ERROR      ";
  for (int i = 0; i < 5; ++i) text[6 + i] = error_id[i];
  if (error_file) {
    char line[8];
    std::snprintf(line, sizeof line, "%.5s\n", error_id);
    // The result can be ignored, as the run already ends with a nonzero status.
    write_error_id_file(line);
  }
  std::printf("\n   ");
  // The line break and indent must leave stdout's buffer before the characters below are written
  // directly to the screen.
  std::fflush(stdout);
  for (int i = 0; i < 11; ++i) {
    // Positions 0 to 4, the word ERROR, blink; the ID after it is steady.
    video_write_char(text[i], i < 5 ? kAttrBlinkLightRed : kAttrLightRed);
    BYTE row = 0;
    BYTE column = 0;
    video_get_cursor(&row, &column);
    // The loop moves the cursor on by itself, one column per character in the same row.
    video_set_cursor(row, static_cast<BYTE>(column + 1));
  }
  if (!no_wait) {
    std::printf(" : press '1' to continue\n");
    std::fflush(stdout);
    for (;;) {
      // Polls until a key is there; keys other than '1' are read and dropped, so an unattended run
      // needs -nw to get past this.
      while (kb_hit() == 0) {
      }
      if (kb_getch() == '1') break;
    }
  }
  return status;
}

// Finds the card's family, then hands over to the NVIDIA code or carries on with the ATI commands.
// Every path ends in finish, so its status is the program's exit status.
int main(int argc, char** argv) {
  reset_run_state();

  std::printf("\nKorvalen Flash Utility %s\n", kRevision);
  if (!take_backup_option(argc, argv)) finish(1);
  nearptr_enable();

  const int family = CheckVGABIOS();
  switch (family) {
    case kFamilyATI: std::printf("\nThis is ATi VGA card\n"); break;
    case kFamilyNVIDIA: std::printf("\nThis is NVIDIA VGA card\n"); break;
    case kFamilyST: std::printf("\nThis is ST VGA card\n\n"); break;
    case kFamilySiS: std::printf("\nThis is SiS VGA card\n\n"); break;
    default: std::printf("\nThis VGA card is UNKNOWN\n\n"); break;
  }
  if (family == kFamilyNVIDIA) {
    // NVIDIA gets the line with only --backup taken off; the switches, definition file and tables
    // below serve the ATI path alone.
    const int status = qorlin(argc, argv);
    nearptr_disable();
    finish(status);
  }
  // no card of a family served here: nothing was done, which is no success
  if (family != kFamilyATI) finish(1);

  DefinitionOpen opened = DefinitionOpen::kOpened;
  std::string why;
  std::FILE* fp = open_definition_file(&opened, &why);
  if (fp == nullptr) {
    std::printf("%s\n", why.c_str());
    finish(1);
  }
  asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
  rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
  if (asicinfo == nullptr || rominfo == nullptr) {
    std::printf("%s", kMsgMemoryAllocation);
    std::fclose(fp);
    // One of the two may have been allocated, so both are freed and nulled.
    std::free(asicinfo);
    std::free(rominfo);
    asicinfo = nullptr;
    rominfo = nullptr;
    finish(1);
  }
  if (argc <= 1) {
    std::fclose(fp);
    printhelp();
    finish(0);
  }

  // Takes the global switches off wherever they stand, so "-ps -p bios.rom" leaves -p as argv[1].
  // i moves on only past arguments that stay.
  for (int i = 1; i < argc;) {
    const char* a = argv[i];
    if (std::strcmp(a, "-ps") == 0) {
      error_file = true;
    } else if (std::strcmp(a, "-nw") == 0) {
      no_wait = true;
    } else if (std::strcmp(a, "-d") == 0) {
      debugMode = 1;
    } else if (std::strcmp(a, "-f") == 0) {
      force = 1;
    } else if (std::strcmp(a, "-nl") == 0) {
      std::fclose(fp);
      print_error_id_list();
      finish(1);
    } else {
      ++i;
      continue;
    }
    remove_argument(argc, argv, i);
  }

  // Runs after the switches are taken, so debugMode and force are already set. The counts start at
  // zero from reset_run_state, and one still zero afterwards stops the run.
  readconfig(fp);
  std::fclose(fp);
  if (nasic == 0) {
    std::printf("No ASIC is defined in tarnex.cfg\n");
    finish(1);
  }
  if (nrom == 0) {
    std::printf("No ROM is defined in tarnex.cfg\n");
    finish(1);
  }

  // Only global options on the line: nothing to do, say how to use it.
  if (argc < 2) {
    printhelp();
    finish(1);
  }
  const char* command = argv[1];
  // Operands not given are passed on as null pointers.
  const char* operand1 = argc > 2 ? argv[2] : nullptr;
  const char* operand2 = argc > 3 ? argv[3] : nullptr;
  const char* operand3 = argc > 4 ? argv[4] : nullptr;
  if (command[0] != '-' && command[0] != '/') {
    printhelp();
    finish(1);
  }
  const std::size_t length = std::strlen(command);
  if (length <= 2) {
    // A lone "-" or "/" gives 0, which falls to the default case; letters match in either case, so
    // "/P" is "-p".
    const int letter = length == 2 ? std::tolower(static_cast<unsigned char>(command[1])) : 0;
    switch (letter) {
      case 'c':
        // The commands that only read set rFlag; the programming ones leave it 0.
        rFlag = 1;
        ComKVChecksum();
        finish(error_id_screen(0, nullptr, error_file, no_wait));
      case 'i':
        rFlag = 1;
        finish(ComLnInfo());
      case 's':
        rFlag = 1;
        finish(ComLnSave("0", operand1, operand2));
      case 'u':
        force_prompt();
        [[fallthrough]];
      case 'p': {
        // status 3: the adapter could not be opened; try again a few times
        for (int tries = 0; tries < kProgramTries; ++tries) {
          const int status = ComLnProgram("0", operand1, operand2, 0);
          // Any status but 3, success included, ends the run here, so the error screen below comes
          // only after five 3s in a row.
          if (status != 3) finish(status);
        }
        finish(error_id_screen(3, kErrorFlashProgramming, error_file, no_wait));
      }
      case 'v':
        rFlag = 1;
        ComKVInfo();
        finish(error_id_screen(0, nullptr, error_file, no_wait));
      default:
        printhelp();
        finish(1);
    }
  }
  if (length == 3 && command[1] == 'p' && command[2] == 'm') {
    // Here operand1 takes the place of the "0" that -p passes, and the others shift by one: "-pm 1
    // bios.rom" passes "1", then the file name. The last argument is 1 instead of 0.
    const int status = ComLnProgram(operand1, operand2, operand3, 1);
    // Status 2 leaves without the error screen and without touching errorid.tmp here.
    if (status == 2) finish(status);
    finish(error_id_screen(status, kErrorFlashProgramming, error_file, no_wait));
  }
  printhelp();
  finish(0);
}

}  // namespace tarnex
