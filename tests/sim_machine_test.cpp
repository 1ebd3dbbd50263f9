// The simulated PC core: configuration space, decoding, ports, time, keys,
// speaker, screen and the machine-file loader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "sim/ati_adapter.h"
#include "sim/machine.h"
#include "sim/machine_file.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

using sim::Machine;

constexpr std::uint8_t kBus = 1;
constexpr std::uint8_t kDevfn = 0;        // bus 1, device 0, function 0: the ATI adapter
constexpr std::uint8_t kOtherBus = 0;
constexpr std::uint8_t kOtherDevfn = 3 << 3;  // bus 0, device 3: a plain device

// These three have to agree with the BAR values in two_device_json(). The I/O BAR reads C001h
// there because bit 0 marks it as an I/O range.
constexpr std::uint32_t kRegBase = 0xFF8F0000;  // ATI register window (64 KB)
constexpr std::uint32_t kRomBase = 0xFF8C0000;  // ATI ROM BAR (128 KB)
constexpr std::uint16_t kIoBase = 0xC000;       // ATI I/O BAR (256 bytes)

// Each byte is bits 24 to 31 of the index times the multiplier. With seed 0 the first four bytes
// are 00h, 9Eh, 3Ch and DAh, so a test that expects one of them cannot mistake an undecoded FFh
// for data.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 0) {
  std::vector<std::uint8_t> v(size);
  // a multiplicative hash: no period a board's line permutation could hide in
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 24);
  return v;
}

// One ATI adapter with explicit BARs and a flash image, and one plain device.
std::string two_device_json(const std::string& timing = "") {
  // The timing argument is a list of fields without braces; when it is empty the section is left
  // out altogether and the loader's defaults apply.
  return std::string("{") + (timing.empty() ? "" : "\"timing\": {" + timing + "}, ") +
         R"("devices": [
    { "bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159",
      "revision": "0x01", "subsystem_vendor": "0x1F3A", "subsystem_id": "0x4003",
      "capabilities": ["pm", "msi", "agp", "pcie"],
      "bars": { "0x10": "0xE0000008", "0x14": "0x0000C001", "0x18": "0xFF8F0000", "0x30": "0xFF8C0000" },
      "ati": { "private_id": 5, "flash": { "part": "SST39VF010", "image": "card.rom" } } },
    { "bus": 0, "device": 3, "kind": "other", "vendor": "0x8086", "device_id": "0x7190",
      "revision": "0x03", "class": "0x060000", "capabilities": [],
      "bars": { "0x10": "0xF4000008", "0x14": "0x0000E001", "0x30": "0xF5000000" } }
  ]})";
}

class SimMachineTest : public ::testing::Test {
 protected:
  // The image file must exist before the machine is loaded, because the JSON names card.rom and
  // the loader refuses an image it cannot read.
  void SetUp() override {
    write_file("card.rom", image_);
    m_ = machine_from_json(two_device_json());
  }

  std::uint32_t cfg(std::uint8_t bus, std::uint8_t devfn, std::uint16_t index, int width) {
    // Starts from an unlikely value, so a read that reports success without storing anything fails
    // the comparison in the caller.
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(m_->bios_config_read(bus, devfn, index, width, &v), 0x00) << "index " << index;
    return v;
  }
  void set_cfg(std::uint8_t bus, std::uint8_t devfn, std::uint16_t index, int width, std::uint32_t value) {
    // Expects success for absent functions too: the BIOS reports no error for a write that reaches
    // nobody.
    EXPECT_EQ(m_->bios_config_write(bus, devfn, index, width, value), 0x00) << "index " << index;
  }
  std::uint32_t ati(std::uint16_t index, int width) { return cfg(kBus, kDevfn, index, width); }
  void set_ati(std::uint16_t index, int width, std::uint32_t value) { set_cfg(kBus, kDevfn, index, width, value); }
  // Bit 0 of the ROM BAR is its enable bit. The window decodes when this bit and the memory bit of
  // the command register are both set.
  void enable_rom() { set_ati(0x30, 4, kRomBase | 1); }

  // Declared first, so the scratch directory exists before the other members are built and is
  // removed after the machine is gone.
  ScratchDir dir_;
  // Shorter than the 128 KiB part it is loaded into, which the loader accepts.
  std::vector<std::uint8_t> image_ = pattern(40000);
  std::unique_ptr<Machine> m_;
};

// ---------------------------------------------------------------------------
// Configuration space

TEST_F(SimMachineTest, ReadOnlyFieldsKeepTheirValue) {
  struct Field {
    std::uint8_t offset;
    int width;
    std::uint32_t expected;
  };
  // read each field, write its complement by both routes, read it again
  const Field checked[] = {
      {0x00, 2, 0x1002}, {0x02, 2, 0x5159}, {0x06, 2, 0x0010}, {0x08, 1, 0x01}, {0x0B, 1, 0x03},
      {0x0A, 1, 0x00},   {0x0E, 1, 0x00},   {0x2C, 4, 0x40031F3A}, {0x34, 1, 0x40}, {0x3D, 1, 0x00},
      {0x40, 2, 0x5001},
  };
  // Writing the complement tries to flip each bit of the field, so a single writable bit is enough
  // to fail the second comparison.
  for (const Field& f : checked) {
    SCOPED_TRACE(testing::Message() << "offset " << std::hex << int(f.offset));
    EXPECT_EQ(ati(f.offset, f.width), f.expected);
    set_ati(f.offset, f.width, ~f.expected);
    // Bit 31 enables the access, bit 16 selects bus 1, and device and function are zero. The low
    // byte is the register offset.
    m_->port_write(0xCF8, 4, 0x80010000u | f.offset);
    // The low two bits of the offset choose the data port: offset 0Bh goes through CFFh, offset
    // 02h through CFEh.
    m_->port_write(static_cast<std::uint16_t>(0xCFC + (f.offset & 3)), f.width, ~f.expected);
    EXPECT_EQ(ati(f.offset, f.width), f.expected);
  }
}

TEST_F(SimMachineTest, CommandRegisterTakesOnlyItsControlBits) {
  set_ati(0x04, 2, 0xFFFF);
  EXPECT_EQ(ati(0x04, 2), 0x07FFu);  // bits 11-15 are reserved
  set_ati(0x04, 2, 0x0000);
  EXPECT_EQ(ati(0x04, 2), 0x0000u);
  // Register 05h is the upper byte of the command word, so writing 04h there sets bit 10 and
  // leaves the lower byte alone.
  set_ati(0x05, 1, 0x04);  // interrupt disable, as a byte
  EXPECT_EQ(ati(0x04, 2), 0x0400u);
}

