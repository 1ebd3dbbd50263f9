// Linux backend: the pure helpers, and the whole PCI / port / mapping path
// run against a fake sysfs tree whose config and resource files are plain
// files (pread, pwrite and mmap work on them as on the kernel's).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ati/aticmd.h"
#include "front/tarnex.h"
#include "nv/dspcfg.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "platform/linux/linux_host.h"
#include "platform/platform.h"
#include "settings/options.h"

namespace tarnex {
namespace {

using linuxhost::MemoryBar;
using linuxhost::Resource;
using linuxhost::WindowPlan;

// ---- sysfs resource files --------------------------------------------------

TEST(ResourceFile, Parses) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Resource> expected;
  };
  const Case cases[] = {
      {"two lines",
       "0x00000000e0000000 0x00000000e7ffffff 0x0000000000042208\n"
       "0x000000000000c000 0x000000000000c0ff 0x0000000000040101\n",
       {{0xE0000000, 0xE7FFFFFF, 0x42208}, {0xC000, 0xC0FF, 0x40101}}},
      {"no final newline", "0x10 0x1f 0x200", {{0x10, 0x1F, 0x200}}},
      {"unassigned line kept in place",
       "0x0 0x0 0x0\n0x000000400000000 0x00000040007ffff 0x140204\n",
       {{0, 0, 0}, {0x400000000ull, 0x40007FFFFull, 0x140204}}},
      {"stops at a malformed line", "0x10 0x1f 0x200\nnonsense\n0x20 0x2f 0x200\n",
       {{0x10, 0x1F, 0x200}}},
      {"trailing field rejects the line", "0x10 0x1f 0x200 0x5\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const std::vector<Resource> got = linuxhost::parse_resource(c.text);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.expected[i].start) << c.name << " line " << i;
      EXPECT_EQ(got[i].end, c.expected[i].end) << c.name << " line " << i;
      EXPECT_EQ(got[i].flags, c.expected[i].flags) << c.name << " line " << i;
    }
  }
  EXPECT_EQ((Resource{0, 0, 0}).size(), 0u);
  EXPECT_EQ((Resource{0xFF8F0000, 0xFF8FFFFF, 0x200}).size(), 0x10000u);
}

// ---- BARs and windows ------------------------------------------------------

void put32(BYTE* header, unsigned offset, DWORD value) {
  for (int i = 0; i < 4; ++i) header[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

TEST(MemoryBars, DecodesConfigHeaderWithKernelSizes) {
  BYTE header[64] = {};
  header[0x0B] = 0x03;  // display controller
  put32(header, 0x10, 0xD000000C);  // 64-bit prefetchable, upper half at 14h
  put32(header, 0x14, 0x00000001);
  put32(header, 0x18, 0x0000E001);  // I/O: not memory
  put32(header, 0x1C, 0xFE9F0000);  // 32-bit, moved away from the kernel's address
  put32(header, 0x20, 0x00000000);  // unassigned
  put32(header, 0x30, 0xFEA00001);  // ROM, enabled
  std::vector<Resource> res(7);
  res[0] = {0x1D0000000ull, 0x1DFFFFFFFull, 0x14220C};
  res[2] = {0xE000, 0xE0FF, 0x40101};
  res[3] = {0xFEAF0000, 0xFEAFFFFF, 0x40200};
  res[6] = {0xFEA00000, 0xFEA1FFFF, 0x4E200};
  const unsigned files = 1u << 0 | 1u << 2 | 1u << 3;
  const std::vector<MemoryBar> bars = linuxhost::memory_bars(4, header, res, files);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].index, 0);
  EXPECT_EQ(bars[0].address, 0x1D0000000ull);
  EXPECT_EQ(bars[0].size, 0x10000000u);
  EXPECT_TRUE(bars[0].kernel_file);
  EXPECT_EQ(bars[1].index, 3);
  EXPECT_EQ(bars[1].address, 0xFE9F0000u);
  EXPECT_EQ(bars[1].size, 0x10000u);  // a BAR's size does not change when it moves
  EXPECT_FALSE(bars[1].kernel_file);
  EXPECT_EQ(bars[2].index, linuxhost::kRomResource);
  EXPECT_EQ(bars[2].address, 0xFEA00000u);
  EXPECT_EQ(bars[2].size, 0x20000u);
  EXPECT_FALSE(bars[2].kernel_file);  // no resource6 file
  for (const MemoryBar& b : bars) {
    EXPECT_EQ(b.device, 4u);
    EXPECT_TRUE(b.display);
  }

  // The boot adapter's ROM line points at the shadow copy: its size says
  // nothing about the ROM BAR.
  res[6] = {0xC0000, 0xDFFFF, 0x4E202};
  const std::vector<MemoryBar> shadowed = linuxhost::memory_bars(0, header, res, files);
  EXPECT_EQ(shadowed.back().size, 0u);
}

TEST(MemoryBars, DecodesBridgesAsBridges) {
  // A bridge: BARs 10h and 14h only; 18h..24h are bus numbers and forwarding
  // windows, and its ROM BAR sits at 38h.
  BYTE header[64] = {};
  header[0x0B] = 0x06;
  header[0x0E] = 0x81;  // type 1, multi-function
  put32(header, 0x10, 0xFEA00000);
  put32(header, 0x14, 0x00000000);
  put32(header, 0x18, 0x00020100);  // primary 0, secondary 1, subordinate 2
  put32(header, 0x20, 0xFE90FE80);  // memory window FE800000..FE9FFFFF
  put32(header, 0x24, 0xFFF1FFF1);
  put32(header, 0x30, 0xFEB00000);  // upper I/O halves, never a ROM BAR
  put32(header, 0x38, 0xFEC00000);
  std::vector<Resource> res(7);
  res[0] = {0xFEA00000, 0xFEA00FFF, 0x40200};
  res[6] = {0xFEC00000, 0xFEC07FFF, 0x46200};
  const std::vector<MemoryBar> bars = linuxhost::memory_bars(2, header, res, 1u);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].index, 0);
  EXPECT_EQ(bars[0].size, 0x1000u);
  EXPECT_FALSE(bars[0].display);
  EXPECT_EQ(bars[1].index, linuxhost::kRomResource);
  EXPECT_EQ(bars[1].address, 0xFEC00000u);
  EXPECT_EQ(bars[1].size, 0x8000u);

  // A 64-bit BAR in the last slot of a bridge has no upper half to borrow.
  put32(header, 0x14, 0xD0000004);
  const std::vector<MemoryBar> last = linuxhost::memory_bars(2, header, res, 1u);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[1].index, 1);
  EXPECT_EQ(last[1].address, 0xD0000000u);

  // A header type the backend does not know has no BARs at all.
  header[0x0E] = 0x7F;
  EXPECT_TRUE(linuxhost::memory_bars(2, header, res, 1u).empty());
}

