// The NVIDIA GPU model and the bit-banged SPI bus, driven as hardware: line
// by line, register by register.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/nv_gpu.h"
#include "sim/parallel_flash.h"
#include "sim/serial_flash.h"
#include "sim/spi_bitbang.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const sim::SerialPartRow& serial_row(const std::string& name) {
  const sim::SerialPartRow* p = sim::find_serial_part(name);
  if (p == nullptr) throw std::runtime_error("no serial part " + name);
  return *p;
}

// A mode-0 master on the bit bus: data set up while the clock is low,
// sampled before the rising edge (or, late, after the falling edge).
struct Master {
  explicit Master(const std::string& part, bool pull_high = true, Bytes image = {})
      : flash(serial_row(part), clock, image.empty() ? Bytes(serial_row(part).size, 0xFF) : image, false, {}),
        bus(pull_high) {
    bus.attach(&flash);
  }

  void select() { bus.drive(false, false, si); }
  void release() { bus.drive(true, false, si); }
  // One bit out and one in.
  bool bit(bool out, bool late = false) {
    si = out;
    bus.drive(false, false, si);
    const bool early_sample = bus.data_in();
    bus.drive(false, true, si);
    bus.drive(false, false, si);
    return late ? bus.data_in() : early_sample;
  }
  std::uint8_t byte(std::uint8_t out, bool late = false) {
    std::uint8_t in = 0;
    for (int b = 7; b >= 0; --b) in = static_cast<std::uint8_t>(in << 1 | (bit((out >> b) & 1, late) ? 1 : 0));
    return in;
  }
  // One frame: the bytes sent, then `reply` bytes read with 00h on SI.
  Bytes frame(const Bytes& out, std::size_t reply, bool late = false) {
    select();
    for (std::uint8_t b : out) byte(b, late);
    Bytes in;
    for (std::size_t i = 0; i < reply; ++i) in.push_back(byte(0x00, late));
    release();
    return in;
  }

  sim::VirtualClock clock;
  sim::SerialFlash flash;
  sim::SpiBitBang bus;
  bool si = false;
};

struct FrameCase {
  const char* part;
  Bytes out;
  Bytes reply;
};

TEST(SpiBitBang, AnswersBitByBitWhatThePartAnswersByteByByte) {
  const FrameCase cases[] = {
      {"SST25VF512", {0x90, 0x00, 0x00, 0x00}, {0xBF, 0x48, 0xBF, 0x48}},
      {"SST25VF512", {0x90, 0x00, 0x00, 0x01}, {0x48, 0xBF}},
      {"Pm25LV010", {0xAB, 0x00, 0x00, 0x00}, {0x9D, 0x7C, 0x7F}},
      {"M25P05-A", {0x9F}, {0x20, 0x20, 0x10}},
      {"AT25F1024", {0x15}, {0x1F, 0x60}},
      {"MX25L512", {0x05}, {0x00, 0x00}},
  };
  for (const FrameCase& c : cases) {
    Master m(c.part);
    EXPECT_EQ(m.frame(c.out, c.reply.size()), c.reply) << c.part << " " << int(c.out[0]);
  }
}

TEST(SpiBitBang, ReadsTheArrayAndProgramsAPage) {
  Bytes image(64 * 1024, 0xFF);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  Master m("M25P05-A", true, image);
  EXPECT_EQ(m.frame({0x03, 0x00, 0x12, 0x34}, 3), (Bytes{image[0x1234], image[0x1235], image[0x1236]}));

  Master blank("M25P05-A");
  blank.frame({0x06}, 0);
  blank.frame({0x02, 0x00, 0x01, 0x00, 0xA5, 0x5A}, 0);
  blank.clock.advance(10 * sim::kNsPerMs);
  EXPECT_EQ(blank.flash.peek(0x100), 0xA5);
  EXPECT_EQ(blank.flash.peek(0x101), 0x5A);
}

