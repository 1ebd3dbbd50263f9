#include "capture/capture.h"

#include <cstdio>

#include "sim/ati_adapter.h"
#include "sim/mask_rom.h"
#include "sim/nv_gpu.h"
#include "sim/parallel_flash.h"
#include "sim/serial_flash.h"

namespace tarnex::capture {

namespace {

using nlohmann::json;

std::string hex(unsigned digits, std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(value));
  return text;
}

// The BARs the simulated adapter of each kind has, with the most each
// decodes (0: no such BAR; a plain device takes any BAR).
std::uint64_t modelled_bar_size(Kind kind, unsigned offset) {
  switch (kind) {
    case Kind::kAti:
      if (offset == 0x10) return sim::kAtiFrameBufferSize;
      if (offset == 0x14) return sim::kAtiIoSize;
      if (offset == 0x18) return sim::kAtiRegisterSize;
      if (offset == 0x30) return sim::kAtiRomSize;
      return 0;
    case Kind::kNvidia: return offset == 0x10 ? sim::kNvBar0Size : 0;
    case Kind::kOther: return offset == 0x30 ? 64u << 10 : 0x80000000u;
  }
  return 0;
}

json flash_section(const Card& card) {
  json f;
  if (card.part.empty() || card.rom.empty()) {
    f["part"] = "none";  // the notes say why
    return f;
  }
  f["part"] = card.part;
  f["image"] = image_name(card);
  return f;
}

std::string bar_line(const Bar& b, const char* what) {
  char text[64];
  std::snprintf(text, sizeof text, "BAR %02Xh (%08Xh, %llu bytes) ", b.offset, static_cast<unsigned>(b.value),
                static_cast<unsigned long long>(b.size));
  return text + std::string(what);
}

}  // namespace

std::string image_name(const Card& card) {
  char name[32];
  std::snprintf(name, sizeof name, "b%ud%uf%u.rom", card.bus, card.device, card.function);
  return name;
}

std::optional<std::string> capability_name(std::uint8_t id) {
  switch (id) {
    case 0x01: return "pm";
    case 0x02: return "agp";
    case 0x05: return "msi";
    case 0x10: return "pcie";
    default: return std::nullopt;
  }
}

std::vector<std::string> notes_of(const Card& c) {
  std::vector<std::string> notes = c.notes;
  for (const Bar& b : c.bars) {
    const std::uint64_t most = modelled_bar_size(c.kind, b.offset);
    if (b.upper_half) continue;
    if (most == 0 && b.value != 0) notes.push_back(bar_line(b, "is a BAR the simulated adapter has not: left out"));
    else if (most != 0 && b.size > most)
      notes.push_back(bar_line(b, "decodes more than the simulated adapter's BAR: the copy's is smaller"));
  }
  return notes;
}

json machine_json(const std::vector<Card>& cards) {
  std::string description = "captured by tarnex-capture";
  json devices = json::array();
  for (const Card& c : cards) {
    json d;
    d["bus"] = c.bus;
    d["device"] = c.device;
    d["function"] = c.function;
    d["kind"] = c.kind == Kind::kAti ? "ati" : c.kind == Kind::kNvidia ? "nvidia" : "other";
    d["vendor"] = hex(4, c.vendor);
    d["device_id"] = hex(4, c.device_id);
    d["revision"] = hex(2, c.revision);
    d["class"] = hex(6, c.class_code);
    d["subsystem_vendor"] = hex(4, c.subsystem_vendor);
    d["subsystem_id"] = hex(4, c.subsystem_id);
    d["command"] = hex(4, c.command);
    json caps = json::array();
    for (std::uint8_t id : c.capabilities)
      if (const std::optional<std::string> name = capability_name(id)) caps.push_back(*name);
    d["capabilities"] = caps;
    json bars = json::object(), sizes = json::object();
    for (const Bar& b : c.bars) {
      const std::uint64_t most = modelled_bar_size(c.kind, b.offset);
      if (most == 0 || b.upper_half) continue;
      if (c.kind == Kind::kOther && b.value == 0) continue;  // a plain device gets only the BARs it has
      bars[hex(2, b.offset)] = hex(8, b.value);
      if (b.size != 0 && b.size <= most && c.kind != Kind::kOther) sizes[hex(2, b.offset)] = b.size;
    }
    d["bars"] = bars;
    if (!sizes.empty()) d["bar_sizes"] = sizes;
    if (c.kind == Kind::kAti) {
      json a;
      a["rom_type"] = c.rom_type;
      a["rom_type_secondary"] = c.rom_type_secondary;
      a["private_id"] = c.private_id;
      json regs = json::object();
      for (const auto& [offset, value] : c.registers) regs[hex(4, offset)] = hex(8, value);
      a["registers"] = regs;
      a["flash"] = flash_section(c);
      d["ati"] = a;
    } else if (c.kind == Kind::kNvidia) {
      json n;
      n["strap"] = hex(8, c.strap);
      n["flash"] = flash_section(c);
      d["nvidia"] = n;
    }
    devices.push_back(d);
    for (const std::string& note : notes_of(c)) description += "; " + c.name + ": " + note;
  }
  json m;
  m["description"] = description;
  m["devices"] = devices;
  return m;
}

std::optional<std::string> parse_card_name(const std::string& text) {
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &tail) != 4) {
    domain = 0;
    if (std::sscanf(text.c_str(), "%x:%x.%x%c", &bus, &slot, &function, &tail) != 3) return std::nullopt;
  }
  if (domain > 0xFFFF || bus > 0xFF || slot > 0x1F || function > 7) return std::nullopt;
  char name[16];
  std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", domain, bus, slot, function);
  return std::string(name);
}

bool known_part(const std::string& name) {
  return name == sim::kMaskRomName || sim::find_parallel_part(name) != nullptr ||
         sim::find_serial_part(name) != nullptr;
}

std::optional<PartOption> parse_part_option(const std::string& text, std::string* error) {
  PartOption option;
  const std::size_t eq = text.find('=');
  option.name = eq == std::string::npos ? text : text.substr(eq + 1);
  if (eq != std::string::npos) {
    option.card = parse_card_name(text.substr(0, eq));
    if (!option.card) {
      *error = "--part " + text + ": \"" + text.substr(0, eq) + "\" is not a PCI address (BUS:DEV.FN)";
      return std::nullopt;
    }
  }
  if (!known_part(option.name)) {
    *error = "--part " + text + ": \"" + option.name +
             "\" is no part the simulated PC knows (a catalogue name, or rom for a mask ROM)";
    return std::nullopt;
  }
  return option;
}

bool apply_part_options(const std::vector<PartOption>& options, std::vector<Card>& cards, std::string* error) {
  std::vector<bool> named(cards.size(), false);
  for (const PartOption& o : options) {
    if (!o.card) continue;
    bool found = false;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      if (cards[i].name != *o.card) continue;
      if (named[i]) {
        *error = "--part names " + *o.card + " twice";
        return false;
      }
      named[i] = found = true;
      cards[i].part = o.name;
    }
    if (!found) {
      *error = "--part " + *o.card + "=" + o.name + ": no captured card is " + *o.card;
      return false;
    }
  }
  // plain names: the cards no address named, in capture order
  std::size_t next = 0;
  for (const PartOption& o : options) {
    if (o.card) continue;
    while (next < cards.size() && named[next]) ++next;
    if (next == cards.size()) {
      *error = "--part " + o.name + ": more part names than captured cards";
      return false;
    }
    named[next] = true;
    cards[next++].part = o.name;
  }
  return true;
}

}  // namespace tarnex::capture