TEST(MemoryBars, WritableConfigRegisters) {
  using linuxhost::config_register_writable;
  struct Case {
    BYTE header_type;
    unsigned offset;
    bool writable;
  };
  const Case cases[] = {
      {0, 0x04, true},  {0, 0x05, true},  {0, 0x06, false}, {0, 0x0C, false}, {0, 0x10, true},
      {0, 0x27, true},  {0, 0x28, false}, {0, 0x30, true},  {0, 0x33, true},  {0, 0x3C, false},
      {0, 0xE0, true},  {0, 0xE7, true},  {0, 0xE8, false}, {0, 0xDF, false}, {1, 0x04, true},
      {1, 0x14, true},  {1, 0x18, false}, {1, 0x20, false}, {1, 0x38, false}, {1, 0xE0, false},
      {2, 0x10, true},  {2, 0x14, false}, {0x7F, 0x10, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(config_register_writable(c.header_type, c.offset), c.writable)
        << "type " << int{c.header_type} << " offset " << std::hex << c.offset;
}

TEST(SystemRam, FromProcIomem) {
  const std::string iomem =
      "00000000-00000fff : Reserved\n"
      "00001000-0009fbff : System RAM\n"
      "000c0000-000c95ff : Video ROM\n"
      "00100000-bffdffff : System RAM\n"
      "  01000000-01ffffff : Kernel code\n"
      "100000000-13fffffff : System RAM\n"
      "fd000000-fdffffff : 0000:00:02.0\n"
      "feb00000-febfffff : PCI Bus 0000:01\n"
      "  feb00000-feb0ffff : System RAM\n"  // nested: still RAM
      "garbage line\n"
      "00000000-00000000 : System RAM (not quite)\n";
  const std::vector<linuxhost::Range> ram = linuxhost::system_ram(iomem);
  ASSERT_EQ(ram.size(), 4u);
  EXPECT_EQ(ram[0].start, 0x1000u);
  EXPECT_EQ(ram[0].end, 0x9FBFFu);
  EXPECT_EQ(ram[1].end, 0xBFFDFFFFu);
  EXPECT_EQ(ram[2].start, 0x100000000ull);
  EXPECT_EQ(ram[3].start, 0xFEB00000u);
}

TEST(MemoryBars, PlansWindows) {
  std::vector<MemoryBar> bars(7);
  bars[0] = {0, 2, 0xFF8F0000, 0x10000, true, true};      // 64 KB registers, kernel file
  bars[1] = {0, 6, 0xFF8C0000, 0x20000, false, true};     // ROM: /dev/mem
  bars[2] = {1, 0, 0xFE000000, 0, false, true};           // size unknown
  bars[3] = {2, 0, 0xFD000000, 0x1000000, true, true};    // a GPU's 16 MB register BAR0
  bars[4] = {3, 0, 0xFEBF0000, 0x1000, true, false};      // not a display adapter
  bars[5] = {4, 0, 0xE0000000, 0x100000, true, true};     // another device's BAR placed over its end
  bars[6] = {5, 0, 0xE00FF800, 0x1000, true, false};
  const std::vector<linuxhost::Range> ram = {{0x1000, 0x9FBFF}, {0x100000, 0xBFFDFFFF}};
  bars.push_back({6, 0, 0xBFF00000, 0x200000, true, true});  // placed over the end of RAM
  using W = WindowPlan;
  struct Case {
    const char* name;
    DWORD address;
    DWORD length;
    W::Refusal refusal;
    W::Source source;
    std::uint64_t offset;
    DWORD backed;
    std::size_t bar;
  };
  const Case cases[] = {
      {"128 KB over a 64 KB BAR", 0xFF8F0000, 0x20000, W::kMappable, W::kResourceFile, 0, 0x10000, 0},
      {"inside the BAR", 0xFF8F8000, 0x1000, W::kMappable, W::kResourceFile, 0x8000, 0x1000, 0},
      {"tail of the BAR", 0xFF8FF000, 0x2000, W::kMappable, W::kResourceFile, 0xF000, 0x1000, 0},
      {"ROM BAR", 0xFF8C0000, 0x20000, W::kMappable, W::kDevMem, 0xFF8C0000, 0x20000, 1},
      {"32 MB asked of a 16 MB BAR0", 0xFD000000, 0x2000000, W::kMappable, W::kResourceFile, 0, 0x1000000, 3},
      {"unknown size", 0xFE000000, 0x20000, W::kUnknownSize, W::kDevMem, 0xFE000000, 0, 2},
      {"nobody's address", 0x80000000, 0x20000, W::kNoBar, W::kDevMem, 0x80000000, 0, 0},
      {"address 0", 0x00000000, 0x20000, W::kNoBar, W::kDevMem, 0, 0, 0},
      {"just past the BAR", 0xFF900000, 0x100, W::kNoBar, W::kDevMem, 0xFF900000, 0, 0},
      {"another kind of device", 0xFEBF0000, 0x100, W::kNotDisplay, W::kDevMem, 0xFEBF0000, 0, 4},
      {"reaching the next device's BAR", 0xE00FF000, 0x2000, W::kOtherBar, W::kDevMem, 0xE00FF000, 0x1000, 6},
      {"over System RAM", 0xBFF00000, 0x1000, W::kSystemRam, W::kDevMem, 0xBFF00000, 0x1000, 7},
  };
  for (const Case& c : cases) {
    const WindowPlan p = linuxhost::plan_window(bars, ram, c.address, c.length);
    EXPECT_EQ(p.refusal, c.refusal) << c.name;
    if (c.refusal != W::kNoBar) {
      EXPECT_EQ(p.bar, c.bar) << c.name;
    }
    if (c.refusal != W::kMappable) continue;
    EXPECT_EQ(p.source, c.source) << c.name;
    EXPECT_EQ(p.file_offset, c.offset) << c.name;
    EXPECT_EQ(p.backed, c.backed) << c.name;
  }
}

TEST(Window, AccessesStayInsideTheBackedPart) {
  alignas(4) BYTE memory[16];
  for (int i = 0; i < 16; ++i) memory[i] = static_cast<BYTE>(0x10 + i);
  PhysWindow w;
  w.length = 32;  // the second half has no hardware behind it
  w.backed = 16;
  w.base = memory;

  EXPECT_EQ(mmio_read32(&w, 0), 0x13121110u);
  EXPECT_EQ(mmio_read32(&w, 12), 0x1F1E1D1Cu);
  EXPECT_EQ(mmio_read16(&w, 14), 0x1F1Eu);
  EXPECT_EQ(mmio_read32(&w, 1), 0x14131211u);  // misaligned: composed from bytes
  EXPECT_EQ(mmio_read32(&w, 13), 0xFFFFFFFFu);  // straddles the end
  EXPECT_EQ(mmio_read8(&w, 16), 0xFF);
  EXPECT_EQ(mmio_read32(&w, 28), 0xFFFFFFFFu);
  EXPECT_EQ(mmio_read32(&w, 0xFFFFFFFEu), 0xFFFFFFFFu);  // offset + width wraps 32 bits
  EXPECT_EQ(mmio_read16(nullptr, 0), 0xFFFF);

  mmio_write32(&w, 4, 0xA1B2C3D4u);
  mmio_write16(&w, 9, 0xBEEF);
  mmio_write8(&w, 15, 0x99);
  mmio_write32(&w, 14, 0);           // dropped: straddles
  mmio_write32(&w, 0xFFFFFFFDu, 0);  // dropped: wraps
  mmio_write8(nullptr, 0, 0);
  const BYTE expected[16] = {0x10, 0x11, 0x12, 0x13, 0xD4, 0xC3, 0xB2, 0xA1,
                             0x18, 0xEF, 0xBE, 0x1B, 0x1C, 0x1D, 0x1E, 0x99};
  EXPECT_EQ(std::memcmp(memory, expected, 16), 0);
  EXPECT_FALSE(unmap_physical(&w));  // never mapped by the backend
  EXPECT_FALSE(unmap_physical(nullptr));
  EXPECT_EQ(window_reach(&w), 0u);
  EXPECT_EQ(window_reach(nullptr), 0u);
}

// ---- ports and time ------------------------------------------------------------

TEST(ConfigMechanism1, DecodesAddressAndLane) {
  struct Case {
    DWORD latch;
    WORD port;
    bool enabled;
    BYTE bus, devfn, offset;
  };
  const Case cases[] = {
      {0x8001000B, 0xCFF, true, 1, 0x00, 0x0B},  // low bits of the latch ignored
      {0x80010008, 0xCFF, true, 1, 0x00, 0x0B},
      {0x801EF834, 0xCFC, true, 30, 0xF8, 0x34},
      {0x80000051, 0xCFD, true, 0, 0x00, 0x51},
      {0x00010008, 0xCFC, false, 1, 0x00, 0x08},
      {0x8F02A1FC, 0xCFE, true, 2, 0xA1, 0xFE},  // reserved bits 30..24 ignored
  };
  for (const Case& c : cases) {
    const linuxhost::ConfigCycle got = linuxhost::decode_config_cycle(c.latch, c.port);
    EXPECT_EQ(got.enabled, c.enabled) << std::hex << c.latch;
    EXPECT_EQ(got.bus, c.bus) << std::hex << c.latch;
    EXPECT_EQ(got.devfn, c.devfn) << std::hex << c.latch;
    EXPECT_EQ(got.offset, c.offset) << std::hex << c.latch;
  }
}

TEST(Time, RefreshToggleAndBiosTicks) {
  using linuxhost::refresh_bit;
  EXPECT_EQ(refresh_bit(0), 0x00);
  EXPECT_EQ(refresh_bit(15084), 0x00);
  EXPECT_EQ(refresh_bit(15085), 0x10);
  EXPECT_EQ(refresh_bit(30169), 0x10);
  EXPECT_EQ(refresh_bit(30170), 0x00);
  // 66666 flips, as the one-second fine delay counts them, are about a second.
  EXPECT_NEAR(66666.0 * linuxhost::kRefreshHalfPeriodNs / 1e9, 1.0, 0.01);

  using linuxhost::clock91_units;
  EXPECT_EQ(clock91_units(0), 0u);
  EXPECT_EQ(clock91_units(54925399), 0u);
  EXPECT_EQ(clock91_units(54925400), 5u);
  EXPECT_EQ(clock91_units(1000000000), 90u);       // 18 whole ticks in a second
  EXPECT_EQ(clock91_units(10000000000ull), 910u);  // 182 ticks: the 910-unit timeout
  EXPECT_EQ(clock91_units(3600000000000ull), 327715u);  // an hour: 65543 ticks
}

TEST(Time, DelayWaitsAtLeastTheTime) {
  const std::uint64_t start = linuxhost::monotonic_ns();
  delay_ms(30);
  EXPECT_GE(linuxhost::monotonic_ns() - start, 30000000u);
  const DWORD a = clock91();
  EXPECT_EQ(a % 5, 0u);
}

// ---- console -----------------------------------------------------------------

TEST(Console, AnsiAttributes) {
  struct Case {
    BYTE attribute;
    const char* sgr;
  };
  const Case cases[] = {
      {0x8C, "\x1b[0;5;91;40m"},  // blinking light red: the error-ID screen's ERROR
      {0x0C, "\x1b[0;91;40m"},    // light red
      {0x07, "\x1b[0;37;40m"},    // light grey on black
      {0x01, "\x1b[0;34;40m"},    // PC blue is ANSI 4
      {0x04, "\x1b[0;31;40m"},    // PC red is ANSI 1
      {0x1E, "\x1b[0;93;44m"},    // yellow on blue
      {0x63, "\x1b[0;36;43m"},    // cyan on brown
      {0xF0, "\x1b[0;5;30;47m"},  // bit 7 blinks, background keeps three bits
  };
  for (const Case& c : cases)
    EXPECT_EQ(linuxhost::ansi_attribute(c.attribute), c.sgr) << std::hex << int{c.attribute};
}

TEST(Console, CursorMoves) {
  using linuxhost::cursor_move;
  EXPECT_EQ(cursor_move(3, 4, 3, 4), "");
  EXPECT_EQ(cursor_move(3, 4, 3, 7), "\x1b[3C");
  EXPECT_EQ(cursor_move(3, 4, 3, 2), "\x1b[2D");
  EXPECT_EQ(cursor_move(3, 4, 5, 0), "\x1b[2B\x1b[4D");
  EXPECT_EQ(cursor_move(3, 4, 1, 9), "\x1b[2A\x1b[5C");
}

TEST(ConsoleDeathTest, KeysFromAPipeThenEndOfInput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    int fds[2];
    if (pipe(fds) != 0) std::_Exit(90);
    if (write(fds[1], "ab", 2) != 2) std::_Exit(91);
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    if (kb_hit() != 1 || kb_hit() != 1) std::_Exit(92);  // waiting, not consumed
    if (kb_getch() != 'a') std::_Exit(93);
    if (kb_getch() != 'b') std::_Exit(94);
    kb_hit();  // end of input: the run ends here
    std::_Exit(95);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(125),
              "^tarnex: no more input while waiting for a key\n$");
  EXPECT_EXIT(
      {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        kb_getch();
        std::_Exit(96);
      },
      ::testing::ExitedWithCode(125), "no more input while waiting for a key");
}

// ---- the whole path on a fake sysfs tree -----------------------------------------

class FakeHost : public ::testing::Test {
 protected:
  // The ATI adapter's resource file: its BARs, then the ROM line given.
  static std::string ati_resources(const char* rom_line) {
    return std::string(
               "0x00000000e0000000 0x00000000e7ffffff 0x0000000000042208\n"
               "0x000000000000c000 0x000000000000c0ff 0x0000000000040101\n"
               "0x00000000ff8f0000 0x00000000ff8fffff 0x0000000000040200\n"
               "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
               "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
               "0x0000000000000000 0x0000000000000000 0x0000000000000000\n") +
           rom_line;
  }

  // An ATI adapter at 01:00.0 with registers behind resource2 and I/O behind
  // resource1; the same IDs at 00:1f.0 and in domain 1; a host bridge; a disk
  // controller with an I/O BAR at 1F0h. RAM up to 7FFFFFFFh.
  static constexpr DWORD kRegisters = 0xFF8F0000;
  static constexpr DWORD kRom = 0xFF8C0000;
  static constexpr DWORD kFrameBuffer = 0xE0000000;
  static constexpr WORD kIoBase = 0xC000;
  static constexpr WORD kDiskIo = 0x1F0;
  static constexpr DWORD kGpuBar0 = 0xFD000000;

  void SetUp() override {
    char tmpl[] = "/tmp/tarnex-linux-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    mkdir((root_ + "/devices").c_str(), 0755);

    BYTE bridge[256] = {};
    put_ids(bridge, 0x8086, 0x1237, 0x06);
    add_device("0000:00:00.0", bridge, "");

    BYTE ati[256] = {};
    put_ids(ati, 0x1002, 0x5159, 0x03);
    put32(ati, 0x04, 0x0007);
    put32(ati, 0x10, kFrameBuffer | 0x8);
    put32(ati, 0x14, kIoBase | 0x1);
    put32(ati, 0x18, kRegisters);
    put32(ati, 0x30, kRom);  // decoding off until enabled
    add_device("0000:01:00.0", ati, ati_resources("0x00000000ff8c0000 0x00000000ff8dffff 0x000000000004e200\n"));
    BYTE twin[256] = {};  // same IDs, no BARs
    put_ids(twin, 0x1002, 0x5159, 0x03);
    add_device("0000:00:1f.0", twin, "");
    add_device("0001:00:00.0", twin, "");

    std::vector<BYTE> io(256);
    for (int i = 0; i < 256; ++i) io[i] = static_cast<BYTE>(i);
    put32(io.data(), 0xE0, 0x000A0000);  // private chip ID 0Ah in bits 16..19
    write_file("devices/0000:01:00.0/resource1", io);
    std::vector<BYTE> regs(0x10000);
    for (std::size_t i = 0; i < regs.size(); i += 4) put32(regs.data(), i, 0x52000000u | DWORD(i));
    write_file("devices/0000:01:00.0/resource2", regs);

    BYTE disk[256] = {};
    put_ids(disk, 0x8086, 0x7010, 0x01);
    put32(disk, 0x20, kDiskIo | 0x1);
    add_device("0000:00:01.1", disk,
               "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
               "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
               "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
               "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
               "0x00000000000001f0 0x00000000000001f7 0x0000000000040101\n");
    write_file("devices/0000:00:01.1/resource4", std::vector<BYTE>(8, 0x50));
    const std::string iomem = "00001000-0009fbff : System RAM\n00100000-7fffffff : System RAM\n";
    write_file("iomem", std::vector<BYTE>(iomem.begin(), iomem.end()));

    // Physical memory: sparse, with a ROM signature where the ROM BAR points.
    const int mem = open((root_ + "/mem").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(mem, 0);
    ASSERT_EQ(ftruncate(mem, 0x100000000ll), 0);
    ASSERT_EQ(pwrite(mem, "\x55\xAA\x40", 3, kRom), 3);
    ASSERT_EQ(pwrite(mem, "FB", 2, kFrameBuffer), 2);
    ASSERT_EQ(pwrite(mem, "MOVED", 5, 0xFF800000), 5);
    close(mem);

    use_tree();
  }

  void use_tree() {
    linuxhost::set_host_paths(root_ + "/devices", root_ + "/mem", root_ + "/iomem");
    linuxhost::set_machine_lock_path(root_ + "/tarnex.lock");
  }

  // An NVIDIA GPU at 02:00.0 (or where named): memory decoding off, BAR0
  // 32-bit and non-prefetchable, 16 MB behind resource0. Call use_tree() after.
  void add_gpu(const std::string& name = "0000:02:00.0", DWORD bar0 = kGpuBar0) {
    BYTE gpu[256] = {};
    put_ids(gpu, 0x10DE, 0x0322, 0x03);
    put32(gpu, 0x10, bar0);
    char line[96];
    std::snprintf(line, sizeof line, "0x%016x 0x%016x 0x0000000000040200\n", bar0, bar0 + 0xFFFFFF);
    add_device(name, gpu, line);
    const int fd = open((root_ + "/devices/" + name + "/resource0").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x1000000), 0);
    close(fd);
  }

  // The ATI adapter as the boot adapter: its ROM line is the shadow copy at
  // C0000h, so the ROM BAR's size must be probed.
  void shadow_the_rom() {
    const std::string shadow = ati_resources("0x00000000000c0000 0x00000000000dffff 0x0000000000000212\n");
    write_file("devices/0000:01:00.0/resource", std::vector<BYTE>(shadow.begin(), shadow.end()));
  }

  void TearDown() override {
    linuxhost::set_host_paths("/sys/bus/pci/devices", "/dev/mem");
    linuxhost::set_machine_lock_path(linuxhost::kMachineLockPath);
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  static void put_ids(BYTE* config, WORD vendor, WORD device, BYTE base_class) {
    put32(config, 0, DWORD{device} << 16 | vendor);
    config[0x0B] = base_class;
  }

  void write_file(const std::string& name, const std::vector<BYTE>& data) {
    const int fd = open((root_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }

  void add_device(const std::string& name, const BYTE* config, const std::string& resources) {
    mkdir((root_ + "/devices/" + name).c_str(), 0755);
    write_file("devices/" + name + "/config", std::vector<BYTE>(config, config + 256));
    write_file("devices/" + name + "/resource",
               std::vector<BYTE>(resources.begin(), resources.end()));
  }

  std::vector<BYTE> read_file(const std::string& name, off_t offset, std::size_t n) {
    std::vector<BYTE> out(n);
    const int fd = open((root_ + "/" + name).c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), n, offset), static_cast<ssize_t>(n));
    close(fd);
    return out;
  }

  std::string root_;
};

TEST_F(FakeHost, FindsDevicesInBusOrderInDomainZero) {
  BYTE bus = 0xEE, devfn = 0xEE;
  ASSERT_EQ(pcibios_find_device(0x5159, 0x1002, 0, &bus, &devfn), kPciSuccessful);
  EXPECT_EQ(bus, 0);
  EXPECT_EQ(devfn, 0xF8);
  ASSERT_EQ(pcibios_find_device(0x5159, 0x1002, 1, &bus, &devfn), kPciSuccessful);
  EXPECT_EQ(bus, 1);
  EXPECT_EQ(devfn, 0x00);
  EXPECT_EQ(pcibios_find_device(0x5159, 0x1002, 2, &bus, &devfn), kPciDeviceNotFound);
  EXPECT_EQ(pcibios_find_device(0x1237, 0x8086, 0, &bus, &devfn), kPciSuccessful);
  EXPECT_EQ(devfn, 0x00);
  EXPECT_EQ(pcibios_find_device(0x1237, 0x1002, 0, &bus, &devfn), kPciDeviceNotFound);
}

TEST_F(FakeHost, ConfigReadsAndWrites) {
  BYTE b = 0;
  WORD w = 0;
  DWORD d = 0;
  EXPECT_EQ(pcibios_read_byte(1, 0, 0x0B, &b), kPciSuccessful);
  EXPECT_EQ(b, 0x03);
  EXPECT_EQ(pcibios_read_word(1, 0, 0x02, &w), kPciSuccessful);
  EXPECT_EQ(w, 0x5159);
  EXPECT_EQ(pcibios_read_dword(1, 0, 0x18, &d), kPciSuccessful);
  EXPECT_EQ(d, kRegisters);
  // Misaligned or beyond the 256-byte header: bad register, all ones.
  EXPECT_EQ(pcibios_read_word(1, 0, 0x03, &w), kPciBadRegister);
  EXPECT_EQ(w, 0xFFFF);
  EXPECT_EQ(pcibios_read_dword(1, 0, 0x1A, &d), kPciBadRegister);
  EXPECT_EQ(pcibios_read_byte(1, 0, 0x100, &b), kPciBadRegister);
  EXPECT_EQ(pcibios_write_dword(1, 0, 0x12, 0), kPciBadRegister);
  // A function nobody answers for reads all ones, as the bus would.
  EXPECT_EQ(pcibios_read_dword(2, 0, 0, &d), kPciSuccessful);
  EXPECT_EQ(d, 0xFFFFFFFFu);
  EXPECT_EQ(pcibios_read_byte(1, 1, 0, &b), kPciSuccessful);
  EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(pcibios_write_byte(2, 0, 0x04, 0), kPciSuccessful);

  EXPECT_EQ(pcibios_write_dword(1, 0, 0x30, kRom | 1), kPciSuccessful);
  EXPECT_EQ(pcibios_write_word(1, 0, 0x04, 0x0003), kPciSuccessful);
  EXPECT_EQ(pcibios_write_dword(1, 0, 0xE4, 0x00400000), kPciSuccessful);
  const std::vector<BYTE> raw = read_file("devices/0000:01:00.0/config", 0, 0x100);
  EXPECT_EQ(raw[0x30], 0x01);
  EXPECT_EQ(raw[0x32], 0x8C);
  EXPECT_EQ(raw[0x04], 0x03);
  EXPECT_EQ(raw[0x06], 0x00);  // the word write left the status register alone
  EXPECT_EQ(raw[0xE6], 0x40);
  // Reads after writes see the new values (one cached file, reopened for writing).
  EXPECT_EQ(pcibios_read_word(1, 0, 0x04, &w), kPciSuccessful);
  EXPECT_EQ(w, 0x0003);
}

TEST_F(FakeHost, ConfigWritesReachOnlyTheCardsRegisters) {
  // Registers a run never changes, BAR moves, and every function that is not
  // a display adapter: dropped, one line each on stderr.
  const std::vector<BYTE> card = read_file("devices/0000:01:00.0/config", 0, 0x100);
  const std::vector<BYTE> bridge = read_file("devices/0000:00:00.0/config", 0, 0x100);
  testing::internal::CaptureStderr();
  pcibios_write_byte(1, 0, 0x3C, 0x0B);             // interrupt line
  pcibios_write_dword(1, 0, 0x04, 0xFFFF0007);      // would clear status bits
  pcibios_write_dword(1, 0, 0x18, 0xFF800000);      // moves the register BAR
  pcibios_write_byte(1, 0, 0x1A, 0x80);             // so does one byte of it (said once)
  pcibios_write_dword(1, 0, 0x30, 0x80000001);      // moves the ROM BAR
  pcibios_write_dword(1, 0, 0x18, kRegisters);      // its own value: no write needed
  pcibios_write_word(0, 0, 0x04, 0x0000);           // the host bridge
  pcibios_write_word(0, 0, 0x04, 0x0000);           // said once
  port_out32(0xCF8, 0x80000004);
  port_out16(0xCFC, 0x0000);                        // through the ports too
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 0x100), card);
  EXPECT_EQ(read_file("devices/0000:00:00.0/config", 0, 0x100), bridge);
  EXPECT_EQ(err,
            "tarnex: dropped a configuration write to 0000:01:00.0 at 3Ch: not a register tarnex changes\n"
            "tarnex: dropped a configuration write to 0000:01:00.0 at 04h: not a register tarnex changes\n"
            "tarnex: not moving the BAR at 18h of 0000:01:00.0 from FF8F0000h to FF800000h: the kernel owns "
            "PCI addresses\n"
            "tarnex: not moving the ROM BAR of 0000:01:00.0 from FF8C0000h to 80000001h: the kernel owns PCI "
            "addresses\n"
            "tarnex: dropped a configuration write to 0000:00:00.0 at 04h: tarnex opens display adapters only\n");
}

