// The simulator's machine-file loader. What must hold: a file is either
// refused with a MachineError or yields a machine; every flash of that machine
// has the size of its part and holds its image; a listing (-i, read-only) on
// a machine without injected faults leaves every flash byte as it was.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"

namespace {

// Slow clocks, parts stuck busy or disobeying: the listing is not run there
// (a poll at 1 ns per access would take minutes; a fault may change a part).
bool listing_applies(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  if (j.contains("timing")) return false;
  if (text.find("\"faults\"") != std::string::npos) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir();
  const tarnex::fuzz::InScratch here;
  tarnex::fuzz::write_file("tarnex.cfg", tarnex::fuzz::source_file("examples/tarnex.cfg"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnex::fuzz::InScratch here;
  const std::string text(reinterpret_cast<const char*>(data), size);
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
  if (!listing_applies(text)) return 0;

  machine->set_keys(keys);
  tarnex::fuzz::console_clear();
  tarnex::simhost::run_program(*machine, {"-nw", "-i"});
  const std::string out = tarnex::fuzz::console_text();
  for (std::size_t i = 0; i < machine->flashes().size(); ++i) {
    const std::string diff = tarnex::fuzz::first_difference(machine->flashes()[i].view->host_view(), before[i]);
    if (!diff.empty())
      tarnex::fuzz::violated("the listing changed flash " + std::to_string(i) + ": " + diff, text + "\n" + out);
  }
  return 0;
}
