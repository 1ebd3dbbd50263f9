// Linux backend: the pure helpers, and the whole PCI / port / mapping path
// run against a fake sysfs tree whose config and resource files are plain
// files (pread, pwrite and mmap work on them as on the kernel's).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/linux_host.h"
#include "platform/platform.h"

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
  for (const MemoryBar& b : bars) EXPECT_EQ(b.device, 4u);

  // The boot adapter's ROM line points at the shadow copy: its size says
  // nothing about the ROM BAR.
  res[6] = {0xC0000, 0xDFFFF, 0x4E202};
  const std::vector<MemoryBar> shadowed = linuxhost::memory_bars(0, header, res, files);
  EXPECT_EQ(shadowed.back().size, 0u);
}

TEST(MemoryBars, PlansWindows) {
  std::vector<MemoryBar> bars(3);
  bars[0] = {0, 2, 0xFF8F0000, 0x10000, true};     // 64 KB registers, kernel file
  bars[1] = {0, 6, 0xFF8C0000, 0x20000, false};    // ROM: /dev/mem
  bars[2] = {1, 0, 0xFE000000, 0, false};          // size unknown
  struct Case {
    const char* name;
    DWORD address;
    DWORD length;
    WindowPlan::Source source;
    std::uint64_t offset;
    DWORD backed;
  };
  const Case cases[] = {
      {"128 KB over a 64 KB BAR", 0xFF8F0000, 0x20000, WindowPlan::kResourceFile, 0, 0x10000},
      {"inside the BAR", 0xFF8F8000, 0x1000, WindowPlan::kResourceFile, 0x8000, 0x1000},
      {"tail of the BAR", 0xFF8FF000, 0x2000, WindowPlan::kResourceFile, 0xF000, 0x1000},
      {"ROM BAR", 0xFF8C0000, 0x20000, WindowPlan::kDevMem, 0xFF8C0000, 0x20000},
      {"unknown size at its start", 0xFE000000, 0x20000, WindowPlan::kDevMem, 0xFE000000, 0x20000},
      {"nobody's address", 0x80000000, 0x20000, WindowPlan::kDevMem, 0x80000000, 0x20000},
      {"just past the BAR", 0xFF900000, 0x100, WindowPlan::kDevMem, 0xFF900000, 0x100},
  };
  for (const Case& c : cases) {
    const WindowPlan p = linuxhost::plan_window(bars, c.address, c.length);
    EXPECT_EQ(p.source, c.source) << c.name;
    EXPECT_EQ(p.file_offset, c.offset) << c.name;
    EXPECT_EQ(p.backed, c.backed) << c.name;
    if (c.source == WindowPlan::kResourceFile) {
      EXPECT_EQ(p.bar, 0u) << c.name;
    }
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
  // An ATI adapter at 01:00.0 with registers behind resource2 and I/O behind
  // resource1; the same IDs at 00:1f.0 and in domain 1; a host bridge.
  static constexpr DWORD kRegisters = 0xFF8F0000;
  static constexpr DWORD kRom = 0xFF8C0000;
  static constexpr DWORD kFrameBuffer = 0xE0000000;
  static constexpr WORD kIoBase = 0xC000;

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
    const std::string ati_resources =
        "0x00000000e0000000 0x00000000e7ffffff 0x0000000000042208\n"
        "0x000000000000c000 0x000000000000c0ff 0x0000000000040101\n"
        "0x00000000ff8f0000 0x00000000ff8fffff 0x0000000000040200\n"
        "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
        "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
        "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
        "0x00000000ff8c0000 0x00000000ff8dffff 0x000000000004e200\n";
    add_device("0000:01:00.0", ati, ati_resources);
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

    // Physical memory: sparse, with a ROM signature where the ROM BAR points.
    const int mem = open((root_ + "/mem").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(mem, 0);
    ASSERT_EQ(ftruncate(mem, 0x100000000ll), 0);
    ASSERT_EQ(pwrite(mem, "\x55\xAA\x40", 3, kRom), 3);
    ASSERT_EQ(pwrite(mem, "FB", 2, kFrameBuffer), 2);
    ASSERT_EQ(pwrite(mem, "MOVED", 5, 0xFF800000), 5);
    close(mem);

    linuxhost::set_host_paths(root_ + "/devices", root_ + "/mem");
  }

  void TearDown() override {
    linuxhost::set_host_paths("/sys/bus/pci/devices", "/dev/mem");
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
  EXPECT_EQ(pcibios_write_byte(1, 0, 0x3C, 0x0B), kPciSuccessful);
  EXPECT_EQ(pcibios_write_word(1, 0, 0x04, 0x0003), kPciSuccessful);
  const std::vector<BYTE> raw = read_file("devices/0000:01:00.0/config", 0, 0x40);
  EXPECT_EQ(raw[0x30], 0x01);
  EXPECT_EQ(raw[0x32], 0x8C);
  EXPECT_EQ(raw[0x3C], 0x0B);
  EXPECT_EQ(raw[0x04], 0x03);
  EXPECT_EQ(raw[0x06], 0x00);  // the word write left the status register alone
  // Reads after writes see the new values (one cached file, reopened for writing).
  EXPECT_EQ(pcibios_read_word(1, 0, 0x04, &w), kPciSuccessful);
  EXPECT_EQ(w, 0x0003);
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

  port_out32(0xCF8, 0x8001003C);
  port_out8(0xCFD, 0x01);  // interrupt pin lane
  port_out16(0xCFC, 0x0A0B);
  BYTE b = 0;
  pcibios_read_byte(1, 0, 0x3C, &b);
  EXPECT_EQ(b, 0x0B);
  pcibios_read_byte(1, 0, 0x3D, &b);
  EXPECT_EQ(b, 0x0A);
}

TEST_F(FakeHost, IoBarPorts) {
  EXPECT_EQ(port_in32(kIoBase + 0xE0), 0x000A0000u);
  EXPECT_EQ(port_in8(kIoBase + 0xFF), 0xFF);
  EXPECT_EQ(port_in16(kIoBase + 0x10), 0x1110);
  EXPECT_EQ(port_in32(kIoBase + 0xFE), 0xFFFFFFFFu);  // runs past the BAR
  EXPECT_EQ(port_in32(0xD000), 0xFFFFFFFFu);          // nobody decodes it
  EXPECT_EQ(port_in8(0x3DA), 0xFF);
  port_out32(kIoBase + 0x20, 0xCAFEF00Du);
  port_out32(0xD000, 1);  // goes nowhere
  const std::vector<BYTE> io = read_file("devices/0000:01:00.0/resource1", 0x20, 4);
  EXPECT_EQ(io, (std::vector<BYTE>{0x0D, 0xF0, 0xFE, 0xCA}));
  const BYTE toggle = port_in8(0x61);
  EXPECT_TRUE(toggle == 0x00 || toggle == 0x10);
}

TEST_F(FakeHost, RegisterWindowLongerThanItsBar) {
  Window w = map_physical(kRegisters, 0x20000);
  ASSERT_NE(w, nullptr);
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
  mmio_write8(rom, 0x5555, 0xAA);
  EXPECT_EQ(read_file("mem", kRom + 0x5555, 1), std::vector<BYTE>{0xAA});
  EXPECT_TRUE(unmap_physical(rom));

  // The ROM BAR moved onto the frame buffer's address, the frame buffer away:
  // the window there is the ROM's size, not the frame buffer's.
  pcibios_write_dword(1, 0, 0x10, 0x80000008);
  pcibios_write_dword(1, 0, 0x30, kFrameBuffer | 1);
  Window moved_rom = map_physical(kFrameBuffer, 0x40000);
  ASSERT_NE(moved_rom, nullptr);
  EXPECT_EQ(mmio_read8(moved_rom, 0), 'F');
  EXPECT_EQ(mmio_read8(moved_rom, 0x1FFFF), 0x00);
  EXPECT_EQ(mmio_read8(moved_rom, 0x20000), 0xFF);

  // The register BAR moved in config space: resource2 still maps the old
  // address, so the new one comes from /dev/mem, and the old one is nobody's.
  pcibios_write_dword(1, 0, 0x18, 0xFF800000);
  Window moved_regs = map_physical(0xFF800000, 0x20000);
  ASSERT_NE(moved_regs, nullptr);
  EXPECT_EQ(mmio_read8(moved_regs, 0), 'M');
  EXPECT_EQ(mmio_read8(moved_regs, 0x10000), 0xFF);
  Window old_regs = map_physical(kRegisters, 0x20000);
  ASSERT_NE(old_regs, nullptr);
  EXPECT_EQ(mmio_read32(old_regs, 0), 0u);  // plain memory behind it in the fake
  EXPECT_EQ(mmio_read8(old_regs, 0x1FFFF), 0x00);

  EXPECT_TRUE(unmap_physical(moved_rom));
  EXPECT_TRUE(unmap_physical(moved_regs));
  EXPECT_TRUE(unmap_physical(old_regs));
  EXPECT_EQ(map_physical(kRom, 0), nullptr);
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
  // Binds the fake adapter at 01:00.0 to a driver, as the kernel's link does.
  void bind(const char* driver) {
    mkdir((root_ + "/drivers").c_str(), 0755);
    mkdir((root_ + "/drivers/" + driver).c_str(), 0755);
    ASSERT_EQ(symlink((root_ + "/drivers/" + driver).c_str(), (root_ + "/devices/0000:01:00.0/driver").c_str()),
              0);
  }
  std::string refusal(const char* driver) {
    return "^tarnex: 0000:01:00.0 is in use by the kernel driver " + std::string(driver) +
           "; unbind it first: echo 0000:01:00.0 > " + root_ + "/devices/0000:01:00.0/driver/unbind\n$";
  }
};

// The platform's lines go to stdout; death tests match stderr.
#define STDOUT_TO_STDERR() (std::fflush(stdout), dup2(STDERR_FILENO, STDOUT_FILENO))

TEST_F(FakeHostDeathTest, ADriverBoundDeviceIsRefusedBeforeItIsTouched) {
  bind("aty128fb");
  const std::vector<BYTE> config_before = read_file("devices/0000:01:00.0/config", 0, 256);
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        map_physical(kRegisters, 0x20000);
        std::_Exit(90);
      },
      ::testing::ExitedWithCode(1), refusal("aty128fb"));
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        map_physical(kRom, 0x20000);  // the ROM BAR is the device's too
        std::_Exit(90);
      },
      ::testing::ExitedWithCode(1), refusal("aty128fb"));
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        port_in32(kIoBase + 0xE0);
        std::_Exit(90);
      },
      ::testing::ExitedWithCode(1), refusal("aty128fb"));
  EXPECT_EXIT(
      {
        STDOUT_TO_STDERR();
        pcibios_write_word(1, 0, 0x04, 0x0000);
        std::_Exit(90);
      },
      ::testing::ExitedWithCode(1), refusal("aty128fb"));
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0, 256), config_before);

  // Reading its config space stays allowed, and the other devices are not its.
  DWORD d = 0;
  EXPECT_EQ(pcibios_read_dword(1, 0, 0x00, &d), kPciSuccessful);
  EXPECT_EQ(d, 0x51591002u);
  EXPECT_EQ(pcibios_write_byte(0, 0xF8, 0x3C, 0x0A), kPciSuccessful);
  Window nobodys = map_physical(0xFF800000, 0x1000);
  ASSERT_NE(nobodys, nullptr);
  EXPECT_EQ(mmio_read8(nobodys, 0), 'M');
  EXPECT_TRUE(unmap_physical(nobodys));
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
  const std::string shadow =
      "0x00000000e0000000 0x00000000e7ffffff 0x0000000000042208\n"
      "0x000000000000c000 0x000000000000c0ff 0x0000000000040101\n"
      "0x00000000ff8f0000 0x00000000ff8fffff 0x0000000000040200\n"
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
      "0x00000000000c0000 0x00000000000dffff 0x0000000000000212\n";
  write_file("devices/0000:01:00.0/resource", std::vector<BYTE>(shadow.begin(), shadow.end()));
  linuxhost::set_host_paths(root_ + "/devices", root_ + "/mem");
  EXPECT_EQ(pcibios_write_dword(1, 0, 0x30, kRom | 1), kPciSuccessful);
  const int mem = open((root_ + "/mem").c_str(), O_RDWR);
  ASSERT_EQ(pwrite(mem, "\x11\x22", 2, kRom + 0x7FF), 2);
  close(mem);
  Window rom = map_physical(kRom, 0x20000);
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(mmio_read8(rom, 0), 0x55);
  EXPECT_EQ(mmio_read8(rom, 0x7FF), 0x11);
  EXPECT_EQ(mmio_read8(rom, 0x800), 0xFF);  // past the BAR: nothing answers
  mmio_write8(rom, 0x800, 0x00);            // and nothing is written
  EXPECT_EQ(read_file("mem", kRom + 0x800, 1), std::vector<BYTE>{0x22});
  // The BAR holds what it held before the sizing cycle.
  EXPECT_EQ(read_file("devices/0000:01:00.0/config", 0x30, 4),
            (std::vector<BYTE>{0x01, 0x00, 0x8C, 0xFF}));
  EXPECT_TRUE(unmap_physical(rom));
}

}  // namespace
}  // namespace tarnex