TEST_F(FakeHost, ConfigPortsServeConfigSpace) {
  port_out32(0xCF8, 0x8001000B);  // byte offset in the latch, as family detection writes it
  EXPECT_EQ(port_in8(0xCFF), 0x03);
  port_out32(0xCF8, 0x80010000);
  EXPECT_EQ(port_in16(0xCFC), 0x1002);
  EXPECT_EQ(port_in16(0xCFE), 0x5159);
  EXPECT_EQ(port_in32(0xCFC), 0x51591002u);
  EXPECT_EQ(port_in8(0xCFD), 0x10);
  EXPECT_EQ(port_in32(0xCF8), 0x80010000u);
  port_out32(0xCF8, 0x80010010);
  EXPECT_EQ(port_in32(0xCFD), 0x01E00000u);  // misaligned: bytes 11h..14h

  port_out8(0xCF9, 0x06);  // not the address latch (a reset on a real chipset)
  EXPECT_EQ(port_in32(0xCF8), 0x80010010u);
  port_out32(0xCF8, 0x80020000);  // nobody on bus 2
  EXPECT_EQ(port_in32(0xCFC), 0xFFFFFFFFu);
  port_out32(0xCF8, 0x00010000);  // enable bit clear
  EXPECT_EQ(port_in16(0xCFC), 0xFFFF);
  port_out32(0xCF8, 0x80000000);  // 00:00.0 is domain 0's, never domain 1's twin
  EXPECT_EQ(port_in32(0xCFC), 0x12378086u);

  port_out32(0xCF8, 0x800100E0);
  port_out8(0xCFF, 0x01);  // top lane
  port_out16(0xCFC, 0x0A0B);
  DWORD d = 0;
  pcibios_read_dword(1, 0, 0xE0, &d);
  EXPECT_EQ(d, 0x01000A0Bu);
}

