#pragma once
// tarnex-capture: a card's description as the simulated PC's machine file
// takes it. This half holds the description, the --part rules and the file;
// capture_linux.cpp reads a real card into it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/tarnex_config.h"

namespace tarnex::capture {

// Bit 0 of a BAR other than the ROM BAR: an I/O BAR.
constexpr std::uint32_t kBarIo = 0x1;

struct Bar {
  unsigned offset = 0;      // 10h..24h, 30h
  std::uint32_t value = 0;  // as configuration space holds it
  std::uint64_t size = 0;   // bytes it decodes, 0: unknown or unassigned
  bool upper_half = false;  // the address bits 32-63 of the 64-bit BAR below it
};

enum class Kind { kAti, kNvidia, kOther };

// What a serial part clocked out after one identification instruction:
// byte k is the k-th byte after the instruction (dummy and address phases
// included).
struct SerialAnswer {
  std::uint8_t instruction = 0;
  std::array<std::uint8_t, 6> bytes{};
};

// What the copy of a card lacks: the machine-file field it concerns (as a
// path in the device, "ati.flash", "bars.0x1C") and one clear line.
struct Note {
  std::string field;
  std::string line;
};

struct Card {
  std::string name;  // DDDD:BB:DD.F
  unsigned bus = 0, device = 0, function = 0;
  Kind kind = Kind::kOther;
  std::uint16_t vendor = 0, device_id = 0;
  std::uint8_t revision = 0;
  std::uint32_t class_code = 0;  // base, sub-class, interface
  std::uint16_t subsystem_vendor = 0, subsystem_id = 0;
  std::uint16_t command = 0;
  std::vector<std::uint8_t> capabilities;  // capability IDs in list order
  std::vector<Bar> bars;
  // ATI: register E4h's type fields, the private ID of I/O base + E0h, and
  // the other registers the session reads (offset, value).
  std::uint8_t rom_type = 0, rom_type_secondary = 0, private_id = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
  // NVIDIA: register 101000h.
  std::uint32_t strap = 0;
  std::vector<std::uint8_t> rom;  // read through the ROM BAR; empty: not read
  std::string part;               // catalogue name or "rom"; empty: unknown
  std::string part_unknown;       // why the capture could not name the part itself
  std::string wiring;             // a parallel part's, when it is not straight
  std::vector<Note> notes;        // what the copy lacks
};

// ATI: the registers of the register window tarnex reads before it writes
// them, in ascending order, each once: the ROM type register, the ROM write
// switch, the VIP pads and the serial-EEPROM engine; and for every ASIC record
// of tarnex.cfg that fits the device ID, its flash-presence register and its
// init registers (records may be null when there is no tarnex.cfg).
std::vector<std::uint32_t> ati_registers(std::uint16_t device_id, const ASICINFO* records, int count);

// "b<bus>d<device>f<function>.rom", beside machine.json.
std::string image_name(const Card& card);

// Capability IDs the machine file names (pm, agp, msi, pcie); others are
// left out of the list, with a note.
std::optional<std::string> capability_name(std::uint8_t id);

// The capability list from the pointer at 34h, `read` giving a byte of
// configuration space: the IDs in list order, a note for each the copy does
// not model.
void walk_capabilities(const std::function<std::uint8_t(unsigned)>& read, Card& card);

// The field that holds a card's flash part: "ati.flash", "nvidia.flash", or
// the ROM BAR of a device that is neither.
std::string flash_field(Kind kind);

// What the copy of the card lacks: the capture's notes, then the BARs the
// simulated adapter cannot take.
std::vector<Note> notes_of(const Card& card);
// "FIELD: LINE", as the summary and the description give a note.
std::string note_text(const Note& note);

// The machine file for the cards: plain machine-file JSON. Each card's notes
// mark their fields in its "not_captured" (field: line) and are also in
// "description". Cards with an image name it by image_name().
nlohmann::ordered_json machine_json(const std::vector<Card>& cards);

// --part: "NAME" applies to the cards in capture order, one each;
// "BUS:DEV.FN=NAME" (hex, as lspci shows it; an optional domain) to that
// card. A name must be a simulated part (its catalogue, or "rom").
struct PartOption {
  std::optional<std::string> card;  // "DDDD:BB:DD.F" once parsed
  std::string name;
};
// A PartOption from the argument, or an error line.
std::optional<PartOption> parse_part_option(const std::string& text, std::string* error);
// Canonical "DDDD:BB:DD.F" of a card argument (BB:DD.F or DDDD:BB:DD.F), or nullopt.
std::optional<std::string> parse_card_name(const std::string& text);
bool known_part(const std::string& name);
// Bytes of a simulated part (0 for "rom", whose size follows its image).
std::uint32_t part_size(const std::string& name);
// The catalogue's serial parts whose datasheet answers are the ones given:
// every identification instruction a part decodes gave its bytes, every
// other one no answer (all FFh or all 00h); at least one instruction it
// decodes was asked.
std::vector<std::string> serial_candidates(const std::vector<SerialAnswer>& answers);
// "9Fh: 20 20 10 20 20 10, ABh: ..." for a note.
std::string answers_text(const std::vector<SerialAnswer>& answers);
// After the parts are named: a ROM read larger than its part is cut to the
// part's size when the rest only repeats it (the part's address lines end
// there, as on the copy); otherwise, and for a ROM the simulated adapter's
// ROM BAR cannot hold, the part is dropped with a note.
void fit_rom_to_part(Card& card);
// Once the cards are read and named: a ROM without a part gets its note, and
// each ROM is fitted to its part.
void finish_card(Card& card);
// Gives each card its named part; false with an error line when an option
// fits no card, names a card twice or there are more plain names than cards.
bool apply_part_options(const std::vector<PartOption>& options, std::vector<Card>& cards, std::string* error);

}  // namespace tarnex::capture
