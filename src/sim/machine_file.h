#pragma once
// Machine files (JSON) and the built-in default machine.
#include <memory>
#include <stdexcept>
#include <string>

#include "files/printable.h"
#include "sim/machine.h"

namespace tarnex::sim {

// A machine file that cannot be used; what() names the field.
struct MachineError : std::runtime_error {
  explicit MachineError(const std::string& what) : std::runtime_error(printable(what)) {}
};

// Builds a machine from JSON text; relative image paths are taken from base_dir.
std::unique_ptr<Machine> load_machine(const std::string& json_text, const std::string& base_dir,
                                      std::string* keys);
std::unique_ptr<Machine> load_machine_file(const std::string& path, std::string* keys);
std::unique_ptr<Machine> default_machine(std::string* keys);
const char* default_machine_json();

// Decodes the key-script escapes \\ \n \r \xNN.
std::string decode_keys(const std::string& text);

}  // namespace tarnex::sim