// Sizing works by writing all ones and reading back the bits that stuck. For 128 MB the address
// part is F8000000h, and the type bits in the low nibble come back unchanged: F8000008h. The I/O
// BARs read back just 16 address bits, so 256 bytes give 0000FF01h.
TEST_F(SimMachineTest, BarsReadBackTheirSizeMaskWithTypeBits) {
  struct Bar {
    std::uint8_t bus, devfn, offset;
    std::uint32_t initial, all_ones, zero;
  };
  const Bar bars[] = {
      {kBus, kDevfn, 0x10, 0xE0000008, 0xF8000008, 0x00000008},  // 128 MB prefetchable frame buffer
      {kBus, kDevfn, 0x14, 0x0000C001, 0x0000FF01, 0x00000001},  // 256 bytes of I/O
      {kBus, kDevfn, 0x18, 0xFF8F0000, 0xFFFF0000, 0x00000000},  // 64 KB registers
      {kBus, kDevfn, 0x30, 0xFF8C0000, 0xFFFE0001, 0x00000000},  // 128 KB ROM, enable bit writable
      {kOtherBus, kOtherDevfn, 0x10, 0xF4000008, 0xFFF00008, 0x00000008},
      {kOtherBus, kOtherDevfn, 0x14, 0x0000E001, 0x0000FF01, 0x00000001},
      {kOtherBus, kOtherDevfn, 0x30, 0xF5000000, 0xFFFF0001, 0x00000000},
      {kOtherBus, kOtherDevfn, 0x18, 0x00000000, 0x00000000, 0x00000000},  // no BAR there
  };
  for (const Bar& b : bars) {
    SCOPED_TRACE(testing::Message() << "bus " << int(b.bus) << " BAR " << std::hex << int(b.offset));
    EXPECT_EQ(cfg(b.bus, b.devfn, b.offset, 4), b.initial);
    set_cfg(b.bus, b.devfn, b.offset, 4, 0xFFFFFFFF);
    EXPECT_EQ(cfg(b.bus, b.devfn, b.offset, 4), b.all_ones);
    // After zero is written the type bits must still read as before, since they are fixed:
    // 00000008h for a prefetchable memory BAR, 00000001h for I/O.
    set_cfg(b.bus, b.devfn, b.offset, 4, 0);
    EXPECT_EQ(cfg(b.bus, b.devfn, b.offset, 4), b.zero);
    // Putting the first value back shows that sizing leaves no trace once the address is restored.
    set_cfg(b.bus, b.devfn, b.offset, 4, b.initial);
    EXPECT_EQ(cfg(b.bus, b.devfn, b.offset, 4), b.initial);
  }
}

TEST_F(SimMachineTest, InterruptLineIsWritableAndThePinIsNot) {
  // One word write covers both registers: 0Bh lands in the line at 3Ch, and FFh is offered to the
  // pin at 3Dh, which ignores it.
  set_ati(0x3C, 2, 0xFF0B);
  EXPECT_EQ(ati(0x3C, 1), 0x0Bu);
  EXPECT_EQ(ati(0x3D, 1), 0x00u);
}

TEST_F(SimMachineTest, AbsentFunctionsReadAllOnesAndTheBiosSucceeds) {
  // bus 5 has nothing; bus 1 device 0 has no function 1
  for (const auto& [bus, devfn] : {std::pair<int, int>{5, 0x08}, {1, 0x01}}) {
    SCOPED_TRACE(testing::Message() << "bus " << bus << " devfn " << devfn);
    const auto b = static_cast<std::uint8_t>(bus);
    const auto df = static_cast<std::uint8_t>(devfn);
    EXPECT_EQ(cfg(b, df, 0x00, 1), 0xFFu);
    EXPECT_EQ(cfg(b, df, 0x02, 2), 0xFFFFu);
    EXPECT_EQ(cfg(b, df, 0x00, 4), 0xFFFFFFFFu);
    // The write succeeds, yet the following read still gives FFh: no storage appears behind an
    // absent function.
    set_cfg(b, df, 0x3C, 1, 0x0B);
    EXPECT_EQ(cfg(b, df, 0x3C, 1), 0xFFu);
    // Builds the address from its parts: bus from bit 16, device from bit 11, function from bit 8.
    // Bus 5 with devfn 08h is device 1, function 0, and gives 80050800h.
    m_->port_write(0xCF8, 4, 0x80000000u | bus << 16 | (devfn >> 3) << 11 | (devfn & 7) << 8);
    EXPECT_EQ(m_->port_read(0xCFC, 4), 0xFFFFFFFFu);
    EXPECT_EQ(m_->port_read(0xCFE, 2), 0xFFFFu);
    EXPECT_EQ(m_->port_read(0xCFF, 1), 0xFFu);
  }
}

// Status 87h covers two mistakes: a register number past FFh, and a word or dword that is not
// aligned to its own width. Word access at 03h and dword access at 02h are refused, though both
// lie inside the header.
TEST_F(SimMachineTest, BiosRefusesBadRegisterNumbers) {
  std::uint32_t v = 0;
  EXPECT_EQ(m_->bios_config_read(kBus, kDevfn, 0x100, 1, &v), 0x87);
  EXPECT_EQ(m_->bios_config_read(kBus, kDevfn, 0x03, 2, &v), 0x87);
  EXPECT_EQ(m_->bios_config_read(kBus, kDevfn, 0x02, 4, &v), 0x87);
  EXPECT_EQ(m_->bios_config_write(kBus, kDevfn, 0x3D, 2, 0), 0x87);
  EXPECT_EQ(ati(0x3C, 1), 0x00u);
}

TEST_F(SimMachineTest, ConfigurationPortsReadEachByteLane) {
  struct Lane {
    std::uint8_t offset;  // written to CF8h with its low bits, as family detection does
    std::uint16_t port;
    int width;
    std::uint32_t expected;
  };
  const Lane lanes[] = {
      {0x0B, 0xCFF, 1, 0x03},       {0x34, 0xCFC, 1, 0x40},   {0x41, 0xCFD, 1, 0x50},
      {0x51, 0xCFD, 1, 0x60},       {0x08, 0xCFC, 1, 0x01},   {0x0A, 0xCFE, 1, 0x00},
      {0x00, 0xCFC, 2, 0x1002},     {0x02, 0xCFE, 2, 0x5159}, {0x00, 0xCFC, 4, 0x51591002},
      {0x2C, 0xCFC, 4, 0x40031F3A},
  };
  for (const Lane& l : lanes) {
    SCOPED_TRACE(testing::Message() << "offset " << std::hex << int(l.offset) << " port " << l.port);
    const std::uint32_t address = 0x80000000u | 1u << 16 | l.offset;
    // The low two bits of the offset are stored in CF8h and read back, but the byte lane is chosen
    // by the data port. Offset 0Bh with port CFFh therefore reads byte 0Bh, not a byte three
    // further on.
    m_->port_write(0xCF8, 4, address);
    EXPECT_EQ(m_->port_read(0xCF8, 4), address);
    EXPECT_EQ(m_->port_read(l.port, l.width), l.expected);
  }
  // writes go through the lanes too, with the same writable bits
  m_->port_write(0xCF8, 4, 0x8001003C);
  m_->port_write(0xCFC, 1, 0x0A);
  // Port CFDh reaches 3Dh, the read-only pin, so 07h is dropped and the word at 3Ch reads 000Ah.
  m_->port_write(0xCFD, 1, 0x07);
  EXPECT_EQ(ati(0x3C, 2), 0x000Au);
  m_->port_write(0xCF8, 4, 0x80010004);
  m_->port_write(0xCFC, 2, 0x0000);
  EXPECT_EQ(ati(0x04, 2), 0x0000u);
}

