// Reading a real card into a Card: configuration space, the adapter's
// registers and the ROM through its ROM BAR, by the Linux backend. Nothing is
// written to the card but the decoding bits a ROM read needs (command 04h
// bit 1, ROM BAR bit 0), each put back right after the read; the backend's
// undo record puts them back on any other way out.
#include "capture/capture_linux.h"

#include <cstdio>
#include <cstdlib>

#include "ati/aticmd.h"
#include "ati/romtype.h"
#include "capture/capture_probe.h"
#include "nv/dspcfg.h"
#include "platform/linux/linux_host.h"
#include "platform/platform.h"
#include "settings/tarnex_config.h"

namespace tarnex::capture {

namespace {

constexpr WORD kVendorAti = 0x1002;
constexpr WORD kVendorNvidia = 0x10DE;
constexpr BYTE kClassDisplay = 0x03;
constexpr WORD kCommandMemory = 0x0002;
constexpr WORD kStatusCapabilities = 0x0010;
constexpr DWORD kRomEnable = 0x1;
constexpr DWORD kRomAddressMask = 0xFFFFF800u;
constexpr DWORD kBarType64 = 0x4;
constexpr std::uint64_t kMaxRomRead = 0x1000000;  // 16 MB: more is no option ROM

// ATI: the register and I/O BARs, the I/O configuration register, and the
// register window the serial part is asked through.
constexpr unsigned kAtiRegisterBar = 0x18;
constexpr unsigned kAtiIoBar = 0x14;
constexpr WORD kAtiIoConfig = 0xE0;
constexpr DWORD kAtiWindow = 0x1000;


BYTE cfg8(BYTE bus, BYTE devfn, WORD at) {
  BYTE v = 0xFF;
  pcibios_read_byte(bus, devfn, at, &v);
  return v;
}
WORD cfg16(BYTE bus, BYTE devfn, WORD at) {
  WORD v = 0xFFFF;
  pcibios_read_word(bus, devfn, at, &v);
  return v;
}
DWORD cfg32(BYTE bus, BYTE devfn, WORD at) {
  DWORD v = 0xFFFFFFFFu;
  pcibios_read_dword(bus, devfn, at, &v);
  return v;
}

std::string hexword(const char* format, unsigned value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Reads 32-bit registers of a memory BAR; false when it cannot be mapped.
bool read_registers(DWORD base, DWORD length, const std::vector<DWORD>& offsets, std::vector<DWORD>* values) {
  Window w = map_physical(base, length);
  if (w == nullptr) return false;
  for (DWORD offset : offsets) values->push_back(mmio_read32(w, offset));
  unmap_physical(w);
  return true;
}

void capture_bars(Card& c, BYTE bus, BYTE devfn, std::size_t index) {
  const std::vector<linuxhost::MemoryBar> memory = linuxhost::current_memory_bars();
  auto size_of = [&](int bar) -> std::uint64_t {
    for (const linuxhost::MemoryBar& m : memory)
      if (m.device == index && m.index == bar) return m.size;
    return 0;
  };
  for (int i = 0; i < 6; ++i) {
    const auto at = static_cast<unsigned>(0x10 + 4 * i);
    const DWORD v = cfg32(bus, devfn, static_cast<WORD>(at));
    Bar b{at, v, (v & kBarIo) ? 0 : size_of(i)};
    c.bars.push_back(b);
    if (!(v & kBarIo) && (v & 0x6) == kBarType64 && i < 5) {
      c.bars.push_back(Bar{at + 4, cfg32(bus, devfn, static_cast<WORD>(at + 4)), 0, true});
      c.notes.push_back({"bars." + hexword("0x%02X", at), hexword("BAR %02Xh is a 64-bit BAR, which the simulated adapter has not", at)});
      ++i;
    }
  }
  const DWORD rom = cfg32(bus, devfn, 0x30);
  c.bars.push_back(Bar{0x30, rom & ~kRomEnable, size_of(linuxhost::kRomResource)});
}

// The one catalogue part the answers fit, or why there is none.
void name_serial_part(Card& c, const std::string& what, const std::vector<SerialAnswer>& answers) {
  const std::vector<std::string> names = serial_candidates(answers);
  if (names.size() == 1) {
    c.part = names[0];
    return;
  }
  std::string which;
  for (const std::string& n : names) which += (which.empty() ? "" : " or ") + n;
  c.part_unknown = what + " answers " + answers_text(answers) +
                   (names.empty() ? ", which fits no part the simulated PC knows" : ", which fits " + which);
}

// ATI cards whose ROM type names a serial part: the part asked with
// read-only identification instructions while the ROM decodes.
void identify_ati_serial(Card& c, BYTE bus, BYTE devfn, Window rom) {
  if (c.kind != Kind::kAti || rom_type_row(c.rom_type).kind != RomKind::kSerial) return;
  const DWORD reg_bar = cfg32(bus, devfn, kAtiRegisterBar);
  Window reg = (reg_bar & kBarIo) || (reg_bar & ~0xFu) == 0 ? nullptr : map_physical(reg_bar & ~0xFu, kAtiWindow);
  if (reg == nullptr) {
    c.part_unknown = "serial part not asked (register window not mapped)";
    return;
  }
  const std::vector<SerialAnswer> answers = ask_ati_serial_part(reg, rom);
  unmap_physical(reg);
  name_serial_part(c, "serial part (ROM type " + std::to_string(c.rom_type) + ")", answers);
}

void capture_rom(Card& c, BYTE bus, BYTE devfn, std::size_t index) {
  const DWORD rom_bar = cfg32(bus, devfn, 0x30);
  const DWORD address = rom_bar & kRomAddressMask;
  if (address == 0) {
    c.notes.push_back(
        {flash_field(c.kind), hexword("ROM BAR unassigned (30h reads %08Xh): ROM not read, the copy has no flash", rom_bar)});
    return;
  }
  std::uint64_t size = 0;
  for (Bar& b : c.bars)
    if (b.offset == 0x30) size = b.size;
  if (size == 0) size = linuxhost::probe_rom_size(index);  // a shadowed ROM's line tells nothing
  if (size == 0 || size > kMaxRomRead) {
    c.notes.push_back({flash_field(c.kind), "ROM BAR decodes no memory: ROM not read, the copy has no flash"});
    return;
  }
  for (Bar& b : c.bars)
    if (b.offset == 0x30) b.size = size;
  // the ROM through its own BAR, decoding on for the read only
  const WORD command = cfg16(bus, devfn, 0x04);
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command | kCommandMemory);
  pcibios_write_dword(bus, devfn, 0x30, rom_bar | kRomEnable);
  if (Window w = map_physical(address, static_cast<DWORD>(size))) {
    c.rom.resize(static_cast<std::size_t>(size));
    for (DWORD o = 0; o < size; ++o) c.rom[o] = mmio_read8(w, o);
    identify_ati_serial(c, bus, devfn, w);
    unmap_physical(w);
  } else {
    c.notes.push_back({flash_field(c.kind), "ROM window could not be mapped (said above): ROM not read, the copy has no flash"});
  }
  pcibios_write_dword(bus, devfn, 0x30, rom_bar);
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command);
}

void capture_ati(Card& c, BYTE bus, BYTE devfn) {
  const DWORD reg_bar = cfg32(bus, devfn, kAtiRegisterBar);
  // the registers tarnex reads, as far as the BAR decodes (past it neither
  // the card nor the copy answers)
  std::uint64_t decoded = 0;
  for (const Bar& b : c.bars)
    if (b.offset == kAtiRegisterBar) decoded = b.size;
  std::vector<DWORD> offsets;
  for (std::uint32_t offset : ati_registers(c.device_id, asicinfo, asicinfo != nullptr ? nasic : 0))
    if (decoded == 0 || offset < decoded) offsets.push_back(offset);
  std::vector<DWORD> values;
  const WORD command = cfg16(bus, devfn, 0x04);
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command | kCommandMemory);
  const bool read = !(reg_bar & kBarIo) && (reg_bar & ~0xFu) != 0 && !offsets.empty() &&
                    read_registers(reg_bar & ~0xFu, offsets.back() + 4, offsets, &values);
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command);
  if (read) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      c.registers.emplace_back(offsets[i], values[i]);
      if (offsets[i] != kRegRomType) continue;
      c.rom_type = static_cast<std::uint8_t>(values[i] >> 20 & 0xF);
      c.rom_type_secondary = static_cast<std::uint8_t>(values[i] >> 4 & 0xF);
    }
  } else {
    c.notes.push_back({"ati.registers", "register window (BAR 18h) not read: ROM type fields left at 0"});
  }
  const DWORD io_bar = cfg32(bus, devfn, kAtiIoBar);
  if ((io_bar & kBarIo) && (io_bar & 0xFF00) != 0) {
    c.private_id = static_cast<std::uint8_t>(port_in32(static_cast<WORD>((io_bar & 0xFF00) + kAtiIoConfig)) >> 16 & 0xF);
  } else {
    c.notes.push_back({"ati.private_id", "I/O BAR (14h) unassigned: private ID left at 0"});
  }
}

