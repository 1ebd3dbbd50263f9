// The ATI serial-EEPROM engine and its serial part, driven through the
// platform's memory accessors with the register and window accesses the
// serial drivers make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "sim/ati_adapter.h"
#include "sim/machine_file.h"
#include "sim/report.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kCntl1 = 0x1C0;
constexpr DWORD kCntl2 = 0x1C4;
// These words go to kCntl1 whole through cntl1(). The commands below keep the 09h top byte and add
// low bits to it. The two page commands differ from each other just in bits 16 to 23, FFh against
// 7Fh, one less than the 256 and 128 bytes they take.
constexpr DWORD kIdle = 0x09000000;
constexpr DWORD kWriteEnable = 0x09000001;
constexpr DWORD kWriteDisable = 0x09000002;
constexpr DWORD kWriteStatus = 0x09000008;
constexpr DWORD kReadStatus = 0x09000010;
constexpr DWORD kPage256 = 0x09FF0200;
constexpr DWORD kPage128 = 0x097F0200;
// Two bits as one mask: engine_wait() goes on polling while either of them is set.
constexpr DWORD kEngineBusy = 0x1100;

// Byte i is i * 13 + seed + i / 256, cut to 8 bits. Without the last term the data would repeat
// every 256 bytes, and a page written to the wrong place could still compare equal. With it byte 0
// is 00h and byte 256 is 01h. A shorter pattern with the same seed is a prefix of a longer one,
// which several tests rely on.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 8));
  return b;
}

// One ATI adapter with a serial part, its register and ROM windows mapped.
class Engine {
 public:
  // Takes the flash fields without their braces; ati_extra is pasted after the closing brace of
  // the flash object, so it has to start with a comma. The machine must be bound before the
  // windows are mapped, because map_physical has no machine argument and works on the bound one.
  explicit Engine(const std::string& flash_json, int rom_type = 6, const std::string& ati_extra = "") {
    machine = machine_from_json(machine_json({ati_device(
        1, 0, "0x5159", "\"rom_type\": " + std::to_string(rom_type) + ", \"flash\": {" + flash_json + "}" + ati_extra)}));
    simhost::bind(machine.get());
    DWORD regs = 0, rom_bar = 0;
    machine->bios_config_read(1, 0, 0x18, 4, &regs);
    machine->bios_config_read(1, 0, 0x30, 4, &rom_bar);
    // Clears the low 11 bits, among them the enable bit, to leave the bare address. The next line
    // writes that address back with bit 0 set; without it the ROM window would read all ones.
    rom_bar &= ~0x7FFu;
    machine->bios_config_write(1, 0, 0x30, 4, rom_bar | 1);  // ROM decoding on
    reg = map_physical(regs & ~0xFu, 0x10000);
    rom = map_physical(rom_bar, 0x20000);
    adapter = static_cast<sim::AtiAdapter*>(machine->function_at(1, 0));
    // Taken before any test writes kCntl2, so restore() can put back the value the adapter started
    // with.
    saved = mmio_read32(reg, kCntl2);
  }
  // The windows are released while the machine is still bound. The machine itself is a member and
  // is destroyed after this body has run, so the binding never points at a dead object.
  ~Engine() {
    unmap_physical(reg);
    unmap_physical(rom);
    simhost::bind(nullptr);
  }

