/*
 * Turns the command line into a machine file and one ROM image per card. Bad options return to the
 * caller; from load_definitions on, a failure goes through fail and ends the run. The cards are
 * all read and put back before part names are applied and the first file is written, so an error
 * up to there leaves the output directory as it was.
 */
#include "capture/capture_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_revision.h"
#include "capture/capture.h"
#include "capture/capture_linux.h"
#include "files/output_file.h"
#include "files/printable.h"
#include "front/tarnex.h"
#include "platform/linux/linux_host.h"
#include "platform/platform.h"

namespace tarnex::capture {

namespace {

constexpr int kComplete = 0;
constexpr int kError = 1;
constexpr int kPartial = 2;

constexpr const char* kUsage =
    "usage: tarnex-capture [--out DIR] [--part NAME | --part BUS:DEV.FN=NAME ...] [BUS:DEV.FN ...]\n"
    "       tarnex-capture --help | -h | --version\n"
    "Writes DIR/machine.json (DIR: the current directory unless given) and one ROM image\n"
    "per card: a machine file for tarnex-sim. Without BUS:DEV.FN, every display adapter.\n"
    "Changes nothing on the cards. A part it cannot identify without a write cycle is\n"
    "recorded as unknown: name it with --part NAME (once per ATI or NVIDIA card, in\n"
    "capture order) or --part BUS:DEV.FN=NAME (one card); NAME rom is a mask ROM.\n"
    "With tarnex.cfg (the current directory's, else /etc/tarnex/tarnex.cfg), the registers\n"
    "its ASIC records read are captured too.\n"
    "Must run as root.\n"
    "Exit status: 0 complete, 2 written with fields marked NOT CAPTURED, 1 error.\n";

// Does not return, so callers need no return after it, and the cases of the switch on the write
// result cannot run into each other.
[[noreturn]] void fail(const std::string& line) {
  std::printf("tarnex-capture: %s\n", line.c_str());
  platform_exit(kError);
}

}  // namespace

int capture_main(int argc, char** argv) {
  std::string out_dir = ".";
  bool out_given = false;  // the current directory is the user's own choice
  std::vector<PartOption> parts;
  std::vector<std::string> named;
  // Arguments take effect from left to right: "--help" after an unknown argument is never reached,
  // and a second --out replaces the first.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kComplete;
    }
    if (a == "--version") {
      print_version("tarnex-capture", kRevision);
      return kComplete;
    }
    if (a == "--out" || a == "--part") {
      if (i + 1 == argc) {
        std::printf("tarnex-capture: %s needs a value\n%s", a.c_str(), kUsage);
        return kError;
      }
      // The next argument is taken as the value whatever it looks like: in "--out --help" the
      // directory is "--help".
      const std::string value = argv[++i];
      if (a == "--out") {
        // a directory someone else made or linked could lead the files anywhere
        const std::string refusal = output_dir_refusal(value);
        if (!refusal.empty()) {
          std::printf("tarnex-capture: %s\n", refusal.c_str());
          return kError;
        }
        out_dir = value;
        out_given = true;
        continue;
      }
      std::string error;
      const std::optional<PartOption> p = parse_part_option(value, &error);
      if (!p) {
        std::printf("tarnex-capture: %s\n", error.c_str());
        return kError;
      }
      parts.push_back(*p);
      continue;
    }
    // Kept in the form parse_card_name returns, because it is later compared as text with
    // card_address.
    if (const std::optional<std::string> card = parse_card_name(a)) {
      named.push_back(*card);
      continue;
    }
    std::printf("tarnex-capture: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
    return kError;
  }
  std::string why;
  if (!load_definitions(&why)) fail(why);
  linuxhost::startup();

  std::vector<std::pair<BYTE, BYTE>> targets;
  // Targets follow the order of display_adapters, not of the command line: "02:00.0 01:00.0" still
  // captures bus 1 first, which decides the card a --part NAME without an address goes to. A card
  // named twice is captured once.
  for (const auto& [bus, devfn] : display_adapters()) {
    bool wanted = named.empty();
    for (const std::string& n : named) wanted |= n == card_address(bus, devfn);
    if (wanted) targets.emplace_back(bus, devfn);
  }
  // All names are checked before the first card is read, so a mistyped second name does not cost a
  // capture of the first.
  for (const std::string& n : named) {
    bool found = false;
    for (const auto& [bus, devfn] : targets) found |= n == card_address(bus, devfn);
    if (!found) fail(n + " is no display adapter of this machine");
  }
  // Reached with no targets only when no card was named, since an unmatched name has already ended
  // the run.
  if (targets.empty()) fail("no display adapter found");

  std::vector<Card> cards;
  for (const auto& [bus, devfn] : targets) {
    Card card;
    // One card that fails ends the whole run, and nothing is written for those read before it.
    if (const std::string failed = capture_and_put_back(bus, devfn, true, &card); !failed.empty()) fail(failed);
    cards.push_back(std::move(card));
  }
  std::string error;
  if (!apply_part_options(parts, cards, &error)) fail(error);

  bool partial = false;
  // Notes are asked for only after finish_card; a single note on one card makes the whole run
  // partial.
  for (Card& c : cards) {
    finish_card(c);
    partial |= !notes_of(c).empty();
  }
  // Only the last component is created, so a missing parent is an error. An existing path, "."
  // included, passes here.
  if (mkdir(out_dir.c_str(), 0755) != 0 && errno != EEXIST)
    fail("cannot create " + printable(out_dir) + ": " + std::strerror(errno));
  // a --out checked again now it exists: it may have been put there while the cards were read
  if (const std::string refusal = out_given ? output_dir_refusal(out_dir) : ""; !refusal.empty()) fail(refusal);
  // an old capture there stays whole until the new one is written completely
  std::vector<OutputContent> files;
  // Each entry gets a pointer into the card's own bytes, so cards must not change between here and
  // the write. A card without ROM bytes gets no image file.
  for (const Card& c : cards)
    if (!c.rom.empty()) files.push_back({out_dir + "/" + image_name(c), c.rom.data(), c.rom.size()});
  // A named string, since its bytes too are handed over by pointer and must live until the write
  // is done.
  const std::string text = machine_json(cards).dump(2) + "\n";
  const std::string machine = out_dir + "/machine.json";
  files.push_back({machine, text.data(), text.size()});
  std::string failed;
  switch (write_files_together(files, &why, &failed)) {
    case OutputOpen::kOpened: break;
    case OutputOpen::kRefused: fail(why);
    case OutputOpen::kFailed: fail("cannot write " + printable(failed) + ": " + std::strerror(errno));
  }
  // Printed only once the files are in place, so a summary on the screen means a written capture.
  for (const Card& c : cards) {
    std::printf("%s: %04X:%04X, ROM %zu bytes, part %s\n", c.name.c_str(), c.vendor, c.device_id, c.rom.size(),
                c.part.empty() ? "unknown" : c.part.c_str());
    for (const Note& note : notes_of(c))
      std::printf("%s: NOT CAPTURED: %s\n", c.name.c_str(), note_text(note).c_str());
  }
  std::printf("wrote %s\n", printable(machine).c_str());
  platform_exit(partial ? kPartial : kComplete);
}

}  // namespace tarnex::capture