TEST(SpiBitBang, AnUndrivenLineReadsThePull) {
  for (const bool pull_high : {true, false}) {
    const std::uint8_t pull = pull_high ? 0xFF : 0x00;
    Master m("M25P05", pull_high);
    // an instruction the part does not know
    EXPECT_EQ(m.frame({0x15}, 2), (Bytes{pull, pull}));
    // during the command phase the part does not drive yet
    m.select();
    EXPECT_EQ(m.byte(0x03), pull);
    EXPECT_EQ(m.byte(0x00), pull);
    EXPECT_EQ(m.byte(0x00), pull);
    EXPECT_EQ(m.byte(0x00), pull);
    // erased cells are driven: FFh whatever the pull
    EXPECT_EQ(m.byte(0x00), 0xFF);
    m.release();
    EXPECT_EQ(m.bus.data_in(), pull_high);
  }
}

TEST(SpiBitBang, SamplingAfterTheFallingEdgeReadsOneBitLate) {
  Master m("SST25VF512");
  // REMS BF 48 ...: each byte comes as its low seven bits and the next byte's top bit
  EXPECT_EQ(m.frame({0x90, 0x00, 0x00, 0x00}, 2, true), (Bytes{0x7E, 0x91}));
}

TEST(SpiBitBang, ACommandEndingInsideAByteIsNotExecuted) {
  Master m("M25P05-A");
  m.select();
  for (int b = 7; b >= 1; --b) m.bit((0x06 >> b) & 1);  // WREN short of its last bit
  m.release();
  EXPECT_EQ(m.frame({0x05}, 1)[0] & sim::kSerialStatusWel, 0);
  m.frame({0x06}, 0);
  EXPECT_NE(m.frame({0x05}, 1)[0] & sim::kSerialStatusWel, 0);

  // a page program whose last data byte is short by a bit programs nothing
  m.select();
  for (std::uint8_t b : Bytes{0x02, 0x00, 0x00, 0x00}) m.byte(b);
  for (int b = 7; b >= 1; --b) m.bit((0x12 >> b) & 1);
  m.release();
  m.clock.advance(10 * sim::kNsPerMs);
  EXPECT_EQ(m.flash.peek(0), 0xFF);
  EXPECT_EQ(m.flash.log().program_operations, 0u);
}

