// tarnex-capture's half that works on what a card answered: configuration
// space (IDs, command, capability list, BARs and the sizes the kernel gives
// them), the ATI registers and private ID, the NVIDIA strap, the serial
// part's identification answers, the ROM read through the ROM BAR, and the
// --part options. The answers are any bytes a PCI function may give (BARs
// aligned to their size, as the bus requires); the description and its
// machine file are made as tarnex-capture makes them after reading the cards.
//
// Input (zeros once it ends): a byte (bit 0: two cards); the --part options
// (a count byte mod 4, each a length byte mod 32 and its text); per card:
// - kind byte (mod 3: ATI, NVIDIA, other; bit 7: a bridge's header, identity
//   only), bus, device and function (one byte), the vendor (other only),
//   device ID, revision, class (3 of 4 bytes), subsystem vendor and ID,
//   command; then, but for a bridge:
// - capability count (mod 49), one byte each (bit 7 clear: pm, agp, msi or
//   pcie by bits 0-1; else the ID);
// - six BARs from 10h: type byte (bits 0-1: none, I/O, memory, 64-bit
//   memory and its upper half next; bit 2 prefetchable; bit 3 size unknown),
//   size byte (16 << n mod 28), address (4 bytes), the upper half (4 bytes);
// - the ROM BAR: a byte (bit 7 size unknown, bit 6 unassigned, else 2 KB <<
//   n mod 9) and the address;
// - ATI: register E4h (the ROM type fields), private ID, then the other
//   registers tarnex reads, in ascending order, as far as BAR 18h decodes;
//   NVIDIA: the strap;
// - with a ROM read: the part's size (2 KB << n mod 9, at most the BAR's),
//   its bytes, then a byte (bit 0: the BAR repeats them up to its size,
//   else FFh past them);
// - ATI with a serial ROM type: what the part answered 9Fh, ABh, 15h, 90h
//   (6 bytes each).
//
// What must hold:
// - a --part option taken names a part the simulated PC knows and a card by
//   its canonical address;
// - a ROM cut to its part is the start of what the ROM BAR gave, and the
//   rest repeated it; a part not taken has a note saying why;
// - every note of a card is in the file's description, and the copy says it
//   (not_captured, by its field);
// - the machine file loads in the simulated PC, and there each card has its
//   IDs, command and BAR addresses (the BARs the copy has and whose size was
//   known), and a card with a part holds the ROM in a flash of that part;
//   a card without one holds none.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ati/romtype.h"
#include "capture/capture.h"
#include "capture/capture_probe.h"
#include "common.h"
#include "sim/flash_socket.h"
#include "sim/machine_file.h"
#include "sim/mask_rom.h"

using tarnex::capture::Bar;
using tarnex::capture::Card;
using tarnex::capture::Kind;
using tarnex::fuzz::Bytes;
using tarnex::fuzz::violated;