TEST_F(FakeHost, IoBarPorts) {
  EXPECT_EQ(port_in32(kIoBase + 0xE0), 0x000A0000u);
  EXPECT_EQ(port_in8(kIoBase + 0xFF), 0xFF);
  EXPECT_EQ(port_in16(kIoBase + 0x10), 0x1110);
  EXPECT_EQ(port_in32(kIoBase + 0xFE), 0xFFFFFFFFu);  // runs past the BAR
  EXPECT_EQ(port_in32(0xD000), 0xFFFFFFFFu);          // nobody decodes it
  EXPECT_EQ(port_in8(0x3DA), 0xFF);
  port_out32(kIoBase + 0x20, 0xCAFEF00Du);
  // Ports of other devices are neither read nor written.
  EXPECT_EQ(port_in8(kDiskIo), 0xFF);
  testing::internal::CaptureStderr();
  port_out8(kDiskIo + 7, 0xEC);
  port_out8(kDiskIo + 7, 0xEC);
  port_out32(0xD000, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnex: dropped a write to I/O port 01F7h: no I/O BAR of a display adapter decodes it\n"
            "tarnex: dropped a write to I/O port D000h: no I/O BAR of a display adapter decodes it\n");
  EXPECT_EQ(read_file("devices/0000:00:01.1/resource4", 0, 8), std::vector<BYTE>(8, 0x50));
  const std::vector<BYTE> io = read_file("devices/0000:01:00.0/resource1", 0x20, 4);
  EXPECT_EQ(io, (std::vector<BYTE>{0x0D, 0xF0, 0xFE, 0xCA}));
  const BYTE toggle = port_in8(0x61);
  EXPECT_TRUE(toggle == 0x00 || toggle == 0x10);
}