TEST_F(SimMachineTest, ConfigurationDataWithoutTheEnableBitReachesNoDevice) {
  m_->port_write(0xCF8, 4, 0x0001003C);  // bit 31 clear
  EXPECT_EQ(m_->port_read(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m_->port_read(0xCFC, 1), 0xFFu);
  // The address names the interrupt line, a writable register, so its staying at zero proves the
  // write was held back by the clear enable bit.
  m_->port_write(0xCFC, 1, 0x0A);
  EXPECT_EQ(ati(0x3C, 1), 0x00u);
}

TEST(SimMachineCapabilities, ListFollowsTheFileOrder) {
  ScratchDir dir;
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", "", R"("capabilities": ["pm", "msi", "agp", "pcie"])"),
                                           ati_device(2, 0, "0x5159", "", R"("capabilities": [])")}));
  std::uint32_t v = 0;
  std::vector<std::uint32_t> ids;
  m->bios_config_read(1, 0, 0x34, 1, &v);
  // Follows the linked list: the byte at each entry is the capability ID, the next byte the offset
  // of the following entry, and zero ends it. The limit of eight IDs stops the loop if the entries
  // ever formed a ring.
  for (std::uint32_t at = v; at != 0 && ids.size() < 8;) {
    m->bios_config_read(1, 0, static_cast<std::uint16_t>(at), 1, &v);
    ids.push_back(v);
    m->bios_config_read(1, 0, static_cast<std::uint16_t>(at + 1), 1, &at);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x01, 0x05, 0x02, 0x10}));
  m->bios_config_read(1, 0, 0x06, 2, &v);
  // Bit 4 of the status register announces a capability list. It has to agree with the pointer at
  // 34h, and both are clear for the adapter with an empty list.
  EXPECT_EQ(v & 0x10, 0x10u);
  m->bios_config_read(2, 0, 0x34, 1, &v);
  EXPECT_EQ(v, 0u);
  m->bios_config_read(2, 0, 0x06, 2, &v);
  EXPECT_EQ(v & 0x10, 0u);
}

// The index counts matches by bus and not by position in the file. Index 0 of 5159h is the device
// on bus 0, although the file lists it second.
TEST(SimMachineFindDevice, CountsMatchesInBusOrder) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"devices": [
    {"bus": 2, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159"},
    {"bus": 0, "device": 5, "function": 1, "kind": "other", "vendor": "0x1002", "device_id": "0x5159"},
    {"bus": 1, "device": 4, "kind": "ati", "vendor": "0x1002", "device_id": "0x5960"},
    {"bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159"}]})");
  struct Want {
    std::uint16_t device_id, index;
    std::uint8_t status, bus, devfn;
  };
  // For the first match devfn is 5 << 3 | 1, or 29h. Index 3 runs past the three matches and gives
  // status 86h, as does a device ID that no entry has.
  const Want wants[] = {
      {0x5159, 0, 0x00, 0, 5 << 3 | 1}, {0x5159, 1, 0x00, 1, 0}, {0x5159, 2, 0x00, 2, 0},
      {0x5159, 3, 0x86, 0, 0},          {0x5960, 0, 0x00, 1, 4 << 3}, {0x5961, 0, 0x86, 0, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(testing::Message() << std::hex << w.device_id << " index " << w.index);
    std::uint8_t bus = 0, devfn = 0;
    ASSERT_EQ(m->bios_find_device(w.device_id, 0x1002, w.index, &bus, &devfn), w.status);
    // Bus and devfn carry a result just when the search succeeds, so failed searches are not
    // compared further.
    if (w.status != 0) continue;
    EXPECT_EQ(bus, w.bus);
    EXPECT_EQ(devfn, w.devfn);
  }
  std::uint8_t bus = 0, devfn = 0;
  // Vendor FFFFh is what an empty slot reads as. It is refused with a status of its own rather
  // than reported as not found.
  EXPECT_EQ(m->bios_find_device(0xFFFF, 0xFFFF, 0, &bus, &devfn), 0x83);  // bad vendor ID
}

// ---------------------------------------------------------------------------
// Memory and I/O decoding

TEST_F(SimMachineTest, MemoryDecodesOnlyWhileTheDeviceIsEnabled) {
  // Stored while decoding is still on, so the cases below can tell a decoded read from FFFFFFFFh.
  m_->mem_write(kRegBase + 0x40, 4, 0x12345678);
  struct Case {
    const char* name;
    std::uint16_t command;
    std::uint32_t rom_bar;
    std::uint32_t reg, rom;  // register 40h and ROM byte 1 as read
  };
  // Bit 1 of the command word is the memory enable: 0007h has it, 0005h and 0001h do not. The ROM
  // byte used is 9Eh, and it shows in just the first case, where both enables are set.
  const Case cases[] = {
      {"memory on, ROM enabled", 0x0007, kRomBase | 1, 0x12345678, image_[1]},
      {"memory on, ROM disabled", 0x0007, kRomBase, 0x12345678, 0xFF},
      {"memory off, ROM enabled", 0x0005, kRomBase | 1, 0xFFFFFFFF, 0xFF},
      {"memory off, ROM disabled", 0x0001, kRomBase, 0xFFFFFFFF, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ati(0x04, 2, c.command);
    set_ati(0x30, 4, c.rom_bar);
    EXPECT_EQ(m_->mem_read(kRegBase + 0x40, 4), c.reg);
    EXPECT_EQ(m_->mem_read(kRomBase + 1, 1), c.rom);
  }
  // a write while memory decoding is off goes nowhere
  set_ati(0x04, 2, 0x0005);
  m_->mem_write(kRegBase + 0x40, 4, 0xCAFEF00D);
  // Decoding has to be switched on again to look at the register. Its old value shows that the
  // write in between was lost, not merely delayed.
  set_ati(0x04, 2, 0x0007);
  EXPECT_EQ(m_->mem_read(kRegBase + 0x40, 4), 0x12345678u);
}

TEST_F(SimMachineTest, UnclaimedAddressesReadAllOnesAndSwallowWrites) {
  // Lies outside both devices' BARs, so the write has no taker and the reads that follow see a
  // floating bus.
  m_->mem_write(0x000C0000, 4, 0);
  EXPECT_EQ(m_->mem_read(0x000C0000, 1), 0xFFu);
  EXPECT_EQ(m_->mem_read(0x000C0000, 2), 0xFFFFu);
  EXPECT_EQ(m_->mem_read(0x000C0000, 4), 0xFFFFFFFFu);
  // just past the register window
  EXPECT_EQ(m_->mem_read(kRegBase + 0x10000, 4), 0xFFFFFFFFu);
}

TEST_F(SimMachineTest, MovingABarTakesEffectAtOnce) {
  enable_rom();
  m_->mem_write(kRegBase + 0x40, 4, 0x0BADF00D);
  // Register contents belong to the adapter and not to the address: the value stored through the
  // old base is read back through the new one, and the old base reads all ones straight away.
  set_ati(0x18, 4, 0xFF900000);
  EXPECT_EQ(m_->mem_read(kRegBase + 0x40, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m_->mem_read(0xFF900040, 4), 0x0BADF00Du);
  // Carries the new base and the enable bit in one write; a value without bit 0 would move the ROM
  // and switch it off at the same time.
  set_ati(0x30, 4, 0xFFA00001);
  EXPECT_EQ(m_->mem_read(kRomBase, 1), 0xFFu);
  EXPECT_EQ(m_->mem_read(0xFFA00000, 4),
            static_cast<std::uint32_t>(image_[0] | image_[1] << 8 | image_[2] << 16 | image_[3] << 24));
}

TEST_F(SimMachineTest, ReportListsEachRegisterTheRunReached) {
  m_->mem_write(kRegBase + 0x40, 4, 0x11223344);
  m_->mem_write(kRegBase + 0x41, 1, 0xAB);  // a byte lane: recorded as the whole register
  m_->mem_read(kRegBase + 0x42, 2);
  m_->mem_write(kRegBase + 0x40, 2, 0x5566);
  m_->mem_read(kRegBase + 0xE4, 4);
  m_->mem_read(kRegBase + 0xE6, 1);
  const auto r = nlohmann::json::parse(sim::report_json(*m_, 0));
  ASSERT_EQ(r["adapters"].size(), 1u);  // the other device has no register window
  const auto& a = r["adapters"][0];
  EXPECT_EQ(a["kind"], "ati");
  const auto& regs = a["registers"];
  EXPECT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs["0x40"], (nlohmann::json{{"reads", 1}, {"writes", 3}, {"first_written", 0x11223344},
                                            {"last_written", 0x11225566}, {"final", 0x11225566}}));
  EXPECT_EQ(regs["0xE4"], (nlohmann::json{{"reads", 2}, {"writes", 0}}));  // read only: no values
}

// The platform binding: a mapping is a window onto the bus, decoded at each access.
class SimPlatformTest : public SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    // Binding comes after the base class has loaded the machine, since m_ is null until then.
    simhost::bind(m_.get());
  }
  // Unbinds before the fixture's members are destroyed, so the platform layer is not left with a
  // pointer to a deleted machine.
  void TearDown() override { simhost::bind(nullptr); }
};

