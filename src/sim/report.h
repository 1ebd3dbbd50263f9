#pragma once
#include <string>

#include "sim/machine.h"

namespace tarnex::sim {

// The run report (JSON text).
std::string report_json(Machine& machine, int exit_status);
// What a flash is called in the dumps, the state directory, the trace and
// the summary: b<bus>d<device>, and f<function> after it for a function other
// than 0 (decimal numbers).
std::string flash_name(unsigned bus, unsigned device, unsigned function);
std::string flash_name(const Machine::FlashEntry& flash);
// Its file in a dump or state directory: dir/<name>.bin.
std::string flash_file(const std::string& dir, const Machine::FlashEntry& flash);
// Writes each adapter's flash, as the host sees it, to its flash_file.
// Returns false and sets *error when a file cannot be written.
bool dump_flash(Machine& machine, const std::string& dir, std::string* error);
// The line that ends every run: the virtual time in seconds (one decimal) and,
// per flash, its erases, bytes written and bytes changed. No newline.
std::string summary_line(Machine& machine);

}  // namespace tarnex::sim
