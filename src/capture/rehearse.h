#pragma once
// tarnex --rehearse: the command line runs first on a simulated copy of the
// cards, captured a moment before; the card is worked on only when the copy's
// run ended well. This half holds the rules that need no card (the options,
// the copy's command line and files, the verdict); rehearse_linux.cpp runs
// them on the Linux backend.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.h"

namespace tarnex::capture {

// --rehearse (anywhere on the line) and, only with it, --part NAME or
// --part BUS:DEV.FN=NAME, taken off the command line; args[0] stays.
struct RehearsalOptions {
  bool asked = false;
  std::vector<PartOption> parts;
};
// False with an error line for a --part without a value or with a bad one.
bool take_rehearsal_options(std::vector<std::string>& args, RehearsalOptions* options, std::string* error);

// True when the line may program a flash: an option whose letter is p or u,
// after - or / in either case (on an ATI card not the global -ps). It errs
// towards yes: the cost of a wrong yes is a part identified by its ID cycles.
bool may_program(const std::vector<std::string>& args, bool ati);

// The copy runs in a private directory: `work` is its current directory,
// `root` stands for "/". Every path on the line is taken there, so that what
// the copy writes (a save, errorid.tmp, error.log, a backup) lands in the
// private directory, and what it reads is a copy of the file it names.
struct CopyLine {
  std::vector<std::string> args;                              // the line as the copy gets it
  std::vector<std::pair<std::string, std::string>> files;     // (file of the user, its copy)
  std::vector<std::string> directories;                       // made before the copy runs
  std::vector<std::string> too_large;                         // files not copied (over kMaxCopiedFile)
};
constexpr std::uintmax_t kMaxCopiedFile = 16u << 20;  // more is no BIOS file
// args without args[0]. A plain argument is a path; so is what follows
// "-X" or "/X" (a letter attached to its file) and "--NAME=". A relative path
// inside cwd keeps its text (work/PATH); one that leaves cwd and an absolute
// one (a / and another /) become root + the absolute path. Nothing is read
// here but whether a path is a regular file or a directory.
CopyLine copy_command_line(const std::vector<std::string>& args, const std::string& cwd, const std::string& work,
                           const std::string& root);

// The images a BIOS file holds: a plain image (55h AAh) its length as byte 2
// gives it, each image of a vendor file, cut at the next one or the end, or
// any other file whole.
std::vector<std::vector<std::uint8_t>> images_in_file(const std::vector<std::uint8_t>& file);
// True when the flash begins with one of the images.
bool holds_one_of(const std::vector<std::uint8_t>& flash, const std::vector<std::vector<std::uint8_t>>& images);

// The catalogue part with the ID a parallel part gave to the ID cycles
// (manufacturer code in the low byte, device code in the high), the
// definitions' name first among parts that share it; "" when none has it.
std::string catalogue_part(std::uint16_t id);

// The one line of the rehearsal's result, on standard output: the copy's
// status, the simulator's summary line as it wrote it, the verdict.
std::string rehearsal_line(int status, const std::string& summary, const std::string& verdict);

}  // namespace tarnex::capture
