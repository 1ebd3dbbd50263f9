// PCI configuration access through the PCI BIOS, and the refresh-toggle delay.
#include "platform/pcilib.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/sim/sim_platform.h"

namespace tarnex::test {
namespace {

// The platform calls reach this machine while the object lives.
class Bound {
 public:
  explicit Bound(sim::Machine& m) { simhost::bind(&m); }
  ~Bound() { simhost::bind(nullptr); }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
};

constexpr BYTE kBus = 1;
constexpr BYTE kDevfn = 3 << 3;  // device 3, function 0

class PciConfigTest : public ::testing::Test {
 protected:
  PciConfigTest()
      : m_(machine_from_json(machine_json({ati_device(kBus, 3, "0x5159", "", "\"revision\": \"0x27\"")}))),
        bound_(*m_) {}
  std::uint32_t config(BYTE offset, int width) const {
    return m_->function_at(kBus, kDevfn)->config_read(offset, width);
  }
  std::unique_ptr<sim::Machine> m_;
  Bound bound_;
};

TEST_F(PciConfigTest, ReadsAtAnyIndexGetTheAlignedRegister) {
  struct Case {
    BYTE index;
    BYTE byte;
    WORD word;
    DWORD dword;
  };
  // vendor 1002h, device 5159h; class 030000h with revision 27h at 08h
  const Case cases[] = {
      {0x00, 0x02, 0x1002, 0x51591002u}, {0x01, 0x10, 0x1002, 0x51591002u}, {0x02, 0x59, 0x5159, 0x51591002u},
      {0x03, 0x51, 0x5159, 0x51591002u}, {0x08, 0x27, 0x0027, 0x03000027u}, {0x0B, 0x03, 0x0300, 0x03000027u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << std::hex << int{c.index});
    EXPECT_EQ(PCI_rb(kBus, kDevfn, c.index), c.byte);
    EXPECT_EQ(PCI_rw(kBus, kDevfn, c.index), c.word);
    EXPECT_EQ(PCI_rd(kBus, kDevfn, c.index), c.dword);
  }
}

TEST_F(PciConfigTest, AbsentFunctionsReadAllOnes) {
  const std::pair<BYTE, BYTE> absent[] = {{kBus, 4 << 3}, {kBus, kDevfn | 1}, {7, kDevfn}};
  for (const auto& [bus, devfn] : absent) {
    SCOPED_TRACE(testing::Message() << "bus " << int{bus} << " devfn " << int{devfn});
    EXPECT_EQ(PCI_rb(bus, devfn, 0x00), 0xFF);
    EXPECT_EQ(PCI_rw(bus, devfn, 0x00), 0xFFFF);
    EXPECT_EQ(PCI_rd(bus, devfn, 0x00), 0xFFFFFFFFu);
  }
}

TEST_F(PciConfigTest, WritesAtAnyIndexReachTheAlignedRegister) {
  PCI_wb(kBus, kDevfn, 0x3C, 0x0B);  // interrupt line
  EXPECT_EQ(config(0x3C, 1), 0x0Bu);
  PCI_ww(kBus, kDevfn, 0x05, 0x0106);  // command register at 04h
  EXPECT_EQ(config(0x04, 2), 0x0106u);
  PCI_wd(kBus, kDevfn, 0x3F, 0x000000A5u);  // dword at 3Ch: only the line is writable
  EXPECT_EQ(config(0x3C, 1), 0xA5u);
  // a write to an absent function goes nowhere and does not disturb this one
  PCI_wd(kBus, 4 << 3, 0x04, 0);
  EXPECT_EQ(config(0x04, 2), 0x0106u);
}

// Elapsed virtual time of one wait15microsec call.
std::uint64_t wait_ns(sim::Machine& m, int count) {
  const std::uint64_t start = m.clock.now_ns;
  wait15microsec(count);
  return m.clock.now_ns - start;
}

TEST(FineDelay, LastsCountTogglePeriodsAfterTheAlignment) {
  auto m = machine_from_json(machine_json({}));
  Bound bound(*m);
  const std::uint64_t period = sim::kRefreshToggleNs;
  const std::uint64_t poll = m->timing.port_ns;
  // one period of alignment at most; each poll costs one port access
  for (int count : {0, -1, -66666}) {
    for (std::uint64_t phase : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7000}, period - 1, period}) {
      m->clock.now_ns = 1000 * period + phase;
      SCOPED_TRACE(testing::Message() << "count " << count << " phase " << phase);
      EXPECT_LE(wait_ns(*m, count), period + 2 * poll);
    }
  }
  for (int count : {1, 3, 13, 666, 66666}) {
    for (std::uint64_t phase : {std::uint64_t{0}, std::uint64_t{7000}, period - 1}) {
      m->clock.now_ns = 1000 * period + phase;
      SCOPED_TRACE(testing::Message() << "count " << count << " phase " << phase);
      const std::uint64_t elapsed = wait_ns(*m, count);
      EXPECT_GT(elapsed, static_cast<std::uint64_t>(count) * period);
      EXPECT_LE(elapsed, static_cast<std::uint64_t>(count + 1) * period + 2 * poll);
    }
  }
}

}  // namespace
}  // namespace tarnex::test
