#include "nv_rom.h"

#include <gtest/gtest.h>

#include "romimage/romimage.h"

namespace tarnex::test {

namespace {
std::string raw(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }
}  // namespace

Bytes nv_rom(const NvRom& r) {
  romimage::ImageDescription d;
  d.length = r.length;
  d.vendor = 0x10DE;
  d.device = r.device;
  d.seed = r.seed;
  d.texts.emplace_back(0x34, raw({0x00}));  // no display configuration block
  d.texts.emplace_back(0x56, raw({static_cast<std::uint8_t>(r.subsystem), static_cast<std::uint8_t>(r.subsystem >> 8)}));
  if (r.card) {
    romimage::MakerRecord m;
    m.offset = 0x300;
    m.name1 = "NV34";
    m.card_number = *r.card;
    d.maker = m;
  }
  if (r.revision == NvRom::kBmp1 || r.revision == NvRom::kBoth)
    d.texts.emplace_back(kBmpAt, raw({0xFF, 0x7F, 'N', 'V', 0x00, 0x01, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}));
  if (r.revision == NvRom::kBmp0) d.texts.emplace_back(kBmpAt, raw({0xFF, 0x7F, 'N', 'V', 0x00, 0x00, 0, 0}));
  if (r.revision == NvRom::kBit || r.revision == NvRom::kBoth) {
    d.texts.emplace_back(kBitAt, raw({0xFF, 0xB8, 'B', 'I', 'T', 0x00, 'A', 0, 0, 0, 0, 0, 'B', 0, 0, 0, 0x00, 0x21}));
    d.texts.emplace_back(kBitAt + 0x100, raw({0x12, 0x00, 0x17, 0x05, 0x01}));
  }
  return romimage::build_image(d);
}

std::string captured(const std::function<void()>& call) {
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

}  // namespace tarnex::test