TEST(SpiBitBang, TracesTheBitsThePartLatches) {
  Master m("M25P05-A");
  std::vector<std::uint8_t> trace;
  m.bus.trace(&trace);
  m.frame({0xA5}, 0);
  EXPECT_EQ(trace, (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(m.bus.clock_pulses(), 8u);
}

// ---- The GPU ------------------------------------------------------------------

constexpr std::uint32_t kBar0 = 0xE0000000;

struct Gpu {
  explicit Gpu(sim::NvConfig config = {}) {
    auto g = std::make_unique<sim::NvGpu>(machine, 1, 0, 0, std::move(config));
    g->set_config16(0x00, 0x10DE);
    g->set_config16(0x02, 0x0322);
    g->set_config16(sim::kCfgCommand, 0x0007);
    g->add_bar({sim::kCfgBar0, sim::kNvBar0Size, sim::BarKind::Memory}, kBar0);
    gpu = g.get();
    machine.add_device(std::move(g));
  }
  std::uint32_t rd(std::uint32_t offset, int width = 4) { return machine.mem_read(kBar0 + offset, width); }
  void wr(std::uint32_t offset, std::uint32_t value, int width = 4) { machine.mem_write(kBar0 + offset, width, value); }
  std::uint8_t prom(std::uint32_t offset) { return static_cast<std::uint8_t>(rd(sim::kNvPromWindow + offset, 1)); }

  sim::Machine machine;
  sim::NvGpu* gpu;
};

sim::NvConfig parallel(const char* name, Bytes image = {}) {
  sim::NvConfig c;
  c.flash.parallel = *sim::find_parallel_part(name);
  c.flash.image = std::move(image);
  return c;
}

sim::NvConfig serial(const char* name, Bytes image = {}) {
  sim::NvConfig c;
  c.flash.serial = serial_row(name);
  c.flash.image = std::move(image);
  c.strap = 0x60000000;
  return c;
}

// What the run did to the register at offset.
sim::RegisterFile::Stats stats(const sim::NvGpu& gpu, std::uint32_t offset) {
  for (const auto& a : gpu.register_file()->accessed())
    if (a.offset == offset) return a.stats;
  return {};
}

TEST(NvGpu, Bar0IsA16MegabyteNonPrefetchableMemoryBar) {
  Gpu g;
  g.gpu->config_write(sim::kCfgBar0, 4, 0xFFFFFFFF);
  EXPECT_EQ(g.gpu->config_read(sim::kCfgBar0, 4), 0xFF000000u);
  g.gpu->config_write(sim::kCfgBar0, 4, kBar0);
  // the second half of a 32 MB mapping reaches no device
  EXPECT_EQ(g.rd(sim::kNvBar0Size + sim::kNvRegRomControl), 0xFFFFFFFFu);
  g.wr(sim::kNvBar0Size + sim::kNvRegPromPins, 0);
  EXPECT_FALSE(g.gpu->prom_open());
  // and nothing answers with memory decoding off
  g.gpu->set_config16(sim::kCfgCommand, 0x0000);
  EXPECT_EQ(g.rd(sim::kNvRegStrap), 0xFFFFFFFFu);
}

TEST(NvGpu, ThePromWindowReachesThePartOnlyWhileThePinsAreOpen) {
  Bytes image = {0x55, 0xAA, 0x7E, 0x01};
  Gpu g(parallel("SST39VF010", image));
  EXPECT_EQ(g.rd(sim::kNvRegPromPins), 1u);  // closed at power-up
  EXPECT_EQ(g.prom(0), 0xFF);
  g.wr(sim::kNvPromWindow + 0x10, 0x00, 1);  // dropped, like the unlock cycles below
  g.wr(sim::kNvPromWindow + 0x5555, 0xAA, 1);
  g.wr(sim::kNvPromWindow + 0x2AAA, 0x55, 1);
  g.wr(sim::kNvPromWindow + 0x5555, 0x90, 1);
  g.wr(sim::kNvRegPromPins, 0);
  EXPECT_EQ(g.rd(sim::kNvRegPromPins), 0u);
  EXPECT_EQ(g.prom(0), 0x55);  // still reading the array: no ID mode was entered
  EXPECT_EQ(g.rd(sim::kNvPromWindow, 4), 0x017EAA55u);
  // the JEDEC ID through the window
  g.wr(sim::kNvPromWindow + 0x5555, 0xAA, 1);
  g.wr(sim::kNvPromWindow + 0x2AAA, 0x55, 1);
  g.wr(sim::kNvPromWindow + 0x5555, 0x90, 1);
  EXPECT_EQ(g.prom(0), 0xBF);
  EXPECT_EQ(g.prom(1), 0xD5);
  g.wr(sim::kNvRegPromPins, 1);
  EXPECT_EQ(g.prom(0), 0xFF);
}

TEST(NvGpu, StuckPromPinsNeverOpen) {
  sim::NvConfig c = parallel("SST39VF010", {0x55, 0xAA});
  c.prom_pins_stuck = true;
  Gpu g(c);
  g.wr(sim::kNvRegPromPins, 0);
  EXPECT_EQ(g.rd(sim::kNvRegPromPins), 1u);
  EXPECT_EQ(g.prom(0), 0xFF);
}

TEST(NvGpu, ASerialPartIsReadThroughThePromWindowAndNeverWritten) {
  Bytes image = {0x55, 0xAA, 0x40};
  Gpu g(serial("M25P05-A", image));
  g.wr(sim::kNvRegPromPins, 0);
  EXPECT_EQ(g.prom(0), 0x55);
  EXPECT_EQ(g.prom(0x10000 + 2), 0x40);  // the part decodes its own address bits
  g.wr(sim::kNvPromWindow, 0x00, 1);
  EXPECT_EQ(g.prom(0), 0x55);
  EXPECT_EQ(g.gpu->flash_log().program_operations, 0u);
}

TEST(NvGpu, TheSerialLinesReachThePartOnlyInBypassWithOpenPins) {
  Gpu g(serial("AT25F1024"));
  auto frame_15 = [&](std::uint32_t base) {
    // select, send 15h, read one byte
    std::uint32_t v = base & ~sim::kNvRomCsHigh;
    g.wr(sim::kNvRegRomControl, v);
    for (int b = 7; b >= 0; --b) {
      v = (v & ~sim::kNvRomDataOut) | (((0x15 >> b) & 1) ? sim::kNvRomDataOut : 0);
      g.wr(sim::kNvRegRomControl, v);
      g.wr(sim::kNvRegRomControl, v | sim::kNvRomClock);
      g.wr(sim::kNvRegRomControl, v);
    }
    std::uint8_t in = 0;
    for (int b = 7; b >= 0; --b) {
      in = static_cast<std::uint8_t>(in << 1 | ((g.rd(sim::kNvRegRomControl) & sim::kNvRomDataIn) ? 1 : 0));
      g.wr(sim::kNvRegRomControl, v | sim::kNvRomClock);
      g.wr(sim::kNvRegRomControl, v);
    }
    g.wr(sim::kNvRegRomControl, v | sim::kNvRomCsHigh);
    return in;
  };
  EXPECT_EQ(frame_15(sim::kNvRomBypass), 0xFF);  // pins closed
  g.wr(sim::kNvRegPromPins, 0);
  EXPECT_EQ(frame_15(0), 0xFF);  // no bypass: the GPU keeps the part released
  EXPECT_EQ(frame_15(sim::kNvRomBypass), 0x1F);
  // the data-in bit is the part's, not storage
  g.wr(sim::kNvRegRomControl, sim::kNvRomBypass | sim::kNvRomCsHigh | sim::kNvRomDataIn);
  EXPECT_EQ(g.rd(sim::kNvRegRomControl), sim::kNvRomBypass | sim::kNvRomCsHigh | sim::kNvRomDataIn);  // the pull
  sim::NvConfig low = serial("AT25F1024");
  low.data_pull_high = false;
  Gpu g2(low);
  g2.wr(sim::kNvRegRomControl, sim::kNvRomBypass | sim::kNvRomCsHigh | sim::kNvRomDataIn);
  EXPECT_EQ(g2.rd(sim::kNvRegRomControl), sim::kNvRomBypass | sim::kNvRomCsHigh);
}

TEST(NvGpu, RegistersKeepTheirValuesAndTheRunIsCounted) {
  sim::NvConfig c;
  c.strap = 0x20000000;
  c.registers = {{sim::kNvRegHostClock, 0x3F000001}, {0x4000, 0x12345678}};
  Gpu g(c);
  EXPECT_EQ(g.rd(sim::kNvRegStrap), 0x20000000u);
  g.wr(sim::kNvRegStrap, 0);  // straps are pins
  EXPECT_EQ(g.rd(sim::kNvRegStrap), 0x20000000u);
  g.wr(sim::kNvRegHostClock, 0x0F000001);
  g.wr(sim::kNvRegHostClock, 0x3F000001);
  g.wr(0x4001, 0xAB, 1);  // a byte store changes its own lane
  EXPECT_EQ(g.rd(0x4000), 0x1234AB78u);
  EXPECT_EQ(g.rd(0x4002, 2), 0x1234u);
  EXPECT_EQ(g.rd(0x8000), 0u);

  const sim::RegisterFile::Stats clk = stats(*g.gpu, sim::kNvRegHostClock);
  EXPECT_EQ(clk.reads, 0u);
  EXPECT_EQ(clk.writes, 2u);
  EXPECT_EQ(clk.first_written, 0x0F000001u);
  EXPECT_EQ(clk.last_written, 0x3F000001u);
  EXPECT_EQ(g.gpu->reg(sim::kNvRegHostClock), 0x3F000001u);
  EXPECT_EQ(stats(*g.gpu, sim::kNvRegStrap).reads, 2u);
  EXPECT_EQ(stats(*g.gpu, sim::kNvRegStrap).writes, 1u);
  EXPECT_EQ(stats(*g.gpu, 0x4000).reads, 2u);  // a narrow access counts for its register
  EXPECT_EQ(stats(*g.gpu, 0x4000).writes, 1u);
  EXPECT_EQ(stats(*g.gpu, 0x1204).reads + stats(*g.gpu, 0x1204).writes, 0u);
}

}  // namespace
}  // namespace tarnex::test
