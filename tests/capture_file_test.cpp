// The capture's machine file and its --part rules, without a card: a
// description written out must load in the simulated PC as the card it
// describes, and a partial one must say what it lacks.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "harness.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "sim/serial_flash.h"

namespace tarnex::test {
namespace {

using capture::Card;

Card qemu_like_card() {
  Card c;
  c.name = "0000:00:02.0";
  c.bus = 0;
  c.device = 2;
  c.kind = capture::Kind::kAti;
  c.vendor = 0x1002;
  c.device_id = 0x5159;
  c.revision = 0x01;
  c.class_code = 0x030000;
  c.subsystem_vendor = 0x1AF4;
  c.subsystem_id = 0x1100;
  c.command = 0x0103;
  c.capabilities = {0x01, 0x09};  // a vendor capability the simulated adapter lacks
  c.bars = {{0x10, 0xFC000008, 16u << 20}, {0x14, 0x0000C001, 256}, {0x18, 0xFEBF0000, 16u << 10},
            {0x1C, 0, 0},  {0x20, 0, 0}, {0x24, 0, 0}, {0x30, 0xFEBE0000, 64u << 10}};
  c.rom_type = 0;
  c.rom_type_secondary = 0;
  c.private_id = 3;
  c.registers = {{0xE4, 0x00400000}, {0x30, 0x00000000}};
  c.rom.assign(64u << 10, 0);
  for (std::size_t i = 0; i < c.rom.size(); ++i) c.rom[i] = static_cast<std::uint8_t>(i * 7);
  c.part = "rom";
  return c;
}

std::unique_ptr<sim::Machine> load_written(const std::vector<Card>& cards, std::string* description = nullptr) {
  for (const Card& c : cards)
    if (!c.rom.empty()) write_file(capture::image_name(c), c.rom);
  const nlohmann::json j = capture::machine_json(cards);
  write_file("machine.json", j.dump(2));
  if (description) *description = j.at("description").get<std::string>();
  return sim::load_machine_file("machine.json", nullptr);
}

TEST(CaptureFile, LoadsAsTheCardItDescribes) {
  ScratchDir dir;
  const Card c = qemu_like_card();
  auto m = load_written({c});
  auto cfg = [&](std::uint16_t at, int width) {
    std::uint32_t v = 0;
    EXPECT_EQ(m->bios_config_read(0, 2 << 3, at, width, &v), 0x00);
    return v;
  };
  EXPECT_EQ(cfg(0x00, 4), 0x51591002u);
  EXPECT_EQ(cfg(0x08, 4), 0x03000001u);
  EXPECT_EQ(cfg(0x2C, 4), 0x11001AF4u);
  EXPECT_EQ(cfg(0x04, 2), 0x0103u);
  EXPECT_EQ(cfg(0x10, 4), 0xFC000008u);
  EXPECT_EQ(cfg(0x14, 4), 0x0000C001u);
  EXPECT_EQ(cfg(0x18, 4), 0xFEBF0000u);
  EXPECT_EQ(cfg(0x30, 4), 0xFEBE0000u);
  EXPECT_EQ(cfg(0x34, 1), 0x40u);       // one capability: power management
  EXPECT_EQ(cfg(0x40, 1), 0x01u);
  EXPECT_EQ(cfg(0x41, 1), 0x00u);
  // the card's BAR sizes, not the model's
  const std::pair<std::uint16_t, std::uint32_t> sized[] = {{0x10, 0xFF000008u}, {0x18, 0xFFFFC000u}, {0x30, 0xFFFF0001u}};
  for (const auto& [at, mask] : sized) {
    EXPECT_EQ(m->bios_config_write(0, 2 << 3, at, 4, 0xFFFFFFFFu), 0x00);
    EXPECT_EQ(cfg(at, 4), mask) << "BAR " << std::hex << at;
  }
  ASSERT_EQ(m->flashes().size(), 1u);
  EXPECT_EQ(m->flashes()[0].view->part_name(), "rom");
  EXPECT_EQ(flash_diff(m->flashes()[0].view->host_view(), c.rom), "");
}

TEST(CaptureFile, BarsTheModelCannotTakeAreNamedAndLeftOut) {
  Card c = qemu_like_card();
  c.bars[0].size = 256u << 20;                     // more than the model's frame buffer
  c.bars[3] = {0x1C, 0xFE000000, 4096};            // a BAR the simulated adapter has not
  const std::vector<capture::Note> notes = capture::notes_of(c);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(capture::note_text(notes[0]),
            "bar_sizes.0x10: BAR 10h (FC000008h, 268435456 bytes) decodes more than the simulated adapter's BAR: the "
            "copy's is smaller");
  EXPECT_EQ(capture::note_text(notes[1]),
            "bars.0x1C: BAR 1Ch (FE000000h, 4096 bytes) is a BAR the simulated adapter has not: left out");
  const nlohmann::json d = capture::machine_json({c})["devices"][0];
  EXPECT_FALSE(d["bars"].contains("0x1C"));
  EXPECT_FALSE(d["bar_sizes"].contains("0x10"));
  EXPECT_EQ(d["not_captured"].size(), 2u);
}

// A BAR the copy cannot give as the card has it is named and left out; one
// smaller than the model's is written with its size, so that the copy
// decodes it at the card's address.
TEST(CaptureFile, EachBarTheCopyTakesReadsTheCardsAddress) {
  struct Case {
    const char* what;
    capture::Kind kind;
    capture::Bar bar;
    const char* note;  // "": the copy's BAR reads the card's value
  };
  const Case cases[] = {
      {"ATI: a memory BAR where the model's is an I/O BAR", capture::Kind::kAti, {0x14, 0xFEBF1000u, 4096},
       "bars.0x14: BAR 14h (FEBF1000h, 4096 bytes) is a memory BAR where the simulated adapter has an I/O BAR: left "
       "out"},
      {"ATI: an I/O BAR where the model's frame buffer is", capture::Kind::kAti, {0x10, 0x0000D001u, 0},
       "bars.0x10: BAR 10h (0000D001h) is an I/O BAR where the simulated adapter has a memory BAR: left out"},
      {"ATI: an I/O BAR where the model's register window is", capture::Kind::kAti, {0x18, 0x0000D001u, 0},
       "bars.0x18: BAR 18h (0000D001h) is an I/O BAR where the simulated adapter has a memory BAR: left out"},
      {"NVIDIA: an I/O BAR0", capture::Kind::kNvidia, {0x10, 0x0000D001u, 0},
       "bars.0x10: BAR 10h (0000D001h) is an I/O BAR where the simulated adapter has a memory BAR: left out"},
      {"ATI: BAR 14h unassigned, reading 0", capture::Kind::kAti, {0x14, 0, 0}, ""},
      {"plain: an unsized I/O BAR on a 256-byte boundary", capture::Kind::kOther, {0x14, 0x0000C001u, 0}, ""},
      {"plain: an unsized 16-byte I/O BAR", capture::Kind::kOther, {0x14, 0x0000C011u, 0},
       "bar_sizes.0x14: BAR 14h (0000C011h) is not aligned to the simulated adapter's 256-byte BAR: the copy's starts "
       "at C000h"},
      {"plain: a 4 KB memory BAR", capture::Kind::kOther, {0x10, 0xFEBF1000u, 4096}, ""},
      {"plain: a 16-byte memory BAR", capture::Kind::kOther, {0x20, 0xFEBF1230u, 16}, ""},
      {"plain: a 2 KB ROM BAR", capture::Kind::kOther, {0x30, 0xFEBF0800u, 2048}, ""},
      {"plain: a 1 MB memory BAR", capture::Kind::kOther, {0x14, 0xFEB00000u, 1u << 20}, ""},
      {"plain: a 16 MB memory BAR", capture::Kind::kOther, {0x14, 0xFD000000u, 16u << 20},
       "bar_sizes.0x14: BAR 14h (FD000000h, 16777216 bytes) decodes more than the simulated adapter's BAR: the copy's "
       "is smaller"},
      {"plain: a 128 KB ROM BAR", capture::Kind::kOther, {0x30, 0xFEA00000u, 128u << 10},
       "bar_sizes.0x30: BAR 30h (FEA00000h, 131072 bytes) decodes more than the simulated adapter's BAR: the copy's "
       "is smaller"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    ScratchDir dir;
    Card c = qemu_like_card();
    c.kind = t.kind;
    if (t.kind != capture::Kind::kAti) {
      c.vendor = t.kind == capture::Kind::kNvidia ? 0x10DE : 0x8086;
      c.bars = {{0x30, 0, 0}};
      c.rom.clear();
      c.part.clear();
    }
    bool replaced = false;
    for (capture::Bar& b : c.bars)
      if (b.offset == t.bar.offset) b = t.bar, replaced = true;
    if (!replaced) c.bars.push_back(t.bar);
    std::vector<std::string> notes;
    for (const capture::Note& n : capture::notes_of(c)) notes.push_back(capture::note_text(n));
    EXPECT_EQ(notes, *t.note ? std::vector<std::string>{t.note} : std::vector<std::string>{});
    const nlohmann::json d = capture::machine_json({c})["devices"][0];
    char key[8];
    std::snprintf(key, sizeof key, "0x%02X", t.bar.offset);
    EXPECT_EQ(d["bars"].contains(key), std::string(t.note).find("left out") == std::string::npos) << d.dump();
    auto m = load_written({c});
    if (*t.note) continue;
    std::uint32_t v = 0;
    ASSERT_EQ(m->bios_config_read(0, 2 << 3, static_cast<std::uint16_t>(t.bar.offset), 4, &v), 0x00);
    EXPECT_EQ(v & ~capture::kBarIo, t.bar.value & ~capture::kBarIo) << std::hex << v;  // an I/O BAR's bit 0 is fixed
  }
}

TEST(CaptureFile, BarSizesAreBoundedByTheModel) {
  ScratchDir dir;
  const char* cases[][2] = {
      {R"({"0x18": 131072})", "bar_sizes.0x18"},  // more than the register window
      {R"({"0x18": 12288})", "bar_sizes.0x18"},   // not a power of two
      {R"({"0x30": 1024})", "bar_sizes.0x30"},    // a ROM BAR decodes 2 KB at least
      {R"({"0x1C": 4096})", "bar_sizes.0x1C"},
  };
  for (const auto& [sizes, field] : cases) {
    SCOPED_TRACE(sizes);
    try {
      machine_from_json(machine_json({ati_device(1, 0, "0x5159", "", std::string("\"bar_sizes\": ") + sizes)}));
      ADD_FAILURE() << "accepted";
    } catch (const sim::MachineError& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
}

TEST(CaptureFile, PartialCapturesSayWhatTheCopyLacks) {
  ScratchDir dir;
  Card unassigned = qemu_like_card();
  unassigned.rom.clear();
  unassigned.notes.push_back({"ati.flash", "ROM BAR unassigned (30h reads 00000000h): ROM not read, the copy has no flash"});
  Card unknown = qemu_like_card();
  unknown.device = 3;
  unknown.name = "0000:00:03.0";
  unknown.part.clear();
  unknown.notes.push_back({"ati.flash", "flash part unknown"});
  unknown.notes.push_back({"ati.flash", "a second line on the same field"});
  unknown.notes.push_back({"ati.private_id", "I/O BAR (14h) unassigned: private ID left at 0"});
  std::string description;
  auto m = load_written({unassigned, unknown}, &description);
  EXPECT_TRUE(m->flashes().empty());  // neither copy pretends to hold a part
  EXPECT_NE(description.find("0000:00:02.0: ati.flash: ROM BAR unassigned"), std::string::npos) << description;
  EXPECT_NE(description.find("0000:00:03.0: ati.flash: flash part unknown"), std::string::npos) << description;
  // the fields are marked, and the simulated PC says so on every run
  const std::vector<std::string> said = {
      "devices[0].ati.flash: ROM BAR unassigned (30h reads 00000000h): ROM not read, the copy has no flash",
      "devices[1].ati.flash: flash part unknown; a second line on the same field",
      "devices[1].ati.private_id: I/O BAR (14h) unassigned: private ID left at 0"};
  EXPECT_EQ(m->not_captured, said);
  const nlohmann::json j = capture::machine_json({unknown});
  EXPECT_EQ(j["devices"][0]["ati"]["flash"]["part"], "none");
  EXPECT_FALSE(j["devices"][0]["ati"]["flash"].contains("image"));
  EXPECT_FALSE(capture::machine_json({qemu_like_card()})["devices"][0].contains("not_captured"));
  for (const char* marks : {R"("not_captured": ["ati.flash"])", R"("not_captured": {"ati.flash": 1})"}) {
    SCOPED_TRACE(marks);
    try {
      machine_from_json(machine_json({ati_device(1, 0, "0x5159", "", marks)}));
      ADD_FAILURE() << "accepted";
    } catch (const sim::MachineError& e) {
      EXPECT_NE(std::string(e.what()).find("not_captured"), std::string::npos) << e.what();
    }
  }
}

// The copy takes 12 capabilities: a list of more is cut there, with a note
// naming what the copy lacks; a list that loops ends where it comes back.
TEST(CaptureCapabilities, TheCopyTakesWhatTheLoaderTakes) {
  ScratchDir dir;
  Card c = qemu_like_card();
  c.capabilities = {0x09};  // not modelled: counts for nothing
  for (int i = 0; i < 14; ++i) c.capabilities.push_back(i < 12 ? 0x01 : i == 12 ? 0x05 : 0x10);
  std::vector<std::string> notes;
  for (const capture::Note& n : capture::notes_of(c)) notes.push_back(capture::note_text(n));
  EXPECT_EQ(notes, std::vector<std::string>{"capabilities: 14 capabilities the simulated PC models, which takes at "
                                            "most 12: the last 2 (msi, pcie) left out"});
  auto m = load_written({c});
  std::uint32_t v = 0;
  for (std::uint16_t at = 0x40; at < 0x100; at += 0x10) {
    ASSERT_EQ(m->bios_config_read(0, 2 << 3, at, 1, &v), 0x00);
    EXPECT_EQ(v, 0x01u) << std::hex << at;
  }
  c.capabilities.resize(13);  // 12 modelled
  EXPECT_TRUE(capture::notes_of(c).empty());
}

TEST(CaptureCapabilities, TheWalkEndsAtAnEntryAlreadySeen) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> entries;  // at 40h, 50h, ...: ID, next pointer
    std::vector<std::uint8_t> ids;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"a list that ends", {{0x01, 0x50}, {0x10, 0x00}}, {0x01, 0x10}, {}},
      {"an entry pointing at itself", {{0x01, 0x40}}, {0x01},
       {"capabilities: the list loops (40h points back to 40h): the walk stops there"}},
      {"a list pointing back to its head", {{0x01, 0x50}, {0x05, 0x60}, {0x10, 0x41}}, {0x01, 0x05, 0x10},
       {"capabilities: the list loops (60h points back to 40h): the walk stops there"}},
      {"a capability the copy has not", {{0x09, 0x50}, {0x01, 0x00}}, {0x09, 0x01},
       {"capabilities: capability 09h is not modelled and is left out of the list"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    std::array<std::uint8_t, 256> config{};
    config[0x34] = 0x40;
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      config[0x40 + 0x10 * i] = t.entries[i].first;
      config[0x41 + 0x10 * i] = t.entries[i].second;
    }
    Card c;
    capture::walk_capabilities([&](unsigned at) { return config.at(at); }, c);
    EXPECT_EQ(c.capabilities, t.ids);
    std::vector<std::string> notes;
    for (const capture::Note& n : c.notes) notes.push_back(capture::note_text(n));
    EXPECT_EQ(notes, t.notes);
  }
}

TEST(CaptureFile, NvidiaCardsKeepTheirStrap) {
  ScratchDir dir;
  Card c = qemu_like_card();
  c.kind = capture::Kind::kNvidia;
  c.vendor = 0x10DE;
  c.device_id = 0x0322;
  c.strap = 0x60000000;
  c.bars = {{0x10, 0xFD000000, 16u << 20}, {0x30, 0, 0}};
  c.rom.clear();
  const nlohmann::json j = capture::machine_json({c});
  EXPECT_EQ(j["devices"][0]["nvidia"]["strap"], "0x60000000");
  EXPECT_EQ(j["devices"][0]["bars"].size(), 1u);  // only BAR0 is modelled
  EXPECT_NO_THROW(load_written({c}));
}

// A ROM BAR larger than its part shows the part again past its top: the
// image is the part's, and the copy's ROM BAR shows it the same way. What
// the copy cannot show the same is no part of it.
TEST(CaptureFile, TheImageIsCutToItsPartOnlyWhereTheBarRepeatsIt) {
  struct Case {
    const char* what;
    const char* part;
    std::size_t read;      // bytes the ROM BAR gave
    bool mirrored;         // the second half repeats the first
    std::size_t image;     // bytes kept; 0: the part is dropped
    const char* note;
  };
  const Case cases[] = {
      {"a 64 KB part in a 128 KB BAR", "M25P05-A", 128u << 10, true, 64u << 10, ""},
      {"a 64 KB part and something else above it", "M25P05-A", 128u << 10, false, 0,
       "M25P05-A holds 65536 bytes, but the ROM BAR shows 131072 that do not repeat them"},
      {"a part as large as the BAR", "SST39VF010", 128u << 10, false, 128u << 10, ""},
      {"a part larger than the BAR", "SST39VF010", 64u << 10, false, 64u << 10, ""},
      {"a mask ROM the simulated ROM BAR cannot hold", "rom", 256u << 10, true, 0,
       "more than the simulated adapter's ROM BAR (131072)"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    ScratchDir dir;
    Card c = qemu_like_card();
    c.part = t.part;
    c.rom.resize(t.read);
    for (std::size_t i = t.read / 2; i < t.read; ++i) c.rom[i] = t.mirrored ? c.rom[i - t.read / 2] : 0xFF;
    const std::vector<std::uint8_t> read = c.rom;
    capture::fit_rom_to_part(c);
    if (t.image == 0) {
      EXPECT_EQ(c.part, "");
      ASSERT_EQ(c.notes.size(), 1u);
      EXPECT_EQ(c.notes[0].field, "ati.flash");
      EXPECT_NE(c.notes[0].line.find(t.note), std::string::npos) << c.notes[0].line;
      continue;
    }
    EXPECT_EQ(c.part, t.part);
    EXPECT_TRUE(c.notes.empty());
    ASSERT_EQ(c.rom.size(), t.image);
    // the copy's ROM BAR gives what the card's gave
    c.bars.back() = {0x30, 0xFEA00000u, t.read};  // clear of the register BAR
    c.rom_type = sim::find_serial_part(t.part) ? 6 : 4;
    auto m = load_written({c});
    ASSERT_EQ(m->bios_config_write(0, 2 << 3, 0x30, 4, 0xFEA00001u), 0x00);
    for (std::size_t at : {std::size_t{0}, read.size() / 2 - 1, read.size() / 2, read.size() - 1})
      EXPECT_EQ(m->mem_read(0xFEA00000u + static_cast<std::uint32_t>(at), 1), read[at]) << "offset " << at;
  }
}

// The registers a copy must hold for tarnex to read what it reads on the
// card: the session's own, and those the card's ASIC records name.
TEST(CaptureRegisters, TheSessionsAndThoseOfTheRecordsThatFitTheCard) {
  std::vector<ASICINFO> records(3);
  records[0].id = 0x5960;  // RV280 and its kin: flash test at 40h, init at 62h (the word at 60h)
  records[0].idmask = 0xFFF0;
  records[0].flreg = 0x40;
  records[0].ninit = 2;
  records[0].initreg[0] = 0x62;
  records[0].initreg[1] = 0x1C0;
  records[1].id = 0x5960;  // its serial record: no flash test
  records[1].idmask = 0xFFF0;
  records[1].flreg = 0xFFFF;
  records[1].ninit = 1;
  records[1].initreg[0] = 0x2000;
  records[2].id = 0x5159;  // another ASIC's
  records[2].idmask = 0xFFFF;
  records[2].flreg = 0x80;
  const std::vector<std::uint32_t> session = {0x30, 0xE4, 0x198, 0x19C, 0x1A0, 0x1C0, 0x1C4};
  EXPECT_EQ(capture::ati_registers(0x4242, records.data(), 3), session);
  EXPECT_EQ(capture::ati_registers(0x5960, nullptr, 0), session);
  const std::vector<std::uint32_t> rv280 = {0x30, 0x40, 0x60, 0xE4, 0x198, 0x19C, 0x1A0, 0x1C0, 0x1C4, 0x2000};
  EXPECT_EQ(capture::ati_registers(0x5964, records.data(), 3), rv280);
}

TEST(CapturePartOption, NamesAndAddresses) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> parts;  // per card, in capture order; empty: an error
    const char* error = "";
  };
  const Case cases[] = {
      {{"rom"}, {"rom", "", ""}},
      {{"rom", "SST39VF010"}, {"rom", "SST39VF010", ""}},
      {{"00:03.0=M25P05"}, {"", "M25P05", ""}},
      {{"0000:00:03.0=M25P05", "rom", "rom"}, {"rom", "M25P05", "rom"}},
      {{"rom", "rom", "rom", "rom"}, {}, "more part names than captured ATI and NVIDIA cards"},
      {{"00:09.0=rom"}, {}, "no captured card is 0000:00:09.0"},
      {{"00:03.0=rom", "0:3.0=rom"}, {}, "names 0000:00:03.0 twice"},
      {{"00:05.0=rom"}, {}, "0000:00:05.0 is neither ATI nor NVIDIA: its copy has no flash to name"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& o : c.options) trace += o + " ";
    SCOPED_TRACE(trace);
    // 00:02.0 and 00:03.0 ATI, 00:04.0 NVIDIA, 00:05.0 a plain device first in capture order
    std::vector<Card> cards(4);
    for (unsigned i = 0; i < 4; ++i) cards[i].name = "0000:00:0" + std::to_string((i + 3) % 4 + 2) + ".0";
    cards[1].kind = cards[2].kind = capture::Kind::kAti;
    cards[3].kind = capture::Kind::kNvidia;
    std::vector<capture::PartOption> options;
    for (const std::string& o : c.options) {
      std::string error;
      const auto p = capture::parse_part_option(o, &error);
      ASSERT_TRUE(p) << error;
      options.push_back(*p);
    }
    std::string error;
    const bool ok = capture::apply_part_options(options, cards, &error);
    EXPECT_EQ(ok, !c.parts.empty()) << error;
    if (!ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    if (c.parts.empty()) continue;  // taken where it must be refused: said above
    EXPECT_EQ(cards[0].part, "") << "the plain device";
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(cards[i + 1].part, c.parts[i]) << "card " << i;
  }
  std::string error;
  EXPECT_FALSE(capture::parse_part_option("SST39VF999", &error));
  EXPECT_NE(error.find("no part the simulated PC knows"), std::string::npos) << error;
  EXPECT_FALSE(capture::parse_part_option("1:2=rom", &error));
  EXPECT_NE(error.find("not a PCI address"), std::string::npos) << error;
  EXPECT_FALSE(capture::parse_card_name("00:20.0"));  // device 32
  EXPECT_EQ(capture::parse_card_name("01:00.0"), "0000:01:00.0");
}

}  // namespace
}  // namespace tarnex::test