namespace {

// The input read from the front; zeros once it is used up.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(u8() % 32, size_ - std::min(at_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  Bytes bytes(std::size_t most) {
    const std::size_t n = std::min(most, size_ - std::min(at_, size_));
    Bytes b(data_ + at_, data_ + at_ + n);
    at_ += n;
    return b;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The ROM BARs the harness gives read up to this much (the capture reads up
// to 16 MB; past the largest part every size takes the same paths).
constexpr unsigned kMaxRomShift = 19;

constexpr std::array<std::uint8_t, 4> kNamedCapabilities = {0x01, 0x02, 0x05, 0x10};
constexpr unsigned kAtiRomTypeRegister = 0xE4;

std::string card_name(const Card& c) {
  char name[16];
  std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", c.bus, c.device, c.function);
  return name;
}

// A memory or I/O BAR, its address aligned to its size.
Bar make_bar(Input& in, unsigned offset, bool* sixty_four) {
  const std::uint8_t how = in.u8();
  const std::uint64_t size = std::uint64_t{16} << in.u8() % 28;
  const std::uint32_t address = in.u32();
  Bar b{offset, 0, 0};
  *sixty_four = false;
  switch (how & 3) {
    case 0: break;  // unassigned
    case 1: b.value = (address & 0xFF00u) | 0x1; break;  // I/O: the capture sizes no I/O BAR
    default:
      b.value = (address & ~static_cast<std::uint32_t>(size - 1) & ~0xFu) | (how & 4 ? 0x8 : 0);
      b.size = how & 8 ? 0 : size;  // 0: the kernel gave no resource
      *sixty_four = (how & 3) == 3;
      if (*sixty_four) b.value |= 0x4;
  }
  return b;
}

// A card as the Linux half reads it.
Card make_card(Input& in) {
  Card c;
  const std::uint8_t kind = in.u8();
  c.bus = in.u8();
  const std::uint8_t devfn = in.u8();
  c.device = devfn >> 3;
  c.function = devfn & 7;
  c.name = card_name(c);
  c.kind = kind % 3 == 0 ? Kind::kAti : kind % 3 == 1 ? Kind::kNvidia : Kind::kOther;
  c.vendor = c.kind == Kind::kAti ? 0x1002 : c.kind == Kind::kNvidia ? 0x10DE : in.u16();
  if (c.kind == Kind::kOther && (c.vendor == 0x1002 || c.vendor == 0x10DE)) c.vendor ^= 0x0100;
  c.device_id = in.u16();
  c.revision = in.u8();
  c.class_code = in.u32() & 0xFFFFFF;
  c.subsystem_vendor = in.u16();
  c.subsystem_id = in.u16();
  c.command = in.u16();
  if (kind & 0x80) {  // a bridge's header: the capture takes the identity only
    c.notes.push_back({"bars", "not a plain PCI function (header type 01h or 02h): identity only"});
    return c;
  }
  // up to 48 entries, as a list that loops would give (the walk stops at the loop)
  const unsigned capabilities = in.u8() % 49;
  for (unsigned i = 0; i < capabilities; ++i) {
    const std::uint8_t id = in.u8();
    c.capabilities.push_back(id & 0x80 ? id : kNamedCapabilities[id % 4]);
    if (!tarnex::capture::capability_name(c.capabilities.back()))
      c.notes.push_back({"capabilities", "capability not modelled"});
  }
  for (unsigned i = 0; i < 6; ++i) {
    bool sixty_four = false;
    c.bars.push_back(make_bar(in, 0x10 + 4 * i, &sixty_four));
    if (sixty_four && i < 5) {
      c.bars.push_back(Bar{0x10 + 4 * (i + 1), in.u32(), 0, true});
      c.notes.push_back({"bars", "a 64-bit BAR"});
      ++i;
    } else if (sixty_four) {
      c.bars.back().value &= ~0x4u;
    }
  }
  const std::uint8_t rom_how = in.u8();
  const std::uint32_t rom_address = in.u32();
  const std::uint32_t rom_size = rom_how & 0x80 ? 0 : 2048u << rom_how % (kMaxRomShift - 10);
  const std::uint32_t rom_value = rom_how & 0x40 ? 0 : rom_address & ~(std::max(rom_size, 2048u) - 1);
  c.bars.push_back(Bar{0x30, rom_value, rom_size});

  if (c.kind == Kind::kAti) {
    const std::uint32_t rom_type = in.u32();
    c.private_id = in.u8() & 0xF;
    // the registers tarnex reads (no tarnex.cfg beside the capture), as far as BAR 18h decodes
    std::uint64_t decoded = 0;
    for (const Bar& b : c.bars)
      if (b.offset == 0x18) decoded = b.size;
    for (std::uint32_t offset : tarnex::capture::ati_registers(c.device_id, nullptr, 0)) {
      if (decoded != 0 && offset >= decoded) continue;
      c.registers.emplace_back(offset, offset == kAtiRomTypeRegister ? rom_type : in.u32());
      if (offset != kAtiRomTypeRegister) continue;
      c.rom_type = static_cast<std::uint8_t>(rom_type >> 20 & 0xF);
      c.rom_type_secondary = static_cast<std::uint8_t>(rom_type >> 4 & 0xF);
    }
    if (c.registers.empty()) c.notes.push_back({"ati.registers", "register window not read"});
  } else if (c.kind == Kind::kNvidia) {
    c.strap = in.u32();
  } else {
    c.notes.push_back({"kind", "neither ATI nor NVIDIA: configuration space only"});
  }
  if (rom_value == 0 || rom_size == 0) {
    c.notes.push_back({tarnex::capture::flash_field(c.kind), "ROM not read"});
    return c;
  }
  // what the part holds, seen again past its top when the BAR is larger
  const std::uint32_t period = std::min(rom_size, 2048u << in.u8() % (kMaxRomShift - 10));
  Bytes part = in.bytes(period);
  part.resize(period, 0xFF);
  const bool mirrored = in.u8() & 1;
  c.rom.resize(rom_size);
  for (std::size_t i = 0; i < c.rom.size(); ++i) c.rom[i] = i < period || mirrored ? part[i % period] : 0xFF;
  if (c.kind == Kind::kAti && tarnex::rom_type_row(c.rom_type).kind == tarnex::RomKind::kSerial) {
    std::vector<tarnex::capture::SerialAnswer> answers;
    for (std::uint8_t instruction : tarnex::capture::kSerialIdInstructions) {
      tarnex::capture::SerialAnswer a;
      a.instruction = instruction;
      for (std::uint8_t& b : a.bytes) b = in.u8();
      answers.push_back(a);
    }
    const std::vector<std::string> names = tarnex::capture::serial_candidates(answers);
    for (const std::string& n : names)
      if (!tarnex::capture::known_part(n)) violated("a serial candidate the simulated PC lacks: " + n, "");
    if (names.size() == 1) c.part = names[0];
    else c.part_unknown = "serial part " + tarnex::capture::answers_text(answers);
  }
  return c;
}

std::uint32_t config(tarnex::sim::Machine& m, const Card& c, std::uint16_t at, int width) {
  std::uint32_t v = 0;
  if (m.bios_config_read(static_cast<std::uint8_t>(c.bus), static_cast<std::uint8_t>(c.device << 3 | c.function),
                         at, width, &v) != 0)
    violated("the copy has no function at " + c.name, "");
  return v;
}

// The cut of the ROM to its part, against what the ROM BAR gave.
void check_fit(const Card& c, const Bytes& read, const std::string& part_before, std::size_t notes_before) {
  if (part_before.empty() || read.empty()) return;
  if (c.part.empty()) {
    if (c.notes.size() != notes_before + 1) violated(c.name + ": a part was dropped without a note", "");
    return;
  }
  if (c.part != part_before) violated(c.name + ": the part changed while fitting", "");
  const std::size_t size = c.rom.size();
  if (size == 0 || size > tarnex::sim::kMaxFlashSize) violated(c.name + ": a kept ROM of " + std::to_string(size), "");
  for (std::size_t i = 0; i < read.size(); ++i)
    if (read[i] != c.rom[i % size])
      violated(c.name + ": the ROM was cut to " + std::to_string(size) + " bytes, but byte " + std::to_string(i) +
                   " does not repeat it",
               "");
}

void check_copy(tarnex::sim::Machine& m, const Card& c, const std::string& text) {
  const std::uint32_t ids = static_cast<std::uint32_t>(c.device_id) << 16 | c.vendor;
  if (config(m, c, 0x00, 4) != ids) violated(c.name + ": IDs differ in the copy", text);
  if (config(m, c, 0x08, 4) >> 8 != c.class_code || (config(m, c, 0x08, 1) != c.revision))
    violated(c.name + ": class or revision differs in the copy", text);
  if (config(m, c, 0x2C, 4) != (static_cast<std::uint32_t>(c.subsystem_id) << 16 | c.subsystem_vendor))
    violated(c.name + ": subsystem IDs differ in the copy", text);
  if (config(m, c, 0x04, 2) != c.command) violated(c.name + ": the command register differs in the copy", text);
  const nlohmann::ordered_json j = tarnex::capture::machine_json({c})["devices"][0];
  for (const Bar& b : c.bars) {
    char key[8];
    std::snprintf(key, sizeof key, "0x%02X", b.offset);
    if (!j["bars"].contains(key) || b.size == 0 || b.upper_half) continue;
    const std::uint32_t address_bits = b.offset == 0x30 ? ~0x7FFu : (b.value & 1) ? ~0x3u : ~0xFu;
    const std::uint32_t copy = config(m, c, static_cast<std::uint16_t>(b.offset), 4);
    if ((copy & address_bits) != (b.value & address_bits)) {
      char line[96];
      std::snprintf(line, sizeof line, "%s: BAR %02Xh reads %08Xh in the copy, %08Xh on the card", c.name.c_str(),
                    b.offset, copy, b.value);
      violated(line, text);
    }
  }
  std::optional<tarnex::sim::Machine::FlashEntry> flash;
  for (const auto& f : m.flashes())
    if (f.owner->bus() == c.bus && f.owner->devfn() == (c.device << 3 | c.function)) flash = f;
  const bool holds = !c.part.empty() && !c.rom.empty();
  if (!holds) {
    if (flash) violated(c.name + ": the copy has a flash the card's description has not", text);
    return;
  }
  if (!flash) violated(c.name + ": the copy has no flash, the card has " + c.part, text);
  if (flash->view->part_name() != c.part)
    violated(c.name + ": the copy's part is " + flash->view->part_name() + ", the card's " + c.part, text);
  const Bytes now = flash->view->host_view();
  if (now.size() < c.rom.size() || !std::equal(c.rom.begin(), c.rom.end(), now.begin()))
    violated(c.name + ": the copy's flash does not hold the ROM", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnex::fuzz::InScratch here;
  Input in(data, size);
  const unsigned count = 1 + (in.u8() & 1);
  std::vector<tarnex::capture::PartOption> options;
  for (unsigned i = in.u8() % 4; i > 0; --i) {
    const std::string option = in.text();
    std::string error;
    const std::optional<tarnex::capture::PartOption> p = tarnex::capture::parse_part_option(option, &error);
    if (!p) {
      if (error.empty()) violated("--part " + option + " refused without a line", "");
      return 0;  // the capture ends before it reads a card
    }
    if (!tarnex::capture::known_part(p->name)) violated("--part " + option + " taken for an unknown part", "");
    if (p->card && tarnex::capture::parse_card_name(*p->card) != *p->card)
      violated("--part " + option + ": card " + *p->card + " is not canonical", "");
    options.push_back(*p);
  }
  std::vector<Card> cards;
  for (unsigned i = 0; i < count; ++i) {
    cards.push_back(make_card(in));
    for (unsigned k = 0; k < i; ++k)
      if (cards[k].name == cards[i].name) return -1;  // one function per address
  }
  std::string error;
  if (!tarnex::capture::apply_part_options(options, cards, &error)) {
    if (error.empty()) violated("--part options refused without a line", "");
    return 0;
  }
  for (Card& c : cards) {
    const Bytes read = c.rom;
    const std::string part = c.part;
    const std::size_t notes = c.notes.size();
    tarnex::capture::finish_card(c);
    check_fit(c, read, part, notes);
  }
  for (const Card& c : cards) {
    tarnex::fuzz::remove_file(tarnex::capture::image_name(c));
    if (!c.rom.empty()) tarnex::fuzz::write_file(tarnex::capture::image_name(c), c.rom.data(), c.rom.size());
  }
  const nlohmann::ordered_json j = tarnex::capture::machine_json(cards);
  const std::string text = j.dump(2) + "\n";
  tarnex::fuzz::show_console(text);
  const std::string description = j.at("description").get<std::string>();
  for (const Card& c : cards)
    for (const tarnex::capture::Note& note : tarnex::capture::notes_of(c))
      if (description.find(c.name + ": " + tarnex::capture::note_text(note)) == std::string::npos)
        violated(c.name + ": a note missing from the description: " + tarnex::capture::note_text(note), text);

  std::unique_ptr<tarnex::sim::Machine> machine;
  try {
    machine = tarnex::sim::load_machine(text, ".", nullptr);
  } catch (const tarnex::sim::MachineError& e) {
    violated(std::string("the simulated PC refuses the capture's machine file: ") + e.what(), text);
  }
  for (std::size_t i = 0; i < cards.size(); ++i) {
    check_copy(*machine, cards[i], text);
    // the copy says on every run what it lacks
    for (const tarnex::capture::Note& note : tarnex::capture::notes_of(cards[i])) {
      const std::string head = "devices[" + std::to_string(i) + "]." + note.field + ": ";
      bool said = false;
      for (const std::string& line : machine->not_captured)
        said |= line.compare(0, head.size(), head) == 0 && line.find(note.line) != std::string::npos;
      if (!said) violated(cards[i].name + ": the copy does not say " + tarnex::capture::note_text(note), text);
    }
  }
  return 0;
}
