// tarnex --rehearse names an NVIDIA board's parallel part by the ID cycles
// the program command makes: the board at the card's address asked, the
// answer taken to the simulated PC's catalogue (or a mask ROM), and the
// flash, the registers and the console as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/rehearse.h"
#include "nv/dspcfg.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv_board.h"
#include "platform/platform.h"
#include "settings/options.h"
#include "sim/parallel_flash.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes image(std::size_t size) {
  Bytes v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  v[0] = 0x55;
  v[1] = 0xAA;
  return v;
}

struct Asked {
  BoardPart part;
  std::string name;  // the catalogue part, "" for none; "-" when no ID was read
  std::string out;   // what went to standard output
};

Asked ask(std::uint8_t bus, std::uint8_t device = 0) {
  WORD id = 0;
  testing::internal::CaptureStdout();
  const BoardPart part = board_parallel_id(bus, static_cast<BYTE>(device << 3), &id);
  const std::string out = testing::internal::GetCapturedStdout();
  return {part, part == BoardPart::kParallelId ? capture::catalogue_part(id) : "-", out};
}

std::uint32_t first_written(const sim::NvGpu& gpu, std::uint32_t offset) {
  for (const auto& a : gpu.register_file()->accessed())
    if (a.offset == offset && a.stats.writes != 0) return a.stats.first_written;
  return gpu.reg(offset);
}

// Every kind of parallel part the catalogue has answers with its own name
// (a part sharing its codes with another: the catalogue's first of them); a
// part that does not decode these cycles, and a board without a part, read
// as array bytes or an open bus: no catalogue part, a mask ROM on the copy.
TEST(RehearseNvParallelId, CataloguePartOrNone) {
  struct Case {
    const char* part;  // "" for an empty socket
    const char* named;
  };
  const Case cases[] = {
      {"SST39VF512", "SST39VF512"},  // JEDEC
      {"SST39SF010", "SST39SF010"},
      {"AT49F010", "AT49F010"},
      {"Am29LV010B", "Am29LV010B"},  // AMD, the 7FFh command decoder
      {"SST29EE010", "SST29EE010"},  // page write
      {"SST29VE512", "SST29LE512"},  // one ID for two parts
      {"AT29C512", "AT29C512"},      // AT29, 10 ms in and out of ID mode
      {"AT29LV010A", "AT29LV010A"},
      {"W29C011A", "W29C011A"},
      {"W29EE011", ""},  // six-cycle ID entry only: the cycles read the image's first bytes
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.part ? c.part : "empty socket");
    sim::NvConfig config;
    Bytes want;
    if (*c.part) {
      want = image(sim::find_parallel_part(c.part)->size);
      config = nv_parallel(c.part, want);
    }
    config.registers = {{kNvRegHostClock, 0x3F000001}};
    NvBench b{{0x0322, 1, config}};
    const DWORD command = b.gpu().command();
    const DWORD pmc = b.gpu().reg(kNvRegPmcEnable);
    const Asked got = ask(1);
    EXPECT_EQ(got.part, BoardPart::kParallelId);
    EXPECT_EQ(got.name, c.named);
    EXPECT_EQ(got.out, "");
    if (*c.part) {
      EXPECT_EQ(b.gpu().host_view(), want);
      EXPECT_EQ(b.gpu().flash_log().erases, 0u);
      EXPECT_EQ(b.gpu().flash_log().program_operations, 0u);
    }
    EXPECT_FALSE(b.gpu().prom_open());
    EXPECT_EQ(b.gpu().reg(kNvRegPmcEnable), pmc);
    EXPECT_EQ(b.gpu().command(), command);
    EXPECT_EQ(b.gpu().reg(kNvRegHostClock), 0x3F000001u);
    EXPECT_EQ(first_written(b.gpu(), kNvRegHostClock), 0x3F000001u);  // not on the host-clock list
  }
}

// On a device of the host-clock list the cycles run with C040h's bits 28
// and 29 cleared, as the program command runs them, and the register is put
// back after.
TEST(RehearseNvParallelId, HostClockClearedAndPutBack) {
  sim::NvConfig config = nv_parallel("SST39VF010", image(128 * 1024));
  config.registers = {{kNvRegHostClock, 0x3F000001}};
  NvBench b{{0x0322, 1, config}};
  host_clk_override_flag = 1;
  const Asked got = ask(1);
  host_clk_override_flag = 0;
  EXPECT_EQ(got.name, "SST39VF010");
  EXPECT_EQ(first_written(b.gpu(), kNvRegHostClock), 0x0F000001u);
  EXPECT_EQ(b.gpu().reg(kNvRegHostClock), 0x3F000001u);
}

// Each board is asked at its own address: the two of a dual board, each its
// own part, and a board of another row beside them. A serial board and an
// address without a supported board give no ID.
TEST(RehearseNvParallelId, TheBoardAtTheAddress) {
  NvBench b{{0x0322, 1, nv_parallel("SST39VF512", image(64 * 1024))},
            {0x0322, 2, nv_parallel("AT29C512", image(64 * 1024))},
            {0x0110, 3, nv_parallel("SST29EE010", image(128 * 1024))},
            {0x0322, 4, nv_serial("M25P05", image(64 * 1024))}};
  EXPECT_EQ(ask(2).name, "AT29C512");
  EXPECT_EQ(ask(1).name, "SST39VF512");
  EXPECT_EQ(ask(3).name, "SST29EE010");
  const Asked serial = ask(4);
  EXPECT_EQ(serial.part, BoardPart::kSerial);
  EXPECT_EQ(serial.out, "");
  EXPECT_EQ(b.gpu(3).flash_log().program_operations, 0u);
  EXPECT_EQ(ask(5).part, BoardPart::kNotReached);
  EXPECT_EQ(nv_base, nullptr);  // the run's own mapping is mapNV's to make
}

}  // namespace
}  // namespace tarnex::test
