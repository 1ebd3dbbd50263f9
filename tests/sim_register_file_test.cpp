// The register-file helper every adapter model keeps its 32-bit registers in.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/register_file.h"

namespace tarnex::sim {
namespace {

std::uint32_t plain_read(RegisterFile& r, std::uint32_t offset, int width) {
  return r.bus_read(offset, width, [&](std::uint32_t at) { return r.value(at); });
}

void plain_write(RegisterFile& r, std::uint32_t offset, int width, std::uint32_t value) {
  r.bus_write(offset, width, value, [&](std::uint32_t at, std::uint32_t v) { r.set_value(at, v); });
}

TEST(SimRegisterFile, NarrowCyclesReachTheirByteLanes) {
  RegisterFile r(0x10000);
  r.set_value(0x1C4, 0x11223344);
  struct Case {
    std::uint32_t offset;
    int width;
    std::uint32_t read;  // what the cycle sees of 11223344h
    std::uint32_t value;
    std::uint32_t after;  // the register after the cycle writes value
  } cases[] = {
      {0x1C4, 4, 0x11223344, 0xA5A5A5A5, 0xA5A5A5A5}, {0x1C4, 1, 0x44, 0xAB, 0x112233AB},
      {0x1C5, 1, 0x33, 0xAB, 0x1122AB44},             {0x1C7, 1, 0x11, 0xAB, 0xAB223344},
      {0x1C4, 2, 0x3344, 0xBEEF, 0x1122BEEF},         {0x1C6, 2, 0x1122, 0xBEEF, 0xBEEF3344},
      {0x1C6, 1, 0x22, 0x1FF, 0x11FF3344},  // bits beyond the cycle's lanes are not driven
  };
  for (const Case& c : cases) {
    r.set_value(0x1C4, 0x11223344);
    EXPECT_EQ(plain_read(r, c.offset, c.width), c.read) << std::hex << c.offset << " width " << c.width;
    plain_write(r, c.offset, c.width, c.value);
    EXPECT_EQ(r.value(0x1C4), c.after) << std::hex << c.offset << " width " << c.width;
  }
}

TEST(SimRegisterFile, CountsAccessesAndKeepsTheFirstAndLastValueWritten) {
  RegisterFile r(16u << 20);  // a GPU-sized window: pages come on first touch
  EXPECT_TRUE(r.accessed().empty());
  plain_read(r, 0xC040, 4);
  plain_write(r, 0xC040, 4, 0x00000001);
  plain_write(r, 0xC041, 1, 0x80);  // a byte lane: the whole register value is recorded
  plain_write(r, 0xC040, 4, 0x00000000);
  plain_read(r, 0x1204, 1);
  plain_read(r, 0x1205, 1);
  plain_read(r, 0xFFFFFC, 4);

  const std::vector<RegisterFile::Accessed> a = r.accessed();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].offset, 0x1204u);
  EXPECT_EQ(a[0].stats.reads, 2u);
  EXPECT_EQ(a[0].stats.writes, 0u);
  EXPECT_EQ(a[1].offset, 0xC040u);
  EXPECT_EQ(a[1].stats.reads, 1u);
  EXPECT_EQ(a[1].stats.writes, 3u);
  EXPECT_EQ(a[1].stats.first_written, 0x00000001u);
  EXPECT_EQ(a[1].stats.last_written, 0x00000000u);
  EXPECT_EQ(a[2].offset, 0xFFFFFCu);
}

TEST(SimRegisterFile, OffsetsWrapInsideTheWindow) {
  RegisterFile r(0x100);
  plain_write(r, 0x1E0, 4, 0x12345678);
  EXPECT_EQ(r.value(0xE0), 0x12345678u);
  EXPECT_EQ(r.value(0xE3), 0x12345678u);  // any byte of the register names it
  ASSERT_EQ(r.accessed().size(), 1u);
  EXPECT_EQ(r.accessed()[0].offset, 0xE0u);
}

}  // namespace
}  // namespace tarnex::sim
