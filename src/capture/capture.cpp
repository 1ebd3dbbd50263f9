#include "capture/capture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "ati/aticmd.h"
#include "sim/ati_adapter.h"
#include "sim/mask_rom.h"
#include "sim/nv_gpu.h"
#include "sim/parallel_flash.h"
#include "sim/serial_flash.h"

namespace tarnex::capture {

namespace {

using json = nlohmann::ordered_json;  // fields in the order the format documents them

std::string hex(unsigned digits, std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(value));
  return text;
}

// The simulated adapter's BAR at a card's BAR: the most it decodes (0: the
// adapter has none there) and whether it is an I/O BAR. A plain device gets
// a BAR of the card's type wherever the card has one.
struct ModelBar {
  std::uint64_t size = 0;
  bool io = false;
};

// What the simulated PC gives a plain device's BARs (the machine file's
// loader): memory 1 MB, I/O 256 bytes, ROM 64 KB.
constexpr std::uint64_t kPlainMemorySize = 1u << 20;
constexpr std::uint64_t kPlainIoSize = 256;
constexpr std::uint64_t kPlainRomSize = 64u << 10;
// The loader takes as many capabilities as the simulated device holds.
constexpr std::size_t kMaxCapabilities = sim::PciDevice::kMaxCapabilities;

constexpr unsigned kRomBar = 0x30;

bool is_io(const Bar& b) { return b.offset != kRomBar && (b.value & kBarIo) != 0; }
// The bits of a BAR's value that hold its address.
std::uint32_t address_bits(const Bar& b) { return b.offset == kRomBar ? ~0x7FFu : is_io(b) ? ~0x3u : ~0xFu; }

ModelBar modelled_bar(Kind kind, const Bar& b) {
  switch (kind) {
    case Kind::kAti:
      if (b.offset == 0x10) return {sim::kAtiFrameBufferSize, false};
      if (b.offset == 0x14) return {sim::kAtiIoSize, true};
      if (b.offset == 0x18) return {sim::kAtiRegisterSize, false};
      if (b.offset == kRomBar) return {sim::kAtiRomSize, false};
      return {};
    case Kind::kNvidia: return b.offset == 0x10 ? ModelBar{sim::kNvBar0Size, false} : ModelBar{};
    case Kind::kOther:
      if (b.value == 0) return {};  // it gets only the BARs it has
      if (b.offset == kRomBar) return {kPlainRomSize, false};
      return is_io(b) ? ModelBar{kPlainIoSize, true} : ModelBar{kPlainMemorySize, false};
  }
  return {};
}

// The capability names the copy is given, in list order: the modelled ones,
// as many as the loader takes.
std::vector<std::string> modelled_capabilities(const Card& c) {
  std::vector<std::string> names;
  for (std::uint8_t id : c.capabilities)
    if (const std::optional<std::string> name = capability_name(id)) names.push_back(*name);
  return names;
}

json flash_section(const Card& card) {
  json f;
  if (card.part.empty() || card.rom.empty()) {
    f["part"] = "none";  // the notes say why
    return f;
  }
  f["part"] = card.part;
  f["image"] = image_name(card);
  if (!card.wiring.empty()) f["wiring"] = card.wiring;
  return f;
}

Note bar_note(const char* field, const Bar& b, const char* what) {
  char text[64];
  if (b.size == 0)  // unsized (an I/O BAR, or one the kernel gave no resource)
    std::snprintf(text, sizeof text, "BAR %02Xh (%08Xh) ", b.offset, static_cast<unsigned>(b.value));
  else
    std::snprintf(text, sizeof text, "BAR %02Xh (%08Xh, %llu bytes) ", b.offset, static_cast<unsigned>(b.value),
                  static_cast<unsigned long long>(b.size));
  return {std::string(field) + "." + hex(2, b.offset), text + std::string(what)};
}

// A BAR of the other type than the simulated adapter's there; one reading 0
// is unassigned, of neither type.
bool other_type(const ModelBar& model, const Bar& b) { return model.size != 0 && b.value != 0 && model.io != is_io(b); }

// Whether the copy takes the card's BAR: the adapter has one there, of its type.
bool copied(Kind kind, const Bar& b) {
  const ModelBar model = modelled_bar(kind, b);
  return model.size != 0 && !b.upper_half && !other_type(model, b);
}

}  // namespace

