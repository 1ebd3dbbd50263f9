#pragma once
// tarnex --rehearse on the Linux backend: the program's whole start.
#include <string>
#include <vector>

#include "capture/rehearse.h"

namespace tarnex::capture {

using Entry = int (*)(int, char**);
// Whether a command line may program a flash (the program's own rule; the
// default is tarnex's, may_program).
using Programs = bool (*)(const std::vector<std::string>& args, bool ati);

// Starts the backend and runs entry on the command line; with --rehearse
// (and its --part options, taken off the line) the line runs first on a
// simulated copy of the cards with the program `simulator` (found beside this
// program, else where it is installed), and the card is worked on only when
// the copy's run ended well. Never returns: the run ends through the platform.
[[noreturn]] void rehearse_main(const char* simulator, Entry entry, int argc, char** argv,
                                Programs programs = may_program);

}  // namespace tarnex::capture