void capture_nvidia(Card& c, BYTE bus, BYTE devfn) {
  const DWORD bar0 = cfg32(bus, devfn, 0x10);
  std::vector<DWORD> values;
  const WORD command = cfg16(bus, devfn, 0x04);
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command | kCommandMemory);
  const bool read = !(bar0 & kBarIo) && (bar0 & ~0xFu) != 0 &&
                    read_registers(bar0 & ~0xFu, kNvRegStrap + 4, {kNvRegStrap}, &values);
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command);
  if (read) c.strap = values[0];
  else c.notes.push_back({"nvidia.strap", "BAR0 not read: strap 101000h left at 0"});
  if (!(c.strap & kNvStrapSerialRom)) return;
  // a serial ROM: asked who it is on the ROM lines, read-only instructions only
  std::vector<SerialAnswer> answers;
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command | kCommandMemory);
  if (Window w = read ? map_physical(bar0 & ~0xFu, kNvRegPromPins + 4) : nullptr) {
    answers = ask_nv_serial_part(w);
    unmap_physical(w);
  }
  if (!(command & kCommandMemory)) pcibios_write_word(bus, devfn, 0x04, command);
  const std::string strap = hexword("serial ROM (strap 101000h reads %08Xh)", c.strap);
  if (answers.empty()) {
    c.part_unknown = strap + " not asked: BAR0 not mapped or the PROM pins (1850h) do not open";
    return;
  }
  name_serial_part(c, strap, answers);
}

}  // namespace