std::vector<std::uint32_t> ati_registers(std::uint16_t device_id, const ASICINFO* records, int count) {
  std::vector<std::uint32_t> out = {kRegRomCntl,  kRegRomType,     kRegVippadMask, kRegVippadA,
                                    kRegVippadEn, kRegSepromCntl1, kRegSepromCntl2};
  constexpr WORD kNoFlashTest = 0xFFFF;
  for (int i = 0; records != nullptr && i < count; ++i) {
    const ASICINFO& a = records[i];
    if ((device_id & a.idmask) != a.id) continue;
    if (a.flreg != kNoFlashTest) out.push_back(a.flreg);
    for (int k = 0; k < a.ninit && k < kMaxInit; ++k) out.push_back(a.initreg[k]);
  }
  for (std::uint32_t& offset : out) offset &= ~3u;  // the 32-bit register holding the offset
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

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

void walk_capabilities(const std::function<std::uint8_t(unsigned)>& read, Card& c) {
  std::array<bool, 256> seen{};
  char line[96];
  unsigned from = 0x34, at = read(from) & 0xFCu;
  while (at != 0) {
    if (seen[at]) {  // a next pointer back into the list: it would loop for ever
      std::snprintf(line, sizeof line, "the list loops (%02Xh points back to %02Xh): the walk stops there", from, at);
      c.notes.push_back({"capabilities", line});
      return;
    }
    seen[at] = true;
    const std::uint8_t id = read(at);
    c.capabilities.push_back(id);
    if (!capability_name(id)) {
      std::snprintf(line, sizeof line, "capability %02Xh is not modelled and is left out of the list", id);
      c.notes.push_back({"capabilities", line});
    }
    from = at;
    at = read(at + 1) & 0xFCu;
  }
}

std::string flash_field(Kind kind) {
  return kind == Kind::kAti ? "ati.flash" : kind == Kind::kNvidia ? "nvidia.flash" : "bars.0x30";
}

std::vector<Note> notes_of(const Card& c) {
  std::vector<Note> notes = c.notes;
  const std::vector<std::string> caps = modelled_capabilities(c);
  if (caps.size() > kMaxCapabilities) {
    std::string left;
    for (std::size_t i = kMaxCapabilities; i < caps.size(); ++i) left += (left.empty() ? "" : ", ") + caps[i];
    notes.push_back({"capabilities", std::to_string(caps.size()) +
                                         " capabilities the simulated PC models, which takes at most " +
                                         std::to_string(kMaxCapabilities) + ": the last " +
                                         std::to_string(caps.size() - kMaxCapabilities) + " (" + left + ") left out"});
  }
  for (const Bar& b : c.bars) {
    const ModelBar model = modelled_bar(c.kind, b);
    if (b.upper_half) continue;
    if (model.size == 0 && b.value != 0) {
      notes.push_back(bar_note("bars", b, "is a BAR the simulated adapter has not: left out"));
    } else if (other_type(model, b)) {
      notes.push_back(bar_note("bars", b,
                               model.io ? "is a memory BAR where the simulated adapter has an I/O BAR: left out"
                                        : "is an I/O BAR where the simulated adapter has a memory BAR: left out"));
    } else if (model.size != 0 && b.size > model.size) {
      notes.push_back(bar_note("bar_sizes", b, "decodes more than the simulated adapter's BAR: the copy's is smaller"));
    } else if (model.size != 0 && b.size == 0 && (b.value & address_bits(b) & (model.size - 1)) != 0) {
      // unsized (the capture sizes no I/O BAR): the copy's BAR, of the model's
      // size, cannot start where the card's does
      char what[128];
      std::snprintf(what, sizeof what, "is not aligned to the simulated adapter's %llu-byte BAR: the copy's starts at %Xh",
                    static_cast<unsigned long long>(model.size),
                    static_cast<unsigned>(b.value & address_bits(b) & ~(model.size - 1)));
      notes.push_back(bar_note("bar_sizes", b, what));
    }
  }
  return notes;
}

std::string note_text(const Note& note) { return note.field + ": " + note.line; }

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
    std::vector<std::string> caps = modelled_capabilities(c);
    if (caps.size() > kMaxCapabilities) caps.resize(kMaxCapabilities);  // the rest has its note
    d["capabilities"] = caps;
    json bars = json::object(), sizes = json::object();
    for (const Bar& b : c.bars) {
      if (!copied(c.kind, b)) continue;
      bars[hex(2, b.offset)] = hex(8, b.value);
      if (b.size != 0 && b.size <= modelled_bar(c.kind, b).size) sizes[hex(2, b.offset)] = b.size;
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
    std::map<std::string, std::string> marks;  // field: its lines
    for (const Note& note : notes_of(c)) {
      std::string& mark = marks[note.field];
      mark += (mark.empty() ? "" : "; ") + note.line;
      description += "; " + c.name + ": " + note_text(note);
    }
    if (!marks.empty()) d["not_captured"] = marks;
    devices.push_back(d);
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

std::uint32_t part_size(const std::string& name) {
  if (const sim::ParallelPartRow* p = sim::find_parallel_part(name)) return p->size;
  if (const sim::SerialPartRow* p = sim::find_serial_part(name)) return p->size;
  return 0;
}

namespace {

// How a catalogue row decodes an instruction byte, as its datasheet table
// gives it (relabelled answers first).
sim::SerialOp decoded(const sim::SerialPartRow& row, std::uint8_t instruction) {
  for (std::uint8_t k = 0; k < row.answer_count; ++k)
    if (row.answers[k].opcode == instruction) return row.answers[k].op;
  sim::SerialOp op = sim::SerialOp::None;
  for (const sim::SerialInstruction& i : row.instructions)
    if (i.opcode == (instruction & row.opcode_mask)) op = i.op;
  return op;
}

constexpr std::size_t kAddressPhase = 3;  // RES dummy bytes, REMS address bytes

// Whether the row's part gives this answer: +1 an identification it decodes
// and gave, 0 an instruction that tells nothing either way, -1 a mismatch.
int judge(const sim::SerialPartRow& row, const SerialAnswer& a) {
  const sim::IdBytes* id = nullptr;
  std::size_t from = 0;
  switch (decoded(row, a.instruction)) {
    case sim::SerialOp::None: {
      const bool silent = std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0xFF; }) ||
                          std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0x00; });
      return silent ? 0 : -1;
    }
    case sim::SerialOp::JedecId: id = &row.jedec_id; break;
    case sim::SerialOp::AtmelId: id = &row.atmel_id; break;
    case sim::SerialOp::Signature:
      id = &row.signature;
      from = kAddressPhase;
      break;
    case sim::SerialOp::ManufacturerDevice: {
      // manufacturer and device alternate; bit 0 of the address clocked in
      // after the instruction (what the data line held) picks the first
      for (std::size_t first = 0; first < 2; ++first) {
        bool fits = true;
        for (std::size_t k = kAddressPhase; k < a.bytes.size(); ++k)
          fits = fits && a.bytes[k] == ((k - kAddressPhase + first) % 2 ? row.device : row.manufacturer);
        if (fits) return 1;
      }
      return -1;
    }
    default: return 0;  // a status register or data: nothing to compare
  }
  if (id->length == 0) return 0;
  for (std::size_t k = from; k < a.bytes.size(); ++k)
    if (a.bytes[k] != id->bytes[(k - from) % id->length]) return -1;
  return 1;
}

}  // namespace