TEST_F(SimPlatformTest, WindowsDecodeAtAccessTime) {
  const Window rom = map_physical(kRomBase, 0x20000);  // the ROM BAR is not enabled yet
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(mmio_read8(rom, 2), 0xFF);
  enable_rom();
  EXPECT_EQ(mmio_read8(rom, 2), image_[2]);
  // Bytes 2 and 3 of the image are 3Ch and DAh, which make DA3Ch as a little-endian word.
  EXPECT_EQ(mmio_read16(rom, 2), image_[2] | image_[3] << 8);
  set_ati(0x30, 4, 0xFFA00001);  // moved away under the window
  EXPECT_EQ(mmio_read8(rom, 2), 0xFF);
  set_ati(0x30, 4, kRomBase | 1);
  EXPECT_EQ(mmio_read8(rom, 2), image_[2]);
  EXPECT_TRUE(unmap_physical(rom));
  // Reading through a window while nothing decodes behind it is ordinary bus behaviour and must
  // not be recorded as a fault.
  EXPECT_TRUE(m_->faults().empty());
}

TEST_F(SimPlatformTest, AccessOutsideAWindowIsAFault) {
  const Window reg = map_physical(kRegBase, 0x10000);
  ASSERT_NE(reg, nullptr);
  // Faults are also printed to stderr. Capturing keeps them out of the test output and allows the
  // check of the message text below.
  testing::internal::CaptureStderr();
  // Four bytes from FFFEh would end at 10002h, past the 10000h-byte window. An access that starts
  // inside but ends outside is refused as a whole and reads all ones.
  EXPECT_EQ(mmio_read32(reg, 0xFFFE), 0xFFFFFFFFu);  // straddles the end
  mmio_write8(reg, 0x10000, 0);
  EXPECT_TRUE(unmap_physical(reg));
  // Unmapping a second time fails through its return value and adds no fault. The three faults
  // counted below are the straddling read, the store past the end and the read after unmapping.
  EXPECT_FALSE(unmap_physical(reg));
  EXPECT_EQ(mmio_read8(reg, 0), 0xFF);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(m_->faults().size(), 3u);
  EXPECT_NE(m_->faults()[0].find("outside a window of 65536 bytes"), std::string::npos);
  EXPECT_NE(m_->faults()[2].find("not mapped"), std::string::npos);
  EXPECT_NE(err.find("tarnex-sim: memory access at offset 65534"), std::string::npos);
}

TEST_F(SimMachineTest, IoBarDecodesOnlyWithCommandBitZero) {
  EXPECT_EQ(m_->port_read(kIoBase + 0xE0, 4) >> 16 & 0xF, 5u);  // private ID
  // The byte at E2h holds bits 16 to 23 of the dword at E0h, so the same ID appears in its low
  // nibble without a shift.
  EXPECT_EQ(m_->port_read(kIoBase + 0xE2, 1) & 0xF, 5u);
  // Clears bit 0 of the command word, the I/O enable, and leaves memory decoding on.
  set_ati(0x04, 2, 0x0006);
  EXPECT_EQ(m_->port_read(kIoBase + 0xE0, 4), 0xFFFFFFFFu);
  set_ati(0x04, 2, 0x0007);
  set_ati(0x14, 4, 0x0000D001);
  EXPECT_EQ(m_->port_read(kIoBase + 0xE0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m_->port_read(0xD0E0, 4) >> 16 & 0xF, 5u);
}

TEST_F(SimMachineTest, DefaultBarsAreDistinctAndDecode) {
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159"), ati_device(2, 0, "0x5159"),
                                           ati_device(3, 0, "0x5159")}));
  struct Range {
    std::uint64_t base, size;
  };
  std::vector<Range> ranges;
  for (std::uint8_t bus = 1; bus <= 3; ++bus) {
    // Gives the sizes of the frame buffer, register and ROM BARs; the I/O BAR is checked on its
    // own because its address goes through the ports.
    for (const auto& [offset, size] : {std::pair<int, std::uint64_t>{0x10, 128u << 20}, {0x18, 64u << 10}, {0x30, 128u << 10}}) {
      std::uint32_t v = 0;
      m->bios_config_read(bus, 0, static_cast<std::uint16_t>(offset), 4, &v);
      // The mask for the size removes the type and enable bits as well, because they lie far below
      // the smallest range tested, 64 KB.
      const std::uint64_t base = v & ~static_cast<std::uint32_t>(size - 1);
      EXPECT_NE(base, 0u);
      EXPECT_EQ(base % size, 0u);
      ranges.push_back({base, size});
    }
    std::uint32_t io = 0;
    m->bios_config_read(bus, 0, 0x14, 4, &io);
    EXPECT_EQ(io & 1, 1u);
    EXPECT_EQ(m->port_read(static_cast<std::uint16_t>((io & ~0xFFu) + 0xE0), 4) >> 16 & 0xF, 0u);
  }
  // Compares each pair once. Two ranges are apart when one ends at or before the start of the
  // other, so ranges that merely touch are accepted.
  for (std::size_t i = 0; i < ranges.size(); ++i)
    for (std::size_t j = i + 1; j < ranges.size(); ++j)
      EXPECT_TRUE(ranges[i].base + ranges[i].size <= ranges[j].base || ranges[j].base + ranges[j].size <= ranges[i].base)
          << "ranges " << i << " and " << j << " overlap";
  // each adapter's register window answers at its own default address
  std::uint32_t reg1 = 0, reg2 = 0;
  m->bios_config_read(1, 0, 0x18, 4, &reg1);
  m->bios_config_read(2, 0, 0x18, 4, &reg2);
  // Each adapter gets its own value at the same register offset. Both are written before either is
  // read, so a shared window would show the second value twice.
  m->mem_write(reg1 + 0x40, 4, 0x11111111);
  m->mem_write(reg2 + 0x40, 4, 0x22222222);
  EXPECT_EQ(m->mem_read(reg1 + 0x40, 4), 0x11111111u);
  EXPECT_EQ(m->mem_read(reg2 + 0x40, 4), 0x22222222u);
}