TEST_F(FakeHost, RegisterWindowLongerThanItsBar) {
  Window w = map_physical(kRegisters, 0x20000);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(window_reach(w), 0x10000u);  // what the tool is told the window shows
  EXPECT_EQ(mmio_read32(w, 0), 0x52000000u);
  EXPECT_EQ(mmio_read32(w, 0xE4), 0x520000E4u);
  EXPECT_EQ(mmio_read32(w, 0xFFFC), 0x5200FFFCu);
  EXPECT_EQ(mmio_read32(w, 0x10000), 0xFFFFFFFFu);
  EXPECT_EQ(mmio_read8(w, 0x1FFFF), 0xFF);
  mmio_write32(w, 0x1C0, 0x08000000u);
  mmio_write32(w, 0x101C0, 0x12345678u);  // no hardware there: dropped
  EXPECT_EQ(read_file("devices/0000:01:00.0/resource2", 0x1C0, 4),
            (std::vector<BYTE>{0x00, 0x00, 0x00, 0x08}));
  EXPECT_TRUE(unmap_physical(w));
  EXPECT_FALSE(unmap_physical(w));
}

TEST_F(FakeHost, RomAndMovedBarsComeFromPhysicalMemory) {
  Window rom = map_physical(kRom, 0x20000);
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(mmio_read8(rom, 0), 0x55);
  EXPECT_EQ(mmio_read8(rom, 1), 0xAA);
  EXPECT_EQ(mmio_read8(rom, 2), 0x40);
  EXPECT_EQ(mmio_read8(rom, 0x1FFFF), 0x00);  // the whole 128 KB ROM BAR is backed
  EXPECT_EQ(window_reach(rom), 0x20000u);
  mmio_write8(rom, 0x5555, 0xAA);
  EXPECT_EQ(read_file("mem", kRom + 0x5555, 1), std::vector<BYTE>{0xAA});
  EXPECT_TRUE(unmap_physical(rom));

  // Nothing but a BAR of a display adapter is mapped, and a BAR no further
  // than it reaches.
  testing::internal::CaptureStderr();
  EXPECT_EQ(map_physical(0xFF800000, 0x20000), nullptr);
  EXPECT_EQ(map_physical(0x80000000, 0x20000), nullptr);  // what the ROM relocation would map
  EXPECT_EQ(map_physical(kIoBase, 0x20000), nullptr);      // an I/O BAR's value
  EXPECT_EQ(map_physical(0, 0x20000), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnex: refusing to map physical FF800000h: no memory BAR of a PCI device holds it\n"
            "tarnex: refusing to map physical 80000000h: no memory BAR of a PCI device holds it\n"
            "tarnex: refusing to map physical 0000C000h: no memory BAR of a PCI device holds it\n"
            "tarnex: refusing to map physical 00000000h: no memory BAR of a PCI device holds it\n");
  Window fb = map_physical(kFrameBuffer, 0x20000);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(mmio_read8(fb, 0), 'F');
  EXPECT_TRUE(unmap_physical(fb));
  EXPECT_EQ(map_physical(kRom, 0), nullptr);
}

TEST_F(FakeHost, AGpuRegisterWindowEndsWithItsBar) {
  // A GPU's BAR0: 32-bit, non-prefetchable, 16 MB. The 32 MB register window
  // asked of it maps those 16 MB and nothing else: past them reads all ones
  // and writes go nowhere.
  add_gpu();
  const int fd = open((root_ + "/devices/0000:02:00.0/resource0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "\x11\x22\x33\x44", 4, 0xFFFFFC), 4);
  close(fd);
  use_tree();
  Window w = map_physical(kGpuBar0, 0x2000000);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->backed, 0x1000000u);
  EXPECT_EQ(window_reach(w), 0x1000000u);
  EXPECT_LE(w->mapping_length, 0x1000000u);
  EXPECT_EQ(mmio_read32(w, 0xFFFFFC), 0x44332211u);
  EXPECT_EQ(mmio_read32(w, 0x1000000), 0xFFFFFFFFu);
  EXPECT_EQ(mmio_read8(w, 0x1FFFFFF), 0xFF);
  mmio_write32(w, 0x1000000, 0);
  EXPECT_EQ(mmio_read32(w, 0x1000000), 0xFFFFFFFFu);
  EXPECT_TRUE(unmap_physical(w));
}

TEST_F(FakeHost, NoWindowOverSystemRamOrOfUnknownSize) {
  // The twin at 00:1f.0 with BAR0 on RAM, and BAR2 without a resource line.
  BYTE twin[256] = {};
  put_ids(twin, 0x1002, 0x5159, 0x03);
  put32(twin, 0x10, 0x40000000);
  put32(twin, 0x18, 0xFE000000);
  write_file("devices/0000:00:1f.0/config", std::vector<BYTE>(twin, twin + 256));
  const std::string res = "0x0000000040000000 0x0000000040ffffff 0x0000000000040200\n";
  write_file("devices/0000:00:1f.0/resource", std::vector<BYTE>(res.begin(), res.end()));
  write_file("devices/0000:00:1f.0/resource0", std::vector<BYTE>(16, 0));
  use_tree();
  testing::internal::CaptureStderr();
  EXPECT_EQ(map_physical(0x40000000, 0x1000), nullptr);
  EXPECT_EQ(map_physical(0xFE000000, 0x1000), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnex: refusing to map physical 40000000h: the window would reach System RAM\n"
            "tarnex: refusing to map physical FE000000h: the size of BAR 2 of 0000:00:1f.0 is unknown\n");
  // Without /proc/iomem nothing is mapped.
  unlink((root_ + "/iomem").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(map_physical(kRegisters, 0x1000), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnex: refusing to map physical memory: cannot read /proc/iomem to keep off System RAM\n");
}

TEST_F(FakeHost, RomDecodingNeedsAnAssignedAddress) {
  // The twin's ROM BAR is unassigned: decoding it is refused with one line,
  // and the window the session then asks for is refused without another.
  testing::internal::CaptureStderr();
  pcibios_write_byte(0, 0xF8, 0x30, 0x01);
  EXPECT_EQ(map_physical(0, 0x20000), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnex: 0000:00:1f.0 has no ROM address assigned (ROM BAR 30h reads 00000000h); its ROM is "
            "neither decoded nor mapped\n");
  EXPECT_EQ(read_file("devices/0000:00:1f.0/config", 0x30, 4), (std::vector<BYTE>{0, 0, 0, 0}));
}

// ---- devices a kernel driver owns, revoked mappings, the shadowed ROM ------------

TEST(DriverLines, NameTheDeviceTheDriverAndTheUnbind) {
  EXPECT_EQ(linuxhost::driver_refusal("0000:00:02.0", "/sys/bus/pci/devices/0000:00:02.0", "aty128fb"),
            "tarnex: 0000:00:02.0 is in use by the kernel driver aty128fb; unbind it first: "
            "echo 0000:00:02.0 > /sys/bus/pci/devices/0000:00:02.0/driver/unbind");
  EXPECT_EQ(linuxhost::revoked_message(0xFEBF0000, "0000:00:02.0", "/sys/bus/pci/devices/0000:00:02.0",
                                       "radeonfb"),
            "tarnex: lost the mapping of 0000:00:02.0 at physical FEBF0000h: the kernel driver radeonfb "
            "took it; unbind it first: echo 0000:00:02.0 > /sys/bus/pci/devices/0000:00:02.0/driver/unbind");
  EXPECT_EQ(linuxhost::revoked_message(0x000C0000, "", "", ""),
            "tarnex: lost the mapping at physical 000C0000h: bus error");
  EXPECT_EQ(linuxhost::revoked_message(0xFF8F0000, "0000:01:00.0", "/x", ""),
            "tarnex: lost the mapping at physical FF8F0000h: bus error");
}

TEST(RomBarSizing, SizeFromTheReadBack) {
  EXPECT_EQ(linuxhost::rom_size_from_mask(0xFFFF0000u), 0x10000u);
  EXPECT_EQ(linuxhost::rom_size_from_mask(0xFFFE0001u), 0x20000u);  // enable bit ignored
  EXPECT_EQ(linuxhost::rom_size_from_mask(0xFFFFF800u), 0x800u);
  EXPECT_EQ(linuxhost::rom_size_from_mask(0xFFFFFFFFu), 0x800u);  // bits 10..1 are reserved
  EXPECT_EQ(linuxhost::rom_size_from_mask(0x00000000u), 0u);      // no ROM BAR
  EXPECT_EQ(linuxhost::rom_size_from_mask(0x000007FFu), 0u);
}

class FakeHostDeathTest : public FakeHost {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this fake tree
    FakeHost::SetUp();
  }
  // Binds a fake device to a driver, as the kernel's link does.
  void bind(const char* driver, const char* device = "0000:01:00.0") {
    mkdir((root_ + "/drivers").c_str(), 0755);
    mkdir((root_ + "/drivers/" + driver).c_str(), 0755);
    ASSERT_EQ(symlink((root_ + "/drivers/" + driver).c_str(),
                      (root_ + "/devices/" + device + "/driver").c_str()),
              0);
  }
  std::string refusal(const char* driver, const std::string& device = "0000:01:00.0") {
    return "^tarnex: " + device + " is in use by the kernel driver " + std::string(driver) +
           "; unbind it first: echo " + device + " > " + root_ + "/devices/" + device + "/driver/unbind\n$";
  }
};

// The platform's lines go to stdout; death tests match stderr.
#define STDOUT_TO_STDERR() (std::fflush(stdout), dup2(STDERR_FILENO, STDOUT_FILENO))

TEST_F(FakeHostDeathTest, ADriverBoundDeviceIsRefusedBeforeItIsTouched) {
  add_gpu();
  use_tree();
  bind("aty128fb");
  bind("nouveau", "0000:02:00.0");
  const std::vector<BYTE> ati_before = read_file("devices/0000:01:00.0/config", 0, 256);
  const std::vector<BYTE> gpu_before = read_file("devices/0000:02:00.0/config", 0, 256);
  struct Case {
    const char* what;
    const char* device;
    const char* driver;
    void (*touch)();
  };
  const Case cases[] = {
      {"ATI register BAR", "0000:01:00.0", "aty128fb", [] { map_physical(kRegisters, 0x20000); }},
      {"ATI ROM BAR", "0000:01:00.0", "aty128fb", [] { map_physical(kRom, 0x20000); }},
      {"ATI I/O BAR", "0000:01:00.0", "aty128fb", [] { port_in32(kIoBase + 0xE0); }},
      {"ATI command register", "0000:01:00.0", "aty128fb", [] { pcibios_write_word(1, 0, 0x04, 0x0000); }},
      // The NVIDIA side's opening: command word read, memory decoding switched
      // on, BAR0 read and 32 MB of it mapped.
      {"NVIDIA register window opened", "0000:02:00.0", "nouveau",
       [] {
         WORD low = 0, high = 0;
         DWORD bar0 = 0;
         if (pcibios_read_word(2, 0, 0x04, &low) != kPciSuccessful ||
             pcibios_read_word(2, 0, 0x06, &high) != kPciSuccessful)
           std::_Exit(91);
         pcibios_write_word(2, 0, 0x04, static_cast<WORD>(low | 0x0002));
         if (pcibios_read_dword(2, 0, 0x10, &bar0) != kPciSuccessful || bar0 != kGpuBar0) std::_Exit(92);
         map_physical(bar0, 0x2000000);
       }},
      {"NVIDIA BAR0 mapped", "0000:02:00.0", "nouveau", [] { map_physical(kGpuBar0, 0x2000000); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          STDOUT_TO_STDERR();
          // A write to the card even put back at the exit would be a touch.
          linuxhost::guard_hook = [](linuxhost::GuardEvent event, unsigned) {
            if (event == linuxhost::GuardEvent::kCardWorkBegins) std::_Exit(95);
          };
          c.touch();
          std::_Exit(90);
        },
        ::testing::ExitedWithCode(1), refusal(c.driver, c.device))
        << c.what;
  }
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 256), ati_before);
  EXPECT_EQ(read_file("devices/0000:02:00.0/config", 0, 256), gpu_before);

  // Reading its config space stays allowed, and the other devices are not its.
  DWORD d = 0;
  EXPECT_EQ(pcibios_read_dword(1, 0, 0x00, &d), kPciSuccessful);
  EXPECT_EQ(d, 0x51591002u);
  EXPECT_EQ(pcibios_read_dword(2, 0, 0x00, &d), kPciSuccessful);
  EXPECT_EQ(d, 0x032210DEu);
  EXPECT_EQ(pcibios_write_word(0, 0xF8, 0x04, 0x0002), kPciSuccessful);
  EXPECT_EQ(read_file("devices/0000:00:1f.0/config", 0x04, 1), std::vector<BYTE>{0x02});
}

