#pragma once
#include <string>

#include "sim/machine.h"

namespace tarnex::sim {

// The run report (JSON text).
std::string report_json(Machine& machine, int exit_status);
// Writes each adapter's flash, as the host sees it, to dir/b<bus>d<device>.bin.
// Returns false and sets *error when a file cannot be written.
bool dump_flash(Machine& machine, const std::string& dir, std::string* error);

}  // namespace tarnex::sim
