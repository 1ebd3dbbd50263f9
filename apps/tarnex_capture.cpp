// tarnex-capture: writes a machine file for the simulated PC that describes
// this machine's display adapters, so a flash can be rehearsed on a copy.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "build_revision.h"
#include "capture/capture.h"
#include "capture/capture_linux.h"
#include "front/tarnex.h"
#include "platform/linux/linux_host.h"
#include "platform/platform.h"

namespace {

using namespace tarnex;

constexpr const char* kUsage =
    "usage: tarnex-capture [--out DIR] [--part NAME | --part BUS:DEV.FN=NAME ...] [BUS:DEV.FN ...]\n"
    "Writes DIR/machine.json (default: the current directory) and one ROM image per card,\n"
    "for tarnex-sim --machine DIR/machine.json. Without BUS:DEV.FN every display adapter.\n"
    "Changes nothing on the cards; a part that cannot be identified without a write cycle\n"
    "is recorded as unknown: name it with --part (once per card in capture order, or for\n"
    "one card as BUS:DEV.FN=NAME; rom names a mask ROM). Must run as root.\n"
    "Exit status: 0 complete, 2 written with fields marked as not captured, 1 error.\n";

[[noreturn]] void fail(const std::string& line) {
  std::printf("tarnex-capture: %s\n", line.c_str());
  platform_exit(1);
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    print_version("tarnex-capture", kRevision);
    return 0;
  }
  std::string out_dir = ".";
  std::vector<capture::PartOption> parts;
  std::vector<std::string> named;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--out" || a == "--part") {
      if (i + 1 == argc) {
        std::printf("tarnex-capture: %s needs a value\n%s", a.c_str(), kUsage);
        return 1;
      }
      const std::string value = argv[++i];
      if (a == "--out") {
        out_dir = value;
        continue;
      }
      std::string error;
      const std::optional<capture::PartOption> p = capture::parse_part_option(value, &error);
      if (!p) {
        std::printf("tarnex-capture: %s\n", error.c_str());
        return 1;
      }
      parts.push_back(*p);
      continue;
    }
    if (const std::optional<std::string> card = capture::parse_card_name(a)) {
      named.push_back(*card);
      continue;
    }
    std::printf("tarnex-capture: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
    return 1;
  }
  linuxhost::startup();

  std::vector<std::pair<BYTE, BYTE>> targets;
  for (const auto& [bus, devfn] : capture::display_adapters()) {
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bus, devfn >> 3, devfn & 7);
    bool wanted = named.empty();
    for (const std::string& n : named) wanted |= n == name;
    if (wanted) targets.emplace_back(bus, devfn);
  }
  for (const std::string& n : named) {
    bool found = false;
    for (const auto& [bus, devfn] : targets) {
      char name[16];
      std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bus, devfn >> 3, devfn & 7);
      found |= n == name;
    }
    if (!found) fail(n + " is no display adapter of this machine");
  }
  if (targets.empty()) fail("no display adapter found");

  std::vector<capture::Card> cards;
  for (const auto& [bus, devfn] : targets) {
    const std::vector<BYTE> before = capture::config_space(bus, devfn);
    capture::Card card;
    if (!capture::capture_card(bus, devfn, &card)) fail("cannot read the configuration space of a card");
    linuxhost::restore_machine();
    if (capture::config_space(bus, devfn) != before)
      fail(card.name + ": configuration space differs from before the capture");
    cards.push_back(std::move(card));
  }
  std::string error;
  if (!capture::apply_part_options(parts, cards, &error)) fail(error);

  bool partial = false;
  for (capture::Card& c : cards) {
    if (!c.rom.empty() && c.part.empty())
      c.notes.push_back("flash part unknown: a parallel part is identified only with write cycles and a serial "
                        "one is not identified by this capture; the copy has no flash until --part names it");
    partial |= !capture::notes_of(c).empty();
  }
  if (mkdir(out_dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + out_dir + ": " + std::strerror(errno));
  for (const capture::Card& c : cards) {
    const std::string path = out_dir + "/" + capture::image_name(c);
    if (!c.rom.empty() && !write_file(path, c.rom.data(), c.rom.size())) fail("cannot write " + path);
  }
  const std::string text = capture::machine_json(cards).dump(2) + "\n";
  const std::string machine = out_dir + "/machine.json";
  if (!write_file(machine, text.data(), text.size())) fail("cannot write " + machine);
  for (const capture::Card& c : cards) {
    std::printf("%s: %04X:%04X, ROM %zu bytes, part %s\n", c.name.c_str(), c.vendor, c.device_id, c.rom.size(),
                c.part.empty() ? "unknown" : c.part.c_str());
    for (const std::string& note : capture::notes_of(c)) std::printf("%s: NOT CAPTURED: %s\n", c.name.c_str(), note.c_str());
  }
  std::printf("wrote %s\n", machine.c_str());
  platform_exit(partial ? 2 : 0);
}