std::vector<std::string> serial_candidates(const std::vector<SerialAnswer>& answers) {
  std::vector<std::string> out;
  for (const sim::SerialPartRow& row : sim::serial_catalogue()) {
    int matched = 0;
    bool fits = true;
    for (const SerialAnswer& a : answers) {
      const int j = judge(row, a);
      if (j < 0) fits = false;
      matched += j > 0;
    }
    if (fits && matched > 0) out.emplace_back(row.name);
  }
  return out;
}

std::string answers_text(const std::vector<SerialAnswer>& answers) {
  std::string text;
  for (const SerialAnswer& a : answers) {
    char part[40];
    std::snprintf(part, sizeof part, "%s%02Xh:", text.empty() ? "" : ", ", a.instruction);
    text += part;
    for (std::uint8_t b : a.bytes) {
      std::snprintf(part, sizeof part, " %02X", b);
      text += part;
    }
  }
  return text;
}

namespace {
constexpr const char* kParallelUnknown =
    "flash part unknown: a parallel part tells its ID only in its ID mode, which takes write cycles, and the "
    "capture makes none; the copy has no flash until --part names it (rom for a ROM that is no flash)";
}  // namespace

void finish_card(Card& c) {
  if (!c.rom.empty() && c.part.empty())
    c.notes.push_back({flash_field(c.kind), c.part_unknown.empty()
                                                ? std::string(kParallelUnknown)
                                                : c.part_unknown + "; the copy has no flash until --part names it"});
  fit_rom_to_part(c);
}