  void cntl1(DWORD v) { mmio_write32(reg, kCntl1, v); }
  DWORD cntl1() { return mmio_read32(reg, kCntl1); }
  // Puts the opcode in bits 16 to 23 and keeps the low 16 bits of the saved value; the top byte is
  // written as zero. For 05h the upper half becomes 0005h. The override stays in force for later
  // commands until restore() is called.
  void instruction(BYTE i) { mmio_write32(reg, kCntl2, (saved & 0xFFFF) | DWORD{i} << 16); }
  void restore() { mmio_write32(reg, kCntl2, saved); }
  // Set and trigger: the command, the instruction where one is given, a store to byte 0.
  void command(DWORD c, BYTE i = 0, BYTE data = 0) {
    cntl1(c);
    // Zero stands for "no override", so opcode 00h cannot be sent through this helper.
    if (i) instruction(i);
    // This store starts the transfer. The data byte matters for kWriteStatus, where it is the
    // value sent to the part; the other callers leave it at zero.
    mmio_write8(rom, 0, data);
    if (i) restore();
  }
  // Reads the part's own status register: bit 0 is busy, bit 1 the write enable latch, and 0Ch the
  // protection bits. It leaves the read command in kCntl1, so a caller that wants array contents
  // next has to select kIdle again.
  BYTE status05() {
    cntl1(kReadStatus);
    instruction(0x05);
    const BYTE s = mmio_read8(rom, 0);
    restore();
    return s;
  }
  BYTE own_status() {
    // No instruction is set here, so the byte comes back in the engine's own layout, which differs
    // from the one status05() returns.
    cntl1(kReadStatus);
    return mmio_read8(rom, 0);
  }
  // Bounded waits, in virtual time.
  bool engine_wait() {
    // The clock is virtual and moves with each register read, so the loop reaches its limit even
    // though nothing else runs.
    const std::uint64_t until = now() + sim::kNsPerS;
    while (cntl1() & kEngineBusy)
      if (now() > until) return false;
    return true;
  }
  // Waits for the part to finish its internal write or erase, which goes on after the engine has
  // shifted the last bit out. The default limit of 10 s leaves room for the slowest erase used
  // here, 2 s.
  bool chip_wait(std::uint64_t limit_ns = 10 * sim::kNsPerS) {
    const std::uint64_t until = now() + limit_ns;
    while (status05() & 0x01)
      if (now() > until) return false;
    return true;
  }
  // Returns without waiting, so the engine is normally still shifting when the caller gets
  // control. Callers wait for the engine and then for the part before they look at the contents.
  void page_write(DWORD c, DWORD offset, const Bytes& data) {
    cntl1(c);
    for (std::size_t k = 0; k < data.size(); ++k) mmio_write8(rom, offset + static_cast<DWORD>(k), data[k]);
  }
  Bytes window(DWORD offset, std::size_t n) {
    // In the read command the same window returns reply bytes instead of the array, so idle has to
    // be selected first.
    cntl1(kIdle);
    Bytes b;
    for (std::size_t k = 0; k < n; ++k) b.push_back(mmio_read8(rom, offset + static_cast<DWORD>(k)));
    return b;
  }
  // Byte k of the reply is read at window offset k. The instruction stays set for the whole loop
  // because the bytes are clocked out as they are read.
  Bytes reply(BYTE i, std::size_t n) {
    cntl1(kReadStatus);
    instruction(i);
    Bytes b;
    for (std::size_t k = 0; k < n; ++k) b.push_back(mmio_read8(rom, static_cast<DWORD>(k)));
    restore();
    return b;
  }
  std::uint64_t now() const { return machine->clock.now_ns; }
  const sim::FlashLog& log() const { return adapter->flash_log(); }
  bool logged(const std::string& text) const {
    const auto& e = log().events;
    return std::any_of(e.begin(), e.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  std::unique_ptr<sim::Machine> machine;
  // Borrowed from the machine, and valid as long as the machine is.
  sim::AtiAdapter* adapter = nullptr;
  Window reg = nullptr;
  Window rom = nullptr;
  DWORD saved = 0;
};

// Builds the flash fields for Engine. Further fields in more need their own leading comma.
std::string part(const char* name, const std::string& more = "") { return std::string("\"part\": \"") + name + "\"" + more; }

TEST(EngineWriteEnable, LatchShowsInTheStatusReadWithOverride05) {
  Engine e(part("M25P05-A"));
  EXPECT_EQ(e.status05(), 0x00);
  // Instruction 06h sets the latch, seen as bit 1 of the status; 04h below clears it again.
  e.command(kWriteEnable, 0x06);
  EXPECT_EQ(e.status05(), 0x02);
  e.command(kWriteDisable, 0x04);
  EXPECT_EQ(e.status05(), 0x00);
  // without an instruction the commands send their own
  e.command(kWriteEnable);
  EXPECT_EQ(e.status05(), 0x02);
  e.command(kWriteDisable);
  EXPECT_EQ(e.status05(), 0x00);
  EXPECT_TRUE(e.log().events.empty());
}

// The window stores cost less virtual time than the serial transfer, so the engine is still busy
// when the last one returns. At 500 ns a store, 256 stores take 128 us, while 261 bytes at 1 us
// each take 261 us.
TEST(EngineBusy, BusyBitsStayWhileTheEngineShiftsInVirtualTime) {
  struct Case {
    const char* part;
    DWORD command;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"M25P05-A", kPage256, 256}, Case{"AT25F512", kPage128, 128}}) {
    SCOPED_TRACE(c.part);
    Engine e(part(c.part));
    e.cntl1(c.command);
    const std::uint64_t t0 = e.now();
    for (std::size_t k = 0; k < c.bytes; ++k) mmio_write8(e.rom, 0x400 + static_cast<DWORD>(k), 0x00);
    EXPECT_EQ(e.cntl1() & kEngineBusy, kEngineBusy);
    ASSERT_TRUE(e.engine_wait());
    // WREN, PP and three address bytes, then the data: about a microsecond each
    const std::uint64_t shift = (c.bytes + 5) * sim::kNsPerUs;
    EXPECT_GE(e.now() - t0, shift);
    // The upper limit allows for the granularity of polling: the wait ends at the first read after
    // the bits clear.
    EXPECT_LE(e.now() - t0, shift + 2 * sim::kNsPerUs);
    EXPECT_EQ(e.cntl1(), c.command);  // the busy bits have cleared, the command stays
  }
  Engine e(part("M25P05-A"));
  e.cntl1(kIdle | kEngineBusy);  // software cannot set the busy bits
  EXPECT_EQ(e.cntl1(), kIdle);
}