TEST_F(FakeHostDeathTest, ARevokedMappingEndsTheRunWithOneLine) {
  // A mapping whose pages vanish under it faults with SIGBUS, as a BAR mapping
  // does once a driver claims the device.
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        Window w = map_physical(kRegisters, 0x20000);
        if (w == nullptr || mmio_read32(w, 0xE4) != 0x520000E4u) std::_Exit(90);
        if (truncate((root_ + "/devices/0000:01:00.0/resource2").c_str(), 0) != 0) std::_Exit(91);
        mmio_read32(w, 0xE4);
        std::_Exit(92);
      },
      ::testing::ExitedWithCode(1), "^tarnex: lost the mapping at physical FF8F0000h: bus error\n$");
  ASSERT_EQ(truncate((root_ + "/devices/0000:01:00.0/resource2").c_str(), 0x10000), 0);
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        Window w = map_physical(kRegisters, 0x20000);
        if (w == nullptr) std::_Exit(90);
        if (truncate((root_ + "/devices/0000:01:00.0/resource2").c_str(), 0) != 0) std::_Exit(91);
        bind("radeonfb");
        mmio_write32(w, 0x1C0, 0);
        std::_Exit(92);
      },
      ::testing::ExitedWithCode(1),
      "^tarnex: lost the mapping of 0000:01:00.0 at physical FF8F0000h: the kernel driver radeonfb took it; "
      "unbind it first: echo 0000:01:00.0 > " +
          root_ + "/devices/0000:01:00.0/driver/unbind\n$");
}

TEST_F(FakeHostDeathTest, AFaultOutsideTheWindowsIsStillAFault) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own SIGBUS handler ends the run instead of the signal";
#endif
  EXPECT_EXIT(
      {
        Window w = map_physical(kRegisters, 0x1000);  // installs the handler
        if (w == nullptr) std::_Exit(90);
        const int fd = open((root_ + "/other").c_str(), O_RDWR | O_CREAT, 0600);
        if (ftruncate(fd, 4096) != 0) std::_Exit(93);
        auto* p = static_cast<volatile BYTE*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (ftruncate(fd, 0) != 0) std::_Exit(91);
        (void)*p;
        std::_Exit(92);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

TEST_F(FakeHost, AShadowedRomIsSizedByItsBar) {
  // The boot adapter's ROM line is the shadow copy: the window reaches only as
  // far as the BAR decodes. A plain file keeps every bit written, so the
  // sizing cycle reads back FFFFF800h: a 2 KB ROM.
  shadow_the_rom();
  use_tree();
  EXPECT_EQ(pcibios_write_dword(1, 0, 0x30, kRom | 1), kPciSuccessful);
  const int mem = open((root_ + "/mem").c_str(), O_RDWR);
  ASSERT_EQ(pwrite(mem, "\x11\x22", 2, kRom + 0x7FF), 2);
  close(mem);
  Window rom = map_physical(kRom, 0x20000);
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(mmio_read8(rom, 0), 0x55);
  EXPECT_EQ(mmio_read8(rom, 0x7FF), 0x11);
  EXPECT_EQ(mmio_read8(rom, 0x800), 0xFF);  // past the BAR: nothing answers
  EXPECT_EQ(window_reach(rom), 0x800u);     // and the tool is told so
  mmio_write8(rom, 0x800, 0x00);            // and nothing is written
  EXPECT_EQ(read_file("mem", kRom + 0x800, 1), std::vector<BYTE>{0x22});
  // The BAR holds what it held before the sizing cycle.
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0x30, 4),
            (std::vector<BYTE>{0x01, 0x00, 0x8C, 0xFF}));
  EXPECT_TRUE(unmap_physical(rom));
}

// ---- putting the card back ---------------------------------------------------------

