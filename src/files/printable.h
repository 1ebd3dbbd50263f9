#pragma once
// Text from outside (a file name, a machine file's field) as it may stand on a
// terminal or in a log: control bytes (NUL, ESC, newline) are shown as \xNN,
// never passed through, so a name cannot clear the screen or forge a line.
#include <string>

namespace tarnex {

std::string printable(const std::string& text);

}  // namespace tarnex