// The offsets include the second half of a 256-byte page (1280h), the last 128 bytes of a 64 KiB
// part (FF80h), the last page of a 128 KiB part (1FF00h), and an address that needs A16 (10000h).
TEST(EnginePageWrite, StoresGoOutAsOnePageProgramAtTheFirstOffset) {
  struct Case {
    const char* part;
    DWORD command;
    std::size_t bytes;
    DWORD offset;
  };
  const Case cases[] = {
      {"M25P05-A", kPage256, 256, 0x1200},
      {"AT25F512", kPage128, 128, 0x1280},  // 128-byte writes into 256-byte pages
      {"M25P05", kPage128, 128, 0xFF80},
      {"Pm25LV010", kPage256, 256, 0x1FF00},
      {"25LC1024", kPage256, 256, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    Engine e(part(c.part));
    const Bytes data = pattern(c.bytes, 0x21);
    e.page_write(c.command, c.offset, data);
    ASSERT_TRUE(e.engine_wait());
    ASSERT_TRUE(e.chip_wait());
    EXPECT_EQ(e.window(c.offset, c.bytes), data);
    // Comparing the whole array, not just the page, also catches data that landed at a second
    // address. A part loaded without an image starts out as all FFh.
    Bytes expect(e.adapter->host_view().size(), 0xFF);
    std::copy(data.begin(), data.end(), expect.begin() + c.offset);
    EXPECT_EQ(e.adapter->host_view(), expect);
    EXPECT_EQ(e.log().program_operations, 1u);
    EXPECT_TRUE(e.log().events.empty());  // write enable was sent, nothing wrapped
  }
}

TEST(EnginePageWrite, ANewCommandEndsAShortPageAndExtraStoresAreDropped) {
  Engine e(part("M25P05-A"));
  e.page_write(kPage256, 0x100, pattern(10));
  e.cntl1(kIdle);  // CS# rises after ten bytes: they are programmed
  ASSERT_TRUE(e.chip_wait());
  // Eleven bytes are read for ten written: the last must still be FFh, which shows that the short
  // page was not padded with other data.
  EXPECT_EQ(e.window(0x100, 11), [] { Bytes b = pattern(10); b.push_back(0xFF); return b; }());

  e.page_write(kPage128, 0x200, pattern(130));  // two bytes more than the command asked for
  ASSERT_TRUE(e.engine_wait());
  ASSERT_TRUE(e.chip_wait());
  // The two surplus bytes would have gone to 280h and 281h. Those stay FFh, and the first bytes of
  // the page are not overwritten either.
  EXPECT_EQ(e.window(0x200, 130), [] { Bytes b = pattern(128); b.push_back(0xFF); b.push_back(0xFF); return b; }());
  EXPECT_EQ(e.log().program_operations, 2u);
}

TEST(EngineIdle, ReadsReturnTheContentsAndAStoreProgramsThatByte) {
  ScratchDir dir;
  write_file("card.rom", pattern(0x10000));
  Engine e(part("M25P05-A", ", \"image\": \"card.rom\""));
  EXPECT_EQ(e.window(0, 0x10000), pattern(0x10000));
  EXPECT_EQ(e.window(0x10000, 0x100), pattern(0x100));  // A16 is not decoded by a 64 KiB part
  e.cntl1(kIdle);
  // The dword is put together from four single bytes, lowest address in the lowest bits.
  EXPECT_EQ(mmio_read32(e.rom, 0x20), DWORD{pattern(0x24)[0x20]} | DWORD{pattern(0x24)[0x21]} << 8 |
                                           DWORD{pattern(0x24)[0x22]} << 16 | DWORD{pattern(0x24)[0x23]} << 24);

  const DWORD at = 0x1234;
  const BYTE old = pattern(0x10000)[at];
  e.cntl1(kIdle);
  mmio_write8(e.rom, at, 0x5A);  // the engine sends write enable itself
  ASSERT_TRUE(e.engine_wait());
  ASSERT_TRUE(e.chip_wait());
  // Programming can clear bits but not set them, so the result is the AND of old and new. The old
  // byte is B6h, and B6h & 5Ah gives 12h.
  EXPECT_EQ(e.window(at, 1)[0], old & 0x5A);
  e.cntl1(kIdle);
  mmio_write8(e.rom, at, 0xA5);
  ASSERT_TRUE(e.chip_wait());
  // A5h is the complement of 5Ah, so the second store clears whatever the first one left: 12h &
  // A5h is 00h. The bytes on both sides must keep their image values.
  EXPECT_EQ(e.window(at - 1, 3), (Bytes{pattern(0x10000)[at - 1], 0x00, pattern(0x10000)[at + 1]}));
  EXPECT_EQ(e.log().program_operations, 2u);
  EXPECT_FALSE(e.logged("without write enable"));
}

TEST(EngineChipErase, AnOverriddenInstructionSentByAStoreErasesTheChip) {
  struct Case {
    const char* part;
    const char* more;
    BYTE erase;
    std::uint64_t ns;
  };
  // The erase opcode depends on the part: AT25F512 takes 62h where others take C7h or 60h. The SST
  // part powers up protected, so its case switches protection off to let the erase through.
  const Case cases[] = {
      {"M25P05-A", "", 0xC7, 850 * sim::kNsPerMs},
      {"Pm25LV512", "", 0xC7, 40 * sim::kNsPerMs},
      {"AT25F512", "", 0x62, 2 * sim::kNsPerS},
      {"SST25VF512", ", \"protected\": false", 0x60, 70 * sim::kNsPerMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    ScratchDir dir;
    // An image that is not blank is needed here, since an erased part would look the same as one
    // whose erase did nothing.
    write_file("card.rom", pattern(0x10000));
    Engine e(part(c.part, std::string(", \"image\": \"card.rom\"") + c.more));
    // The write enable command serves as a carrier for any one-byte instruction: the override
    // replaces the opcode it would have sent.
    e.command(kWriteEnable, c.erase);  // no write enable yet: refused
    ASSERT_TRUE(e.engine_wait());
    EXPECT_EQ(e.status05() & 0x01, 0);
    EXPECT_TRUE(e.logged("without write enable"));

    e.command(kWriteEnable, 0x06);
    ASSERT_TRUE(e.engine_wait());
    e.command(kWriteEnable, c.erase);
    ASSERT_TRUE(e.engine_wait());
    // Measured from the end of the serial transfer, so the erase may have begun slightly before
    // t0. The 10 us allowed on either side cover that and the polling steps.
    const std::uint64_t t0 = e.now();
    EXPECT_EQ(e.status05() & 0x03, 0x03);  // busy, and WEL until the erase is done
    ASSERT_TRUE(e.chip_wait());
    EXPECT_GE(e.now() - t0, c.ns - 10 * sim::kNsPerUs);
    EXPECT_LE(e.now() - t0, c.ns + 10 * sim::kNsPerUs);
    EXPECT_EQ(e.status05(), 0x00);
    EXPECT_EQ(e.adapter->host_view(), Bytes(0x10000, 0xFF));
    EXPECT_EQ(e.log().erases, 1u);
  }
}

TEST(EngineIdentify, ReadCommandRepliesByteByByteAfterTheInstruction) {
  struct Case {
    const char* part;
    BYTE atmel;  // byte 0 of the 15h reply
    Bytes res;   // bytes 0..4 of the ABh reply: three dummies, the signature, the next byte
  };
  const Case cases[] = {
      {"M25P05-A", 0xFF, {0xFF, 0xFF, 0xFF, 0x05, 0x05}}, {"M25P05", 0xFF, {0xFF, 0xFF, 0xFF, 0x05, 0x05}},
      {"M25P10-A", 0xFF, {0xFF, 0xFF, 0xFF, 0x10, 0x10}}, {"MX25L512", 0xFF, {0xFF, 0xFF, 0xFF, 0x05, 0x05}},
      {"Pm25LV512", 0xFF, {0xFF, 0xFF, 0xFF, 0x9D, 0x7B}}, {"Pm25LV010", 0xFF, {0xFF, 0xFF, 0xFF, 0x9D, 0x7C}},
      {"SST25VF512", 0xFF, {0xFF, 0xFF, 0xFF, 0xBF, 0x48}}, {"SST25VF010", 0xFF, {0xFF, 0xFF, 0xFF, 0xBF, 0x49}},
      {"AT25F512", 0x1F, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {"AT25F1024", 0x1F, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"ICE25P05", 0xFF, {0xFF, 0xFF, 0xFF, 0x01, 0x01}}, {"25LC1024", 0xFF, {0xFF, 0xFF, 0xFF, 0x29, 0x29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    Engine e(part(c.part));
    EXPECT_EQ(e.reply(0x15, 1)[0], c.atmel);
    // the way the identification reads it: bytes 0, 1, 2 and 3 in order, then 4
    e.cntl1(kReadStatus);
    e.instruction(0xAB);
    Bytes got;
    // The order matters, because a reply byte is available once the bytes before it have been
    // clocked out. The loop reads 0 to 3 as the identification does.
    for (DWORD k = 0; k < 4; ++k) got.push_back(mmio_read8(e.rom, k));
    got.push_back(mmio_read8(e.rom, 4));
    got.push_back(mmio_read8(e.rom, 3));  // a byte already clocked in reads the same again
    e.restore();
    Bytes expect = c.res;
    expect.push_back(c.res[3]);
    EXPECT_EQ(got, expect);
  }
  Engine e(part("M25P10-A"));
  e.cntl1(kReadStatus);
  e.instruction(0x9F);
  // In ascending order the bytes are 20h, 20h, 11h and 20h; as a little-endian dword they read
  // 20112020h.
  EXPECT_EQ(mmio_read32(e.rom, 0), 0x20112020u);  // a dword read clocks bytes 0..3 in ascending order
  e.restore();
}

TEST(EngineStatus, WithoutAnOverrideTheEngineReportsBusyInBit7AndTheLatchInBit4) {
  Engine e(part("25LC1024", ", \"protected\": false"));
  EXPECT_EQ(e.own_status(), 0x00);
  e.command(kWriteEnable);
  ASSERT_TRUE(e.engine_wait());
  EXPECT_EQ(e.own_status(), 0x10);
  e.page_write(kPage256, 0x300, pattern(256));
  ASSERT_TRUE(e.engine_wait());
  // 90h is busy (80h) together with the latch (10h).
  EXPECT_EQ(e.own_status(), 0x90);  // writing; the latch clears when the write is done
  // polling re-reads byte 0 without a new command: each read asks again
  const std::uint64_t until = e.now() + 100 * sim::kNsPerMs;
  // The loop needs no body: the read in its condition both asks for a fresh status and moves the
  // clock on.
  while ((mmio_read8(e.rom, 0) & 0x80) && e.now() < until) {
  }
  EXPECT_EQ(mmio_read8(e.rom, 0), 0x00);
  EXPECT_EQ(e.window(0x300, 256), pattern(256));

  // Constructing this engine binds its machine in place of the first one, so the first is not
  // accessed after this point.
  Engine locked(part("25LC1024", ", \"protected\": true"));
  EXPECT_EQ(locked.own_status(), 0x00);  // the engine's byte has no protection bits
  EXPECT_EQ(locked.status05(), 0x0C);
}

TEST(EngineStatus, WriteStatusSendsTheStoredByte) {
  Engine e(part("SST25VF512"));  // powers up with the whole array protected
  EXPECT_EQ(e.status05(), 0x0C);
  // This part has its status register unlocked with 50h rather than 06h before a status write.
  e.command(kWriteEnable, 0x50);  // EWSR
  ASSERT_TRUE(e.engine_wait());
  e.command(kWriteStatus, 0x01, 0x00);
  ASSERT_TRUE(e.engine_wait());
  EXPECT_EQ(e.status05(), 0x00);

  Engine st(part("M25P05-A"));
  st.command(kWriteEnable);
  st.command(kWriteStatus, 0, 0x08);  // the command's own instruction, WRSR
  ASSERT_TRUE(st.engine_wait());
  ASSERT_TRUE(st.chip_wait());
  EXPECT_EQ(st.status05(), 0x08);
}

TEST(EngineStores, StoresOutsideAWriteCommandMakeNoBusTraffic) {
  ScratchDir dir;
  write_file("card.rom", pattern(0x10000));
  Engine e(part("M25P05-A", ", \"image\": \"card.rom\""));
  // The latch is set on purpose, so a program that slipped through would take effect and also
  // clear it. Finding 02h in the status at the end shows that neither happened.
  e.command(kWriteEnable);
  e.cntl1(kReadStatus);
  e.instruction(0x05);
  mmio_write8(e.rom, 0, 0x00);  // ignored in the read command
  mmio_write8(e.rom, 0x80, 0x00);
  EXPECT_EQ(e.cntl1() & kEngineBusy, 0u);
  e.restore();
  e.cntl1(kWriteDisable);
  mmio_write8(e.rom, 0x10, 0x00);  // a write command starts only at byte 0
  EXPECT_EQ(e.status05(), 0x02);
  EXPECT_EQ(e.adapter->host_view(), pattern(0x10000));
  EXPECT_EQ(e.log().program_operations, 0u);
  EXPECT_TRUE(e.log().events.empty());
}

// The erase-then-128-byte-pages sequence of the serial drivers, on a whole part.
TEST(EngineFlow, ChipEraseThenPagesWritesAWholeImageInDatasheetTime) {
  ScratchDir dir;
  write_file("card.rom", pattern(0x10000, 0x55));
  Engine e(part("M25P05-A", ", \"image\": \"card.rom\""));
  // A different seed from the old contents, so bytes left over from before the erase cannot pass
  // for the new image.
  const Bytes image = pattern(0x10000, 0x07);
  const std::uint64_t t0 = e.now();
  e.command(kWriteEnable, 0x06);
  ASSERT_TRUE(e.engine_wait());
  ASSERT_TRUE(e.chip_wait());
  e.command(kWriteEnable, 0xC7);
  ASSERT_TRUE(e.engine_wait());
  ASSERT_TRUE(e.chip_wait());
  e.cntl1(kIdle);
  for (DWORD i = 0; i < 0x10000; i += 128) {
    // The latch drops when a program or erase completes, so it has to be set again before each
    // page. Reading the status replaces the command word, which page_write() then sets anew.
    if (!(e.status05() & 0x02)) e.command(kWriteEnable, 0x06);
    e.page_write(kPage128, i, Bytes(image.begin() + i, image.begin() + i + 128));
    ASSERT_TRUE(e.engine_wait());
    ASSERT_TRUE(e.chip_wait());
    e.cntl1(kIdle);
  }
  EXPECT_EQ(e.window(0, 0x10000), image);
  EXPECT_EQ(e.log().erases, 1u);
  // 65536 bytes in pages of 128 make 512 programs.
  EXPECT_EQ(e.log().program_operations, 512u);
  const double seconds = static_cast<double>(e.now() - t0) / 1e9;
  // The lower limit is 0.85 s for the erase plus 512 times 1.4 ms, about 1.57 s in total.
  EXPECT_GT(seconds, 0.85 + 512 * 0.0014);  // bulk erase and the page programs, the bus on top
  EXPECT_LT(seconds, 2.0);
}

// ---------------------------------------------------------------------------
// Machine files, report and flash dump.

TEST(EngineMachineFile, SerialPartsLoadWithTheirPowerUpProtection) {
  struct Case {
    const char* flash;
    BYTE status;
  };
  const Case cases[] = {
      {"\"part\": \"SST25VF010\"", 0x0C},
      {"\"part\": \"SST25VF010\", \"protected\": false", 0x00},
      {"\"part\": \"M25P05-A\"", 0x00},
      {"\"part\": \"M25P05-A\", \"protected\": true", 0x0C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flash);
    Engine e(c.flash);
    EXPECT_EQ(e.status05(), c.status);
  }
  // A serial part takes no address wiring, its variant size must be a power of two, and its name
  // has to be known. The image of 10001h bytes further down is one byte too large for 64 KiB.
  const char* refused[] = {
      "\"part\": \"M25P05-A\", \"wiring\": \"remapped\"",
      "\"part\": \"M25P05-A\", \"variant\": {\"size\": 65000}",
      "\"part\": \"M25P25\"",
  };
  for (const char* flash : refused) {
    SCOPED_TRACE(flash);
    EXPECT_THROW(machine_from_json(machine_json({ati_device(1, 0, "0x5159", std::string("\"flash\": {") + flash + "}")})),
                 sim::MachineError);
  }
  ScratchDir dir;
  write_file("card.rom", pattern(0x100, 0x55));
  // The registers section presets kCntl1 with the value of kReadStatus. The first read therefore
  // returns a status of 00h, and the image's first byte, 55h, appears after idle is selected.
  Engine reading(part("M25P05-A", ", \"image\": \"card.rom\""), 6, ", \"registers\": {\"0x01C0\": \"0x09000010\"}");
  EXPECT_EQ(mmio_read8(reading.rom, 0), 0x00);  // the engine starts in the read command: its status byte
  reading.cntl1(kIdle);
  EXPECT_EQ(mmio_read8(reading.rom, 0), 0x55);

  write_file("big.rom", Bytes(0x10001, 0x00));
  EXPECT_THROW(machine_from_json(machine_json({ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"M25P05-A\", "
                                                                          "\"image\": \"big.rom\"}")})),
               sim::MachineError);
}

TEST(EngineMachineFile, ReportAndDumpShowTheSerialPart) {
  ScratchDir dir;
  write_file("card.rom", pattern(0x8000));
  Engine e(part("Pm25LV010", ", \"image\": \"card.rom\""));
  e.cntl1(kIdle);
  // Offset 8000h is the first byte past the 32 KiB image, so it goes from FFh to 00h and counts as
  // the single changed byte.
  mmio_write8(e.rom, 0x8000, 0x00);
  ASSERT_TRUE(e.chip_wait());
  const std::string report = sim::report_json(*e.machine, 0);
  EXPECT_NE(report.find("\"part\": \"Pm25LV010\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"program_operations\": 1"), std::string::npos) << report;
  EXPECT_NE(report.find("\"bytes_changed\": 1"), std::string::npos) << report;
  std::string error;
  ASSERT_TRUE(sim::dump_flash(*e.machine, dir.path(), &error)) << error;
  Bytes expect = pattern(0x8000);
  expect.resize(0x20000, 0xFF);
  expect[0x8000] = 0x00;
  EXPECT_EQ(read_bytes("b1d0.bin"), expect);
}

TEST(EngineMachineFile, AParallelAdapterKeepsItsEngineRegistersAsPlainStorage) {
  // With a parallel part and rom_type 4 the same register offset just holds what is written, and a
  // page command followed by a store raises no busy bits.
  Engine e(part("SST39VF010"), 4);
  e.cntl1(kReadStatus);
  EXPECT_EQ(e.cntl1(), kReadStatus);
  e.cntl1(kPage256);
  mmio_write8(e.rom, 0, 0x00);
  EXPECT_EQ(e.cntl1(), kPage256);  // never busy
  EXPECT_EQ(e.adapter->serial_flash(), nullptr);
}

}  // namespace
}  // namespace tarnex::test