// ---------------------------------------------------------------------------
// Time

TEST(SimMachineTime, RefreshBitTogglesEvery15085ns) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"timing": {"port_ns": 1}, "devices": []})");
  std::vector<std::uint64_t> toggles;
  std::uint32_t last = m->port_read(0x61, 1) & 0x10;
  while (toggles.size() < 6) {
    const std::uint32_t now = m->port_read(0x61, 1) & 0x10;
    // The time is taken after the read has been charged. The expected times are exact multiples of
    // 15085, so the bit reflects the clock at the end of the access, not at its start.
    if (now != last) toggles.push_back(m->clock.now_ns);
    last = now;
  }
  for (std::size_t k = 0; k < toggles.size(); ++k) EXPECT_EQ(toggles[k], (k + 1) * 15085) << "toggle " << k;
}

TEST(SimMachineTime, EachAccessCostsItsKindsTime) {
  ScratchDir dir;
  // The costs are all different, so an operation charged at the wrong rate cannot come out right
  // by chance.
  auto m = machine_from_json(
      R"({"timing": {"mmio_ns": 7, "port_ns": 11, "config_ns": 13, "clock_ns": 17, "key_ns": 19}, "devices": [
        {"bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159"}]})");
  // A key read or key test on an empty script ends the run, so the two key operations need keys to
  // be waiting.
  m->set_keys("abc");
  std::uint32_t v = 0;
  std::uint8_t b = 0, df = 0;
  struct Op {
    const char* name;
    std::function<void()> run;
    std::uint64_t ns, mmio, port, config;
  };
  // Configuration through port CFCh is charged and counted as a port access; the config counter
  // belongs to the BIOS calls. Speaker changes take no time, and a sleep takes exactly its length.
  const Op ops[] = {
      {"memory read", [&] { m->mem_read(0x12345678, 4); }, 7, 1, 0, 0},
      {"memory write", [&] { m->mem_write(0x12345678, 1, 0); }, 7, 1, 0, 0},
      {"port read", [&] { m->port_read(0x61, 1); }, 11, 0, 1, 0},
      {"port write", [&] { m->port_write(0xEB, 1, 0); }, 11, 0, 1, 0},
      {"configuration port", [&] { m->port_read(0xCFC, 4); }, 11, 0, 1, 0},
      {"BIOS read", [&] { m->bios_config_read(1, 0, 0, 4, &v); }, 13, 0, 0, 1},
      {"BIOS write", [&] { m->bios_config_write(1, 0, 0x3C, 1, 1); }, 13, 0, 0, 1},
      {"BIOS find", [&] { m->bios_find_device(0x5159, 0x1002, 0, &b, &df); }, 13, 0, 0, 1},
      {"clock", [&] { m->clock91(); }, 17, 0, 0, 0},
      {"key read", [&] { m->key_read(false); }, 19, 0, 0, 0},
      {"key test", [&] { m->key_waiting(); }, 19, 0, 0, 0},
      {"sleep", [&] { m->sleep_ms(3); }, 3000000, 0, 0, 0},
      {"speaker", [&] { m->speaker_on(4000); m->speaker_off(); }, 0, 0, 0, 0},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    const std::uint64_t t = m->clock.now_ns;
    // A copy and not a reference: the differences below need the counts from before the operation.
    const sim::Counters c = m->counters;
    op.run();
    EXPECT_EQ(m->clock.now_ns - t, op.ns);
    EXPECT_EQ(m->counters.mmio - c.mmio, op.mmio);
    EXPECT_EQ(m->counters.port - c.port, op.port);
    EXPECT_EQ(m->counters.config - c.config, op.config);
  }
  // without a timing section: 500, 1000 and 1500 ns
  auto d = machine_from_json(R"({"devices": []})");
  d->mem_read(0, 1);
  d->port_read(0x61, 1);
  d->bios_config_read(0, 0, 0, 1, &v);
  // One access of each kind: 500 + 1000 + 1500 ns.
  EXPECT_EQ(d->clock.now_ns, 3000u);
}

TEST(SimMachineTime, Clock91StepsByFivePerBiosTickFromTheFirstCall) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"timing": {"clock_ns": 1}, "devices": []})");
  constexpr std::uint64_t tick = 54925400;
  // 100 ms is about 1.8 ticks, so the first call falls in tick 1 and makes that the zero point.
  m->sleep_ms(100);  // the program starts part-way into tick 1
  EXPECT_EQ(m->clock91(), 0u);
  // The call itself takes 1 ns before the clock is read, so it sees 2 ticks less 1 ns and is still
  // in tick 1. The call after it lands exactly on tick 2 and returns 5.
  m->clock.now_ns = 2 * tick - 2;
  EXPECT_EQ(m->clock91(), 0u);  // read at 2 ticks - 1 ns
  EXPECT_EQ(m->clock91(), 5u);  // read on the tick
  m->clock.now_ns = 20 * tick - 1;
  // The read falls on tick 20, which is 19 ticks after the zero point: 19 * 5 is 95.
  EXPECT_EQ(m->clock91(), 95u);
  m->sleep_ms(1000);
  // One second later the clock is a little past tick 38, so the value is 37 * 5 = 185. Part of a
  // tick does not count.
  EXPECT_EQ(m->clock91(), 185u);  // 1 s is 18.2 ticks
}

// ---------------------------------------------------------------------------
// Keys, speaker, screen