void fit_rom_to_part(Card& c) {
  if (c.part.empty() || c.rom.empty()) return;
  char line[200];
  if (c.part == sim::kMaskRomName) {
    if (c.rom.size() <= sim::kMaxFlashSize) return;
    std::snprintf(line, sizeof line,
                  "the ROM holds %zu bytes, more than the simulated adapter's ROM BAR (%u): the copy has no flash",
                  c.rom.size(), static_cast<unsigned>(sim::kMaxFlashSize));
  } else {
    const std::size_t size = part_size(c.part);
    if (c.rom.size() <= size) return;
    bool repeats = size > 0;
    for (std::size_t i = size; repeats && i < c.rom.size(); ++i) repeats = c.rom[i] == c.rom[i % size];
    if (repeats) {
      c.rom.resize(size);  // the ROM BAR shows the part again past its top, as the copy's does
      return;
    }
    std::snprintf(line, sizeof line,
                  "%s holds %zu bytes, but the ROM BAR shows %zu that do not repeat them: %s not taken, the copy has "
                  "no flash",
                  c.part.c_str(), size, c.rom.size(), c.part.c_str());
  }
  c.notes.push_back({flash_field(c.kind), line});
  c.part.clear();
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
  // only an ATI or NVIDIA copy holds a flash: another device has no part to name
  std::vector<bool> named(cards.size(), false);
  for (std::size_t i = 0; i < cards.size(); ++i) named[i] = cards[i].kind == Kind::kOther;
  for (const PartOption& o : options) {
    if (!o.card) continue;
    bool found = false;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      if (cards[i].name != *o.card) continue;
      if (cards[i].kind == Kind::kOther) {
        *error = "--part " + *o.card + "=" + o.name + ": " + *o.card +
                 " is neither ATI nor NVIDIA: its copy has no flash to name";
        return false;
      }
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
  // plain names: the ATI and NVIDIA cards no address named, in capture order
  std::size_t next = 0;
  for (const PartOption& o : options) {
    if (o.card) continue;
    while (next < cards.size() && named[next]) ++next;
    if (next == cards.size()) {
      *error = "--part " + o.name + ": more part names than captured ATI and NVIDIA cards";
      return false;
    }
    named[next] = true;
    cards[next++].part = o.name;
  }
  return true;
}

}  // namespace tarnex::capture
