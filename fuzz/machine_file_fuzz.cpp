// The simulator's machine-file loader. What must hold: a file is either
// refused with a MachineError or yields a machine; every flash of that machine
// has the size of its part and holds its image; a listing (-i, read-only) on
// a machine without injected faults leaves every flash byte as it was.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common.h"
#include "front/tarnex.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"

namespace {

using nlohmann::json;

// Every value of a key anywhere in the document.
void values_of(const json& j, const char* key, std::vector<const json*>* out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == key) out->push_back(&it.value());
      values_of(it.value(), key, out);
    }
  } else if (j.is_array()) {
    for (const json& e : j) values_of(e, key, out);
  }
}

// Slow clocks, parts stuck busy or disobeying: the listing is not run there
// (a poll at 1 ns per access would take minutes; a fault may change a part).
bool listing_applies(const json& j) {
  std::vector<const json*> faults;
  values_of(j, "faults", &faults);
  return !j.contains("timing") && faults.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnex::fuzz::InScratch here;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json parsed = json::parse(text, nullptr, false);
  std::unique_ptr<tarnex::sim::Machine> machine;
  std::string keys;
  try {
    machine = tarnex::sim::load_machine(text, TARNEX_EXAMPLE_IMAGES, &keys);
  } catch (const tarnex::sim::MachineError& e) {
    if (std::string(e.what()).find(':') == std::string::npos)
      tarnex::fuzz::violated(std::string("refusal without a field: ") + e.what(), text);
    return 0;
  } catch (const std::exception& e) {
    tarnex::fuzz::violated(std::string("not a MachineError: ") + e.what(), text);
  }
  std::vector<tarnex::fuzz::Bytes> before;
  for (const auto& f : machine->flashes()) {
    const tarnex::fuzz::Bytes now = f.view->host_view();
    if (now != f.view->initial_host_view) tarnex::fuzz::violated("a new machine's flash is not its image", text);
    if (now.empty() || (now.size() & (now.size() - 1)) != 0)
      tarnex::fuzz::violated("flash of " + std::to_string(now.size()) + " bytes", text);
    before.push_back(now);
  }
  // a listing costs seconds per serial part: a few cards show what it does
  if (!listing_applies(parsed) || machine->flashes().size() > 2) return 0;

  machine->set_keys(keys);
  tarnex::fuzz::console_clear();
  tarnex::simhost::run_program(tarnex::main, *machine, {"-nw", "-i"});
  const std::string out = tarnex::fuzz::console_text();
  tarnex::fuzz::show_console(out);
  for (std::size_t i = 0; i < machine->flashes().size(); ++i) {
    const std::string diff = tarnex::fuzz::first_difference(machine->flashes()[i].view->host_view(), before[i]);
    if (!diff.empty())
      tarnex::fuzz::violated("the listing changed flash " + std::to_string(i) + ": " + diff, text + "\n" + out);
  }
  return 0;
}