TEST(SimMachineKeys, EscapesDecode) {
  struct Row {
    const char* text;
    std::string keys;
  };
  // The row with the zero byte gives its length explicitly, because a string built from a plain
  // literal would end at the zero and lose the second code.
  const Row rows[] = {
      {"y", "y"},
      {R"(a\\b)", "a\\b"},
      {R"(1\n\r)", "1\n\r"},
      {R"(\x41\x7a)", "Az"},
      {R"(\x00\x3B)", std::string("\0\x3B", 2)},  // an extended key: F1
      {R"(\xff)", "\xFF"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(sim::decode_keys(r.text), r.keys) << r.text;
  // An unknown letter, one hex digit instead of two, a character that is not hex, and an escape
  // cut off by the end of the text: the four ways to break an escape tried here.
  for (const char* bad : {R"(\q)", R"(\x4)", R"(\xg1)", R"(a\x)"}) {
    SCOPED_TRACE(bad);
    try {
      sim::decode_keys(bad);
      ADD_FAILURE() << "accepted";
    } catch (const sim::MachineError& e) {
      EXPECT_NE(std::string(e.what()).find("keys: unknown escape"), std::string::npos) << e.what();
    }
  }
}

TEST(SimMachineKeys, ScriptIsReadInOrderAndAnEmptyScriptEndsTheRun) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"devices": []})");
  m->set_keys(sim::decode_keys(R"(ab\x00;)"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(m->key_read(false), 'a');
  EXPECT_TRUE(m->key_waiting());
  EXPECT_EQ(m->keys_left(), 3u);  // testing does not consume
  EXPECT_EQ(m->key_read(true), 'b');
  EXPECT_EQ(m->key_read(false), 0);
  EXPECT_EQ(m->key_read(false), ';');
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "b");
  EXPECT_EQ(m->keys_left(), 0u);

  // the message names the console's last line of text, colour sequences left out
  const struct {
    const char* console;
    const char* said;
  } waits[] = {
      {"", "tarnex-sim: the program waits for a key and the key script is empty; give the answer with --keys\n"},
      {"ROM size = 1\nContinue anyway? [y|n]",
       "tarnex-sim: the program waits for a key at \"Continue anyway? [y|n]\" and the key script is empty; "
       "give the answer with --keys\n"},
      {"\n\x1b[0;5;91;40mE\x1b[0;91;40mRROR 12345\r\n\n  \n",
       "tarnex-sim: the program waits for a key at \"ERROR 12345\" and the key script is empty; "
       "give the answer with --keys\n"},
      {"\nPress \x01 key", "tarnex-sim: the program waits for a key at \"Press \\x01 key\" and the key script is "
                          "empty; give the answer with --keys\n"},
  };
  for (const auto& w : waits) {
    m->console_output(w.console, std::strlen(w.console));
    for (const bool by_test : {false, true}) {
      SCOPED_TRACE(std::string(by_test ? "key test: " : "key read: ") + w.console);
      testing::internal::CaptureStderr();
      int status = -1;
      try {
        if (by_test) m->key_waiting();
        else m->key_read(false);
      } catch (const sim::ProgramExit& e) {
        status = e.status;
      }
      EXPECT_EQ(status, 125);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), w.said);
    }
  }
  EXPECT_EQ(m->key_waits, 12u);
}

TEST(SimMachineKeys, PlatformCallsReachTheScript) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"devices": []})");
  m->set_keys("1y");
  simhost::bind(m.get());
  testing::internal::CaptureStdout();
  EXPECT_EQ(kb_hit(), 1);
  EXPECT_EQ(kb_getch(), '1');
  EXPECT_EQ(kb_getche(), 'y');
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "y");
  testing::internal::CaptureStderr();
  // The exit travels as an exception through the platform call, so the test can catch it instead
  // of losing the whole process.
  EXPECT_THROW(kb_hit(), sim::ProgramExit);
  testing::internal::GetCapturedStderr();
  simhost::bind(nullptr);
}

TEST(SimMachineSpeaker, TonesRecordStartLengthAndPitch) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"devices": []})");
  m->sleep_ms(1);
  m->speaker_on(4000);
  m->sleep_ms(10);
  m->speaker_off();
  // Must not add a second entry or alter the first one: three tones are expected in total.
  m->speaker_off();  // already off: no tone
  m->sleep_ms(300);
  m->speaker_on(4000);
  m->sleep_ms(5);
  // Changing the pitch closes the running tone at 316 ms and opens the next at the same instant,
  // with no gap between them.
  m->speaker_on(2000);  // a new pitch ends the running tone
  m->sleep_ms(2);
  m->speaker_off();
  ASSERT_EQ(m->tones().size(), 3u);
  const std::uint64_t ms = 1000000;
  EXPECT_EQ(m->tones()[0].start_ns, 1 * ms);
  EXPECT_EQ(m->tones()[0].length_ns, 10 * ms);
  EXPECT_EQ(m->tones()[0].pitch_hz, 4000u);
  // The first tone runs from 1 to 11 ms, and 300 ms of silence follow, which gives 311. The
  // figures are exact because speaker calls cost no time.
  EXPECT_EQ(m->tones()[1].start_ns, 311 * ms);
  EXPECT_EQ(m->tones()[1].length_ns, 5 * ms);
  EXPECT_EQ(m->tones()[2].start_ns, 316 * ms);
  EXPECT_EQ(m->tones()[2].length_ns, 2 * ms);
  EXPECT_EQ(m->tones()[2].pitch_hz, 2000u);
}

TEST(SimMachineScreen, CharactersShowWithTheirAttributesAndStayAtTheCursor) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"devices": []})");
  testing::internal::CaptureStdout();
  // Attribute 8Ch splits into blink (bit 7), background 0 and foreground Ch. In terminal codes
  // these are 5, 40 and 91.
  m->video_write('E', 0x8C);  // blinking light red on black
  m->set_cursor(0, 1);
  m->video_write('R', 0x0C);
  // Writing does not move the cursor, so this lands on the R. On the terminal it takes a backspace
  // first, which is the \b in the expected text. 1Eh is background 1 and foreground Eh, codes 44
  // and 93.
  m->video_write('X', 0x1E);  // same cursor: written over
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[0;5;91;40mE\x1b[0m"
            "\x1b[0;91;40mR\x1b[0m"
            "\b\x1b[0;93;44mX\x1b[0m");
  // The screen list records writes and not cells: the R that was overwritten keeps its entry, and
  // X is the third.
  ASSERT_EQ(m->screen().size(), 3u);
  EXPECT_EQ(m->screen()[0].column, 0u);
  EXPECT_EQ(m->screen()[2].column, 1u);
  EXPECT_EQ(m->screen()[2].character, 'X');
  EXPECT_EQ(m->screen()[2].attribute, 0x1E);
  // Starts from values the cursor does not have, so a call that stored nothing would be noticed.
  unsigned row = 9, column = 9;
  m->cursor(&row, &column);
  EXPECT_EQ(row, 0u);
  EXPECT_EQ(column, 1u);
}

TEST(SimMachineScreen, ReportKeepsCodePageCharacters) {
  ScratchDir dir;
  auto m = machine_from_json(R"({"devices": []})");
  testing::internal::CaptureStdout();
  // A lone DBh byte is not valid UTF-8 and cannot stand in a JSON string as it is. The report has
  // to convert it, or the parse below would throw.
  m->video_write('\xDB', 0x07);  // a block character, not UTF-8
  testing::internal::GetCapturedStdout();
  const auto report = nlohmann::json::parse(sim::report_json(*m, 0));
  ASSERT_EQ(report["screen"].size(), 1u);
  EXPECT_EQ(report["screen"][0]["attribute"], 7);
  EXPECT_TRUE(report["screen"][0]["char"].is_string());
}

// ---------------------------------------------------------------------------
// Machine files

constexpr const char* kAtiHead = R"("bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159")";

// The text in more follows directly after the fixed fields, so it must start with a comma.
std::string one_ati(const std::string& more) { return std::string("{\"devices\": [{") + kAtiHead + more + "}]}"; }
std::string with_flash(const std::string& flash) { return one_ati(", \"ati\": {\"flash\": {" + flash + "}}"); }