TEST_F(FakeHostDeathTest, EveryExitPutsTheConfigurationBack) {
  const std::vector<BYTE> before = read_file("devices/0000:01:00.0/config", 0, 256);
  EXPECT_EXIT(
      {
        pcibios_write_word(1, 0, 0x04, 0x0003);
        pcibios_write_byte(1, 0, 0x30, 0x01);
        pcibios_write_dword(1, 0, 0xE0, 0x12345678);
        platform_exit(4);
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 256), before);

  // The close's register writes for a window still mapped, in their order;
  // a released window takes its entries along.
  EXPECT_EXIT(
      {
        Window w = map_physical(kRegisters, 0x20000);
        Window gone = map_physical(kRegisters, 0x1000);
        if (w == nullptr || gone == nullptr) std::_Exit(90);
        mmio_write32(w, 0x60, 0x00000001);
        mmio_restore_at_exit(w, 0x60, 0, 0x00000010);
        mmio_restore_at_exit(w, 0x60, 0xFFFF00FF, 0x00002200);
        mmio_restore_at_exit(gone, 0x64, 0, 0xDEADBEEF);
        unmap_physical(gone);
        platform_exit(5);
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_EQ(read_file("devices/0000:01:00.0/resource2", 0x60, 8),
            (std::vector<BYTE>{0x10, 0x22, 0x00, 0x00, 0x64, 0x00, 0x00, 0x52}));
}

TEST_F(FakeHostDeathTest, SignalsWaitForTheCard) {
  const std::vector<BYTE> before = read_file("devices/0000:01:00.0/config", 0, 256);
  // Held while the ROM decoding is on, said once, acted on once it is off.
  EXPECT_EXIT(
      {
        linuxhost::startup();
        pcibios_write_byte(1, 0, 0x30, 0x01);
        raise(SIGINT);
        raise(SIGINT);
        pcibios_write_byte(1, 0, 0x30, 0x00);
        std::_Exit(90);
      },
      ::testing::KilledBySignal(SIGINT),
      "^tarnex: interrupt received; putting the card back before stopping\n"
      "tarnex: card put back; stopping on SIGINT\n$");
  // During a flash write, and from the moment the first write begins.
  EXPECT_EXIT(
      {
        linuxhost::startup();
        linuxhost::guard_hook = [](linuxhost::GuardEvent event, unsigned count) {
          if (event == linuxhost::GuardEvent::kFlashCheckpoint && count == 2) raise(SIGTERM);
        };
        Window w = map_physical(kRegisters, 0x20000);
        if (w == nullptr) std::_Exit(90);
        mmio_write32(w, 0x1C0, 0);
        flash_checkpoint();
        flash_checkpoint();
        flash_checkpoint();  // the write goes on to its end
        mmio_write32(w, 0x1C4, 0);
        std::fprintf(stderr, "written\n");
        unmap_physical(w);
        std::_Exit(91);
      },
      ::testing::KilledBySignal(SIGTERM),
      "^tarnex: termination request received; finishing the ROM write before stopping\n"
      "written\ntarnex: card put back; stopping on SIGTERM\n$");
  EXPECT_EXIT(
      {
        linuxhost::startup();
        linuxhost::guard_hook = [](linuxhost::GuardEvent event, unsigned) {
          if (event == linuxhost::GuardEvent::kCardWorkBegins) raise(SIGHUP);
        };
        pcibios_write_byte(1, 0, 0x30, 0x01);
        platform_exit(0);  // the undo routine puts it back, then the signal acts
      },
      ::testing::KilledBySignal(SIGHUP),
      "^tarnex: hang-up received; putting the card back before stopping\n"
      "tarnex: card put back; stopping on SIGHUP\n$");
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 256), before);
  // Nothing changed on the card: at once, without a word; SIGPIPE ignored.
  EXPECT_EXIT(
      {
        linuxhost::startup();
        raise(SIGPIPE);
        Window w = map_physical(kRegisters, 0x20000);  // reading is no change
        if (w == nullptr || mmio_read32(w, 0) != 0x52000000u) std::_Exit(90);
        raise(SIGQUIT);
        std::_Exit(91);
      },
      ::testing::KilledBySignal(SIGQUIT), "^$");
}

// A stderr that tags each piece of text with what ROM BAR 30h of 01:00.0
// holds as it is written: shows whether the BAR was back before a line.
ssize_t write_tagged_with_rom_bar(void* config_path, const char* text, std::size_t n) {
  BYTE bar[4] = {};
  const int fd = open(static_cast<const char*>(config_path), O_RDONLY);
  if (fd < 0 || pread(fd, bar, 4, 0x30) != 4) std::_Exit(93);
  close(fd);
  char tag[32];
  std::snprintf(tag, sizeof tag, "30h reads %02X%02X%02X%02Xh: ", bar[3], bar[2], bar[1], bar[0]);
  if (write(STDERR_FILENO, tag, std::strlen(tag)) < 0 || write(STDERR_FILENO, text, n) < 0) return -1;
  return static_cast<ssize_t>(n);
}
void tag_stderr_with_rom_bar(const std::string& config_path) {
  const cookie_io_functions_t tagged = {nullptr, write_tagged_with_rom_bar, nullptr, nullptr};
  stderr = fopencookie(const_cast<char*>(config_path.c_str()), "w", tagged);
  if (stderr == nullptr) std::_Exit(94);
}

TEST_F(FakeHostDeathTest, TheRomSizeProbeFinishesBeforeASignalActs) {
  // The boot adapter, ROM decoding on: mapping its ROM BAR sizes it with all
  // ones in 30h and the old value straight back. A SIGINT as the all-ones
  // write begins acts only once 30h holds its old value again.
  shadow_the_rom();
  std::vector<BYTE> config = read_file("devices/0000:01:00.0/config", 0, 256);
  put32(config.data(), 0x30, kRom | 1);
  write_file("devices/0000:01:00.0/config", config);
  use_tree();
  const std::string config_path = root_ + "/devices/0000:01:00.0/config";
  EXPECT_EXIT(
      {
        tag_stderr_with_rom_bar(config_path);
        linuxhost::startup();
        linuxhost::guard_hook = [](linuxhost::GuardEvent event, unsigned) {
          if (event == linuxhost::GuardEvent::kCardWorkBegins) raise(SIGINT);
        };
        map_physical(kRom, 0x20000);
        std::_Exit(90);
      },
      ::testing::KilledBySignal(SIGINT),
      "^tarnex: interrupt received; putting the card back before stopping\n"
      "30h reads FF8C0001h: tarnex: card put back; stopping on SIGINT\n$");
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 256), config);
}

TEST_F(FakeHostDeathTest, ADriverThatBindsMidRunStopsItBeforeTheNextFlashStep) {
  const std::vector<BYTE> before = read_file("devices/0000:01:00.0/config", 0, 256);
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        pcibios_write_byte(1, 0, 0x30, 0x01);
        Window rom = map_physical(kRom, 0x20000);
        if (rom == nullptr) std::_Exit(90);
        flash_checkpoint();
        mmio_write8(rom, 0x5555, 0xAA);
        bind("aty128fb");
        flash_checkpoint();
        std::_Exit(91);
      },
      ::testing::ExitedWithCode(1),
      "^tarnex: the kernel driver aty128fb took 0000:01:00.0 during the run; stopped before the next flash "
      "write, configuration put back; unbind it first: echo 0000:01:00.0 > " +
          root_ + "/devices/0000:01:00.0/driver/unbind\n$");
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 256), before);
}

// ---- one run at a time --------------------------------------------------------