std::vector<std::pair<BYTE, BYTE>> display_adapters() {
  std::vector<std::pair<BYTE, BYTE>> out;
  for (unsigned bus = 0; bus < 256; ++bus) {
    for (unsigned devfn = 0; devfn < 256; ++devfn) {
      const auto b = static_cast<BYTE>(bus), df = static_cast<BYTE>(devfn);
      if (cfg16(b, df, 0x00) == 0xFFFF) continue;
      if (cfg8(b, df, 0x0B) == kClassDisplay) out.emplace_back(b, df);
    }
  }
  return out;
}

bool capture_identity(BYTE bus, BYTE devfn, Card* out) {
  const std::optional<std::size_t> index = linuxhost::device_index(bus, devfn);
  if (!index || cfg16(bus, devfn, 0x00) == 0xFFFF) return false;
  Card& c = *out;
  c.name = linuxhost::device_name(*index);
  c.bus = bus;
  c.device = devfn >> 3;
  c.function = devfn & 7;
  c.vendor = cfg16(bus, devfn, 0x00);
  c.device_id = cfg16(bus, devfn, 0x02);
  c.revision = cfg8(bus, devfn, 0x08);
  c.class_code = cfg32(bus, devfn, 0x08) >> 8;
  c.subsystem_vendor = cfg16(bus, devfn, 0x2C);
  c.subsystem_id = cfg16(bus, devfn, 0x2E);
  c.command = cfg16(bus, devfn, 0x04);
  c.kind = c.vendor == kVendorAti ? Kind::kAti : c.vendor == kVendorNvidia ? Kind::kNvidia : Kind::kOther;
  if ((cfg8(bus, devfn, 0x0E) & 0x7F) != 0) {
    c.notes.push_back({"bars", "not a plain PCI function (header type 01h or 02h): identity only"});
    return true;
  }
  if (cfg16(bus, devfn, 0x06) & kStatusCapabilities)
    walk_capabilities([&](unsigned at) { return cfg8(bus, devfn, static_cast<WORD>(at)); }, c);
  capture_bars(c, bus, devfn, *index);
  return true;
}

bool capture_card(BYTE bus, BYTE devfn, Card* out) {
  const std::optional<std::size_t> index = linuxhost::device_index(bus, devfn);
  if (!index || cfg16(bus, devfn, 0x00) == 0xFFFF) return false;
  // A card a driver holds is refused before anything touches it, as tarnex
  // does; its configuration space is read first, as lspci reads it.
  if ((cfg8(bus, devfn, 0x0E) & 0x7F) == 0) linuxhost::refuse_if_driven(*index);
  if (!capture_identity(bus, devfn, out)) return false;
  Card& c = *out;
  if ((cfg8(bus, devfn, 0x0E) & 0x7F) != 0) return true;
  if (c.kind == Kind::kAti) capture_ati(c, bus, devfn);
  if (c.kind == Kind::kNvidia) capture_nvidia(c, bus, devfn);
  if (c.kind == Kind::kOther) c.notes.push_back({"kind", "neither ATI nor NVIDIA: configuration space only"});
  capture_rom(c, bus, devfn, *index);
  return true;
}

std::string card_address(BYTE bus, BYTE devfn) {
  char name[16];
  std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bus, devfn >> 3, devfn & 7);
  return name;
}

std::vector<BYTE> config_space(BYTE bus, BYTE devfn) {
  std::vector<BYTE> bytes(256);
  for (WORD at = 0; at < 256; ++at) bytes[at] = cfg8(bus, devfn, at);
  return bytes;
}

std::string capture_and_put_back(BYTE bus, BYTE devfn, bool whole, Card* card) {
  const std::vector<BYTE> before = config_space(bus, devfn);
  const bool read = whole ? capture_card(bus, devfn, card) : capture_identity(bus, devfn, card);
  if (!read) return "cannot read the configuration space of " + card_address(bus, devfn);
  linuxhost::restore_machine();
  linuxhost::act_on_held_signal();
  if (config_space(bus, devfn) != before) return card->name + ": configuration space differs from before the capture";
  return "";
}

bool load_definitions(std::string* why) {
  DefinitionOpen opened = DefinitionOpen::kOpened;
  std::FILE* f = open_definition_file(&opened, why);
  if (f == nullptr) return opened == DefinitionOpen::kMissing;
  asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
  rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
  if (asicinfo != nullptr && rominfo != nullptr) readconfig(f);
  std::fclose(f);
  return true;
}

}  // namespace tarnex::capture