// count adapters on buses 1.., the first `barred` with all four BARs given
std::string many_ati(int count, int barred) {
  std::vector<std::string> devices;
  for (int i = 0; i < count; ++i) {
    char bars[200];
    // The steps keep the ranges apart: frame buffers lie 128 MB from each other, and each adapter
    // has a block of 40000h for its registers and, 20000h above them, its ROM. Adapter 9 has its
    // registers at F0240000h. The frame buffers stay below F0000000h for up to fourteen adapters.
    std::snprintf(bars, sizeof bars,
                  R"("bars": {"0x10": "0x%08X", "0x14": "0x%04X", "0x18": "0x%08X", "0x30": "0x%08X"})",
                  0x80000000u + i * 0x08000000u, 0x8001 + i * 0x100, 0xF0000000u + i * 0x40000u,
                  0xF0020000u + i * 0x40000u);
    // Bus numbers start at 1, so index i sits on bus i + 1. Adapters from index barred on get no
    // bars section and depend on the default addresses.
    devices.push_back(ati_device(i + 1, 0, "0x5159", "", i < barred ? bars : ""));
  }
  return machine_json(devices);
}

TEST(SimMachineFile, ErrorsNameTheField) {
  ScratchDir dir;
  write_file("small.rom", std::vector<std::uint8_t>{0x55, 0xAA, 0x01});
  write_file("big.rom", std::vector<std::uint8_t>(0x10001, 0));
  write_file("mid.rom", std::vector<std::uint8_t>(40000, 0));
  struct Row {
    const char* name;
    std::string json;
    const char* message;
  };
  const Row rows[] = {
      {"not JSON", "{\"devices\": [", "not valid JSON"},
      {"number past a double", R"({"description": 1e400})", "not valid JSON"},
      {"unknown top field", R"({"devices": [], "colour": 1})", "colour: unknown field"},
      {"control bytes in a field name", std::string("{\"devices\": [], \"col\\u0000our\\u001b[2J\": 1}"),
       "col\\x00our\\x1B[2J: unknown field"},
      {"unknown device field", one_ati(R"(, "colour": 1)"), "devices[0].colour: unknown field"},
      {"unknown flash field", with_flash(R"("part": "SST39VF010", "size": 1)"), "devices[0].ati.flash.size: unknown field"},
      {"unknown timing field", R"({"timing": {"flash_ns": 1}})", "timing.flash_ns: unknown field"},
      {"devices not a list", R"({"devices": {}})", "devices: must be a list"},
      {"device not an object", R"({"devices": [1]})", "devices[0]: must be an object"},
      {"bus as a word", R"({"devices": [{"bus": "one"}]})", "devices[0].bus: \"one\" is not a number"},
      {"bus as a boolean", R"({"devices": [{"bus": true}]})", "devices[0].bus: must be a number or a hex string"},
      {"bus as a fraction", R"({"devices": [{"bus": 1.5}]})", "devices[0].bus: must be a number or a hex string"},
      {"kind as a number", R"({"devices": [{"bus": 1, "device": 0, "kind": 3}]})", "devices[0].kind: must be a string"},
      {"protected as a word", with_flash(R"("part": "SST39VF010", "protected": "yes")"),
       "devices[0].ati.flash.protected: must be true or false"},
      {"capabilities as a word", one_ati(R"(, "capabilities": "pm")"), "devices[0].capabilities: must be a list"},
      {"capability unknown", one_ati(R"(, "capabilities": ["pm", "usb"])"), "devices[0].capabilities[1]: must be pm, agp"},
      {"bus 256", R"({"devices": [{"bus": 256}]})", "devices[0].bus: out of range"},
      {"device 32", R"({"devices": [{"bus": 0, "device": "0x20"}]})", "devices[0].device: out of range"},
      {"function 8", R"({"devices": [{"bus": 0, "device": 1, "function": 8}]})", "devices[0].function: out of range"},
      {"negative device", R"({"devices": [{"bus": 0, "device": -1}]})", "devices[0].device: must not be negative"},
      {"vendor too wide", R"({"devices": [{"bus": 0, "device": 1, "kind": "other", "vendor": "0x10000"}]})",
       "devices[0].vendor: out of range"},
      {"rom_type 16", one_ati(R"(, "ati": {"rom_type": 16})"), "devices[0].ati.rom_type: out of range"},
      {"timing too slow", R"({"timing": {"mmio_ns": 2000000}})", "timing.mmio_ns: out of range"},
      {"port time zero", R"({"timing": {"port_ns": 0}})", "timing.port_ns: must be at least 1"},
      {"memory time zero", R"({"timing": {"mmio_ns": 0}})", "timing.mmio_ns: must be at least 1"},
      {"clock time zero", R"({"timing": {"clock_ns": 0}})", "timing.clock_ns: must be at least 1"},
      {"unknown kind", R"({"devices": [{"bus": 0, "device": 1, "kind": "matrox"}]})",
       "devices[0].kind: must be ati, nvidia or other"},
      {"ati section on another kind",
       R"({"devices": [{"bus": 0, "device": 1, "kind": "other", "vendor": 1, "device_id": 2, "ati": {}}]})",
       "devices[0].ati: only for kind ati"},
      {"unknown part", with_flash(R"("part": "SST99XX")"), "devices[0].ati.flash.part: unknown part \"SST99XX\""},
      {"boot block lock on a part without one", with_flash(R"("part": "SST39VF010", "boot_block_locked": true)"),
       "devices[0].ati.flash.boot_block_locked: this part has no boot-block lockout"},
      {"boot block lock as a word", with_flash(R"("part": "AT49F512", "boot_block_locked": "yes")"),
       "devices[0].ati.flash.boot_block_locked: must be true or false"},
      {"unknown timing class", with_flash(R"("part": "SST39VF010", "timing_class": "slow")"),
       "devices[0].ati.flash.timing_class: must be typical or max"},
      {"unknown machine timing class", R"({"timing_class": 2})", "timing_class: must be a string"},
      {"unknown wiring", with_flash(R"("part": "SST39VF010", "wiring": "crossed")"),
       "devices[0].ati.flash.wiring: must be straight, remapped or inverted"},
      {"duplicate function",
       machine_json({ati_device(1, 0, "0x5159"), ati_device(2, 0, "0x5159"), ati_device(1, 0, "0x5960")}),
       "devices[2]: another device has this bus, device and function"},
      {"missing bus", R"({"devices": [{"device": 0}]})", "devices[0].bus: is required"},
      {"missing device", R"({"devices": [{"bus": 0}]})", "devices[0].device: is required"},
      {"missing kind", R"({"devices": [{"bus": 0, "device": 0}]})", "devices[0].kind: is required"},
      {"missing vendor", R"({"devices": [{"bus": 0, "device": 0, "kind": "other"}]})", "devices[0].vendor: is required"},
      {"missing device_id", R"({"devices": [{"bus": 0, "device": 0, "kind": "other", "vendor": 1}]})",
       "devices[0].device_id: is required"},
      {"bad hex digit", R"({"devices": [{"bus": 0, "device": 0, "kind": "other", "vendor": "0x10G2"}]})",
       "devices[0].vendor: \"0x10G2\" is not a number"},
      {"bare hex prefix", R"({"devices": [{"bus": "0x", "device": 0}]})", "devices[0].bus: \"0x\" is not a number"},
      {"bad hex in a BAR", one_ati(R"(, "bars": {"0x10": "0xE000000Z"})"), "devices[0].bars.0x10: \"0xE000000Z\" is not"},
      {"BAR between slots", one_ati(R"(, "bars": {"0x12": 0})"), "devices[0].bars.0x12: a BAR is at"},
      {"BAR the adapter lacks", one_ati(R"(, "bars": {"0x1C": "0xF0000000"})"),
       "devices[0].bars.0x1C: the adapter has no BAR here"},
      {"register not aligned", one_ati(R"(, "ati": {"registers": {"0x0041": 0}})"),
       "devices[0].ati.registers.0x0041: register offsets are multiples of 4"},
      {"image missing", with_flash(R"("part": "SST39VF010", "image": "nowhere.rom")"),
       "devices[0].ati.flash.image: cannot read image \"./nowhere.rom\""},
      {"image a device node", with_flash(R"("part": "SST39VF010", "image": "/dev/zero")"),
       "devices[0].ati.flash.image: \"/dev/zero\" is not a regular file"},
      {"image a directory", with_flash(R"("part": "SST39VF010", "image": "/")"),
       "devices[0].ati.flash.image: \"/\" is not a regular file"},
      {"image larger than the part", with_flash(R"("part": "SST39VF512", "image": "big.rom")"),
       "devices[0].ati.flash.image: is larger than the part"},
      {"image larger than the variant", with_flash(R"("part": "SST39VF010", "image": "mid.rom", "variant": {"size": 32768})"),
       "devices[0].ati.flash.image: is larger than the part"},
      {"image without a part", with_flash(R"("image": "small.rom")"), "devices[0].ati.flash.image: needs a part"},
      {"variant size not a power of two", with_flash(R"("part": "SST39VF010", "variant": {"size": 100000})"),
       "devices[0].ati.flash.variant.size: must be a power of two"},
      {"serial variant smaller than its page", with_flash(R"("part": "M25P05-A", "variant": {"size": 64})"),
       "devices[0].ati.flash.variant.size: is smaller than the part's 256-byte page"},
      {"one-byte serial EEPROM", with_flash(R"("part": "25LC1024", "variant": {"size": 1})"),
       "devices[0].ati.flash.variant.size: is smaller than the part's 256-byte page"},
      {"stuck bits without offset", with_flash(R"("part": "SST39VF010", "faults": {"stuck_bits": [{"mask": 1}]})"),
       "devices[0].ati.flash.faults.stuck_bits[0].offset: is required"},
      {"keys with a bad escape", R"({"keys": "y\\q"})", "keys: unknown escape \\q"},
      {"ninth adapter without BARs", many_ati(9, 8),
       "devices[8].bars: only the first 8 adapters get default BAR addresses"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      machine_from_json(r.json);
      ADD_FAILURE() << "accepted: " << r.json;
    } catch (const sim::MachineError& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

TEST(SimMachineFile, NumbersMayBeHexDecimalStringsOrJsonNumbers) {
  ScratchDir dir;
  // Mixes the accepted forms: hex strings with either case of x, a decimal string, and plain
  // numbers. Vendor 4098 is 1002h.
  auto m = machine_from_json(R"({"devices": [
    {"bus": "0x02", "device": "3", "function": 1, "kind": "other", "vendor": 4098, "device_id": "0X5159",
     "class": "0x030000", "command": "0x0003"}]})");
  std::uint32_t v = 0;
  ASSERT_EQ(m->bios_config_read(2, 3 << 3 | 1, 0x00, 4, &v), 0);
  EXPECT_EQ(v, 0x51591002u);
  m->bios_config_read(2, 3 << 3 | 1, 0x04, 2, &v);
  EXPECT_EQ(v, 0x0003u);
  m->bios_config_read(2, 3 << 3 | 1, 0x08, 4, &v);
  // The class code fills the upper three bytes of this register and the revision the lowest, which
  // is zero because the file gives none.
  EXPECT_EQ(v, 0x03000000u);
}

TEST(SimMachineFile, DefaultsFillWhatTheFileLeavesOut) {
  ScratchDir dir;
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159")}));
  std::uint32_t v = 0;
  m->bios_config_read(1, 0, 0x04, 2, &v);
  // I/O, memory and bus mastering are on by default, so a device's windows decode without any
  // setup by the test.
  EXPECT_EQ(v, 0x0007u);
  m->bios_config_read(1, 0, 0x08, 4, &v);
  EXPECT_EQ(v, 0x03000000u);
  m->bios_config_read(1, 0, 0x34, 1, &v);  // pm, then agp
  EXPECT_EQ(v, 0x40u);
  // The second list entry is at 50h, after the first at 40h; ID 02h there is the agp capability.
  m->bios_config_read(1, 0, 0x50, 1, &v);
  EXPECT_EQ(v, 0x02u);
  EXPECT_TRUE(m->flashes().empty());  // no flash section: no part
  EXPECT_EQ(m->timing.mmio_ns, 500u);
}

// The machine's timing class holds for every part unless its flash section
// picks its own; a locked boot block is the flash section's.
TEST(SimMachineFile, TimingClassAndBootBlockLockReachTheParts) {
  ScratchDir dir;
  auto m = machine_from_json(
      "{\"timing_class\": \"max\", " +
      machine_json({ati_device(1, 0, "0x5159", R"("flash": {"part": "AT49F512", "boot_block_locked": true})"),
                    ati_device(2, 0, "0x5159", R"("flash": {"part": "AT49F512", "timing_class": "typical"})"),
                    ati_device(3, 0, "0x4150", R"("rom_type": 12, "flash": {"part": "M25P05-A"})")})
          .substr(1));
  auto* a = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0));
  auto* b = dynamic_cast<sim::AtiAdapter*>(m->function_at(2, 0));
  auto* c = dynamic_cast<sim::AtiAdapter*>(m->function_at(3, 0));
  ASSERT_TRUE(a && b && c && a->flash() && b->flash() && c->serial_flash());
  EXPECT_EQ(a->flash()->times().chip_erase_ns, a->flash()->row().max.chip_erase_ns);
  EXPECT_TRUE(a->flash()->boot_block_locked());
  EXPECT_EQ(b->flash()->times().chip_erase_ns, b->flash()->row().chip_erase_ns);
  EXPECT_FALSE(b->flash()->boot_block_locked());
  EXPECT_EQ(c->serial_flash()->times().chip_erase_ns, c->serial_flash()->part().max.chip_erase_ns);
}

// The limit of eight concerns default addresses alone. Ten adapters load when each brings its own
// BARs, and the last one's register base is F0000000h + 9 * 40000h.
TEST(SimMachineFile, AdaptersBeyondTheDefaultSlotsLoadWhenTheirBarsAreGiven) {
  ScratchDir dir;
  auto m = machine_from_json(many_ati(10, 10));
  EXPECT_EQ(m->devices().size(), 10u);
  std::uint32_t v = 0;
  m->bios_config_read(10, 0, 0x18, 4, &v);
  EXPECT_EQ(v, 0xF0240000u);
}

}  // namespace
}  // namespace tarnex::test