// The lock file as root's run leaves it; made here for a run without root too.
class MachineLockTest : public FakeHostDeathTest {
 protected:
  std::string lock_path() const { return root_ + "/tarnex.lock"; }
  void make_lock_file() {
    const int fd = open(lock_path().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override {
    linuxhost::release_machine_lock();
    FakeHostDeathTest::TearDown();
  }
};

TEST_F(MachineLockTest, ASecondRunRefusesAtOnceNamingTheFirst) {
  make_lock_file();
  ASSERT_EQ(linuxhost::take_machine_lock(), "");
  ASSERT_EQ(linuxhost::take_machine_lock(), "");  // this run holds it already
  const std::vector<BYTE> before = read_file("devices/0000:01:00.0/config", 0, 256);
  // The holder is this test process; the second run is the death test's child.
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        linuxhost::startup();
        pcibios_write_byte(1, 0, 0x30, 0x01);  // not reached
        std::_Exit(90);
      },
      ::testing::ExitedWithCode(1),
      "^tarnex: process " + std::to_string(getpid()) +
          " \\([^)]+\\) is already working on the cards; try again once it has ended\n$");
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 256), before);
  linuxhost::release_machine_lock();
  EXPECT_EXIT(
      {
        linuxhost::startup();
        std::_Exit(linuxhost::take_machine_lock().empty() ? 0 : 91);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(MachineLockTest, TheKernelDropsTheLockOfAKilledRun) {
  make_lock_file();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const char said = linuxhost::take_machine_lock().empty() ? 'y' : 'n';
    if (write(ready[1], &said, 1) != 1) std::_Exit(1);
    pause();
    std::_Exit(0);
  }
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  EXPECT_EQ(said, 'y');
  const std::string refused = linuxhost::take_machine_lock();
  EXPECT_NE(refused.find("process " + std::to_string(holder) + " "), std::string::npos) << refused;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(linuxhost::take_machine_lock(), "");
  close(ready[0]);
  close(ready[1]);
}

TEST_F(MachineLockTest, ALockFileSomeoneElsePlantedIsRefusedUntouched) {
  // A link to a file of root's: never followed, never created through.
  const std::string target = root_ + "/precious";
  write_file("precious", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink(target.c_str(), lock_path().c_str()), 0);
  EXPECT_EQ(linuxhost::take_machine_lock(),
            "tarnex: refusing the lock file " + lock_path() + ": it is a symbolic link; remove it");
  EXPECT_EQ(read_file("precious", 0, 4), (std::vector<BYTE>{'k', 'e', 'e', 'p'}));
  unlink(lock_path().c_str());
  const std::string dangling = root_ + "/nothing-here";
  ASSERT_EQ(symlink(dangling.c_str(), lock_path().c_str()), 0);
  EXPECT_NE(linuxhost::take_machine_lock(), "");
  struct stat st;
  EXPECT_NE(lstat(dangling.c_str(), &st), 0) << "created through the link";
  unlink(lock_path().c_str());
  // A hard link to a file of root's: no lock is taken on it.
  ASSERT_EQ(link(target.c_str(), lock_path().c_str()), 0);
  EXPECT_EQ(linuxhost::take_machine_lock(),
            "tarnex: refusing the lock file " + lock_path() + ": it has another name (a hard link); remove it");
  EXPECT_EQ(read_file("precious", 0, 4), (std::vector<BYTE>{'k', 'e', 'e', 'p'}));
  unlink(lock_path().c_str());
  // A FIFO: refused at once, not waited on.
  ASSERT_EQ(mkfifo(lock_path().c_str(), 0600), 0);
  EXPECT_EQ(linuxhost::take_machine_lock(),
            "tarnex: refusing the lock file " + lock_path() + ": not a regular file; remove it");
  unlink(lock_path().c_str());
  if (geteuid() != 0) GTEST_SKIP() << "the owner rule needs root";
  make_lock_file();
  ASSERT_EQ(chown(lock_path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(linuxhost::take_machine_lock(),
            "tarnex: refusing the lock file " + lock_path() + ": owned by user 65534, not by root; remove it");
  unlink(lock_path().c_str());
  // Root makes the file itself, for root only.
  EXPECT_EQ(linuxhost::take_machine_lock(), "");
  ASSERT_EQ(lstat(lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

// ---- cards a kernel driver holds ---------------------------------------------

// The display card held by its driver, the card to work on free: the
// searches of both families pass the held one over, touching nothing of it.
class HeldCardTest : public FakeHostDeathTest {
 protected:
  void SetUp() override {
    FakeHostDeathTest::SetUp();
    reset_run_state();
    asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
    rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
    ASICINFO& rv100 = asicinfo[0];
    std::strcpy(rv100.ref, "asic");
    rv100.id = 0x5159;
    rv100.idmask = 0xFFFF;
    std::strcpy(rv100.desc, "RV100");
    rv100.flreg = 0xFFFF;
    nasic = 1;
  }
  void TearDown() override {
    linuxhost::restore_machine();
    std::free(asicinfo);
    std::free(rominfo);
    asicinfo = nullptr;
    rominfo = nullptr;
    FakeHostDeathTest::TearDown();
  }
  std::vector<BYTE> config_of(const std::string& device) { return read_file("devices/" + device + "/config", 0, 256); }
};

TEST_F(HeldCardTest, AtiDiscoveryListsOnlyTheAdaptersNoDriverHolds) {
  bind("radeonfb", "0000:00:1f.0");  // before 01:00.0 in the scan
  use_tree();
  const std::vector<BYTE> held_before = config_of("0000:00:1f.0");
  FindAdapter();
  ASSERT_EQ(na, 1);
  EXPECT_EQ(bus[0], 1);
  EXPECT_EQ(dev[0], 0);
  ASSERT_EQ(held_adapters.size(), 1u);
  EXPECT_EQ(held_adapters[0].bus, 0);
  EXPECT_EQ(held_adapters[0].dev, 0xF8);
  EXPECT_EQ(held_adapters[0].driver, "radeonfb");
  EXPECT_EQ(config_of("0000:00:1f.0"), held_before);
  // Every adapter held: listed as before, and the first access is refused.
  bind("aty128fb");
  use_tree();
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        FindAdapter();
        std::_Exit(90);
      },
      ::testing::ExitedWithCode(1), refusal("radeonfb", "0000:00:1f.0"));
  EXPECT_EQ(config_of("0000:00:1f.0"), held_before);
}

TEST_F(HeldCardTest, NvidiaMapsTheBoardNoDriverHolds) {
  add_gpu();
  add_gpu("0000:03:00.0", 0xFB000000);
  add_gpu("0000:04:00.0", 0xF9000000);
  bind("nouveau", "0000:02:00.0");
  use_tree();
  const std::vector<BYTE> held_before = config_of("0000:02:00.0");
  WORD chip = 0;
  short row = -1;
  ASSERT_EQ(mapNV(&chip, &row), NVBOOL_True);
  EXPECT_EQ(chip, 0x0322);
  EXPECT_EQ(config_of("0000:02:00.0"), held_before);
  EXPECT_EQ(config_of("0000:03:00.0")[0x04] & 0x02, 0x02) << "memory decoding of the free board";
  // Two boards: the second is the next free one, past the first.
  EXPECT_TRUE(second_free_board(row));
  nIndex = 1;
  ASSERT_EQ(mapNV(&chip, &row), NVBOOL_True);
  nIndex = 0;
  EXPECT_EQ(config_of("0000:04:00.0")[0x04] & 0x02, 0x02);
  EXPECT_EQ(config_of("0000:02:00.0"), held_before);
}

TEST_F(HeldCardTest, NvidiaWithNoFreeSecondBoardProgramsOne) {
  add_gpu();
  add_gpu("0000:03:00.0", 0xFB000000);
  bind("nouveau", "0000:03:00.0");
  use_tree();
  WORD chip = 0;
  short row = -1;
  ASSERT_EQ(mapNV(&chip, &row), NVBOOL_True);
  EXPECT_FALSE(second_free_board(row));
}

TEST_F(HeldCardTest, NvidiaWithOnlyHeldBoardsMeetsTheDriver) {
  add_gpu();
  bind("nouveau", "0000:02:00.0");
  use_tree();
  const std::vector<BYTE> before = config_of("0000:02:00.0");
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        WORD chip = 0;
        short row = -1;
        mapNV(&chip, &row);
        std::_Exit(90);
      },
      ::testing::ExitedWithCode(1), refusal("nouveau", "0000:02:00.0"));
  EXPECT_EQ(config_of("0000:02:00.0"), before);
}

// The rehearsal's ID cycles on the board at the card's address, through its
// own resource file: each board's PROM window answers (a plain file answers
// what lies at its offsets 0 and 1), nothing is said on stdout, and the
// board's config space and registers 200h and C040h are as before once the
// machine is put back. A serial board is not asked.
TEST_F(HeldCardTest, NvidiaParallelIdAtTheCardsAddress) {
  add_gpu();
  add_gpu("0000:03:00.0", 0xFB000000);
  add_gpu("0000:04:00.0", 0xF9000000);
  use_tree();
  const BYTE ids[][2] = {{0xBF, 0xD4}, {0x1F, 0x5D}, {0xBF, 0x07}};
  for (int i = 0; i < 3; ++i) {
    const std::string res = root_ + "/devices/0000:0" + std::to_string(2 + i) + ":00.0/resource0";
    const int fd = open(res.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const DWORD pins = 1, host_clock = 0x3F000001;
    ASSERT_EQ(pwrite(fd, ids[i], 2, kNvPromWindow), 2);
    ASSERT_EQ(pwrite(fd, &pins, 4, kNvRegPromPins), 4);
    ASSERT_EQ(pwrite(fd, &host_clock, 4, kNvRegHostClock), 4);
    if (i == 2) {
      const DWORD strap = kNvStrapSerialRom;
      ASSERT_EQ(pwrite(fd, &strap, 4, kNvRegStrap), 4);
    }
    close(fd);
  }
  const std::vector<BYTE> before = config_of("0000:03:00.0");
  host_clk_override_flag = 1;
  WORD id = 0;
  testing::internal::CaptureStdout();
  const BoardPart got = board_parallel_id(3, 0, &id);
  const BoardPart serial = board_parallel_id(4, 0, &id);
  const std::string out = testing::internal::GetCapturedStdout();
  host_clk_override_flag = 0;
  linuxhost::restore_machine();
  EXPECT_EQ(got, BoardPart::kParallelId);
  EXPECT_EQ(id, 0x5D1F);
  EXPECT_EQ(serial, BoardPart::kSerial);
  EXPECT_EQ(out, "");
  EXPECT_EQ(config_of("0000:03:00.0"), before);
  const std::string regs = "devices/0000:03:00.0/resource0";
  EXPECT_EQ(read_file(regs, kNvRegPmcEnable, 4), (std::vector<BYTE>{0, 0, 0, 0}));
  EXPECT_EQ(read_file(regs, kNvRegPromPins, 4), (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_EQ(read_file(regs, kNvRegHostClock, 4), (std::vector<BYTE>{0x01, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(read_file("devices/0000:02:00.0/resource0", kNvPromWindow + 0x5555, 1), (std::vector<BYTE>{0}))
      << "the other board was not asked";
  EXPECT_FALSE(linuxhost::config_changed());
}

}  // namespace
}  // namespace tarnex
