/*
 * Turns the machine's state into a JSON report, a one-line summary and flash dump files. They take
 * the state as it stands at the call, so they belong after the run. The summary and the JSON share
 * one count of changed bytes, which compares a part's present host view with the snapshot kept in
 * the view. The summary and the dumps share the b<bus>d<device> naming, so a summary entry can be
 * matched to its file.
 */
#include "sim/report.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/register_file.h"

namespace tarnex::sim {

namespace {

// Counts positions that differ now, not writes: a byte rewritten with its old value, or changed
// and restored, adds nothing. The comparison stops at the shorter of the two images, so an empty
// snapshot gives 0.
std::uint64_t bytes_changed(FlashView& view) {
  const std::vector<std::uint8_t> now = view.host_view();
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < now.size() && i < view.initial_host_view.size(); ++i)
    changed += now[i] != view.initial_host_view[i];
  return changed;
}

}  // namespace

std::string flash_name(unsigned bus, unsigned device, unsigned function) {
  // Appended piece by piece: GCC 12 at -O3 takes "b" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string name = "b";
  name += std::to_string(bus);
  name += 'd';
  name += std::to_string(device);
  // Function 0 stays unnamed: 1, 0, 0 gives b1d0, while 1, 0, 2 gives b1d0f2.
  if (function != 0) {
    name += 'f';
    name += std::to_string(function);
  }
  return name;
}

std::string flash_name(const Machine::FlashEntry& f) {
  return flash_name(f.owner->bus(), f.owner->device(), f.owner->function());
}

std::string flash_file(const std::string& dir, const Machine::FlashEntry& f) {
  return dir + "/" + flash_name(f) + ".bin";
}

std::string summary_line(Machine& m) {
  // Adding half a tenth before the integer division rounds to the nearest tenth: 1.25 s becomes 13
  // tenths and prints as 1.3.
  const std::uint64_t tenths = (m.clock.now_ns + kNsPerS / 20) / (kNsPerS / 10);
  std::string line = "tarnex-sim: virtual time " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
                     " s (about as long as the real card takes)";
  const auto flashes = m.flashes();
  if (flashes.empty()) line += "; no flash";
  for (const auto& f : flashes) {
    const FlashLog& log = f.view->flash_log();
    line += "; " + flash_name(f) + " " + f.view->part_name() + ": erases " + std::to_string(log.erases) +
            ", bytes written " + std::to_string(log.bytes_written) + ", bytes changed " +
            std::to_string(bytes_changed(*f.view));
  }
  return line;
}

std::string report_json(Machine& m, int exit_status) {
  using nlohmann::json;
  json r;
  r["exit_status"] = exit_status;
  r["virtual_ns"] = m.clock.now_ns;
  r["mmio"] = m.counters.mmio;
  r["port"] = m.counters.port;
  r["config"] = m.counters.config;
  // Made an array explicitly, so that a run without tones reports [] and not null.
  json tones = json::array();
  for (const Tone& t : m.tones()) tones.push_back({{"start_ns", t.start_ns}, {"length_ns", t.length_ns}, {"pitch", t.pitch_hz}});
  r["tones"] = tones;
  r["key_waits"] = m.key_waits;
  r["keys_left"] = m.keys_left();
  json screen = json::array();
  for (const ScreenCell& c : m.screen())
    screen.push_back({{"row", c.row}, {"column", c.column}, {"char", std::string(1, c.character)}, {"attribute", c.attribute}});
  r["screen"] = screen;
  json flash = json::array();
  for (const auto& f : m.flashes()) {
    const std::uint64_t changed = bytes_changed(*f.view);
    const FlashLog& log = f.view->flash_log();
    // The events are copied, so the marker for dropped ones goes into the report and leaves the
    // log as it was.
    json events = log.events;
    if (log.events_dropped) {
      std::string more = "(";
      more += std::to_string(log.events_dropped);
      more += " more events)";
      events.push_back(std::move(more));
    }
    flash.push_back({{"bus", f.owner->bus()}, {"device", f.owner->device()}, {"function", f.owner->function()},
                     {"part", f.view->part_name()},
                     {"erases", log.erases}, {"program_operations", log.program_operations},
                     {"bytes_written", log.bytes_written}, {"bytes_changed", changed}, {"events", events}});
  }
  r["flash"] = flash;
  // per adapter, every register the run reached; for the written ones the
  // first and last values written and the value at the end
  json adapters = json::array();
  for (const auto& d : m.devices()) {
    const RegisterFile* file = d->register_file();
    // Devices without a register window get no adapter entry.
    if (file == nullptr) continue;
    json registers = json::object();
    for (const RegisterFile::Accessed& a : file->accessed()) {
      json e = {{"reads", a.stats.reads}, {"writes", a.stats.writes}};
      // A register that was only read omits these keys, so the zero defaults cannot pass for
      // written values.
      if (a.stats.writes) {
        e["first_written"] = a.stats.first_written;
        e["last_written"] = a.stats.last_written;
        // This comes from storage and can differ from last_written, because the device decides
        // what a write does to the register.
        e["final"] = file->value(a.offset);
      }
      char name[16];
      std::snprintf(name, sizeof name, "0x%X", static_cast<unsigned>(a.offset));
      // The JSON object sorts its keys as text, so 0x10 stands before 0x4 although accessed()
      // delivers offset order.
      registers[name] = e;
    }
    adapters.push_back({{"bus", d->bus()}, {"device", d->device()}, {"kind", d->kind_name()}, {"registers", registers}});
  }
  r["adapters"] = adapters;
  r["mmio_unclaimed"] = m.counters.mmio_unclaimed;
  r["faults"] = m.faults();
  // screen cells hold code-page bytes, not UTF-8: replace rather than throw
  return r.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Stops at the first file that fails; dumps already written stay in place. The directory must
// exist, since opening a file does not create it.
bool dump_flash(Machine& m, const std::string& dir, std::string* error) {
  for (const auto& f : m.flashes()) {
    const std::string path = flash_file(dir, f);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::vector<std::uint8_t> data = f.view->host_view();
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in the failed state, so this check covers it too.
    if (!out) {
      *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace tarnex::sim
