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
  romimage::NvLayout nv;
  nv.subsystem = r.subsystem;
  if (r.card) {
    romimage::MakerRecord m;
    m.offset = 0x300;
    m.name1 = "NV34";
    m.card_number = *r.card;
    d.maker = m;
  }
  switch (r.revision) {
    case NvRom::kBmp1:
    case NvRom::kBoth:
      nv.revision = romimage::NvRevision::Bmp;
      nv.version = {0x04, 0x03, 0x02, 0x01};  // stored 01 02 03 04
      break;
    case NvRom::kBmp0: nv.revision = romimage::NvRevision::Bmp0; break;
    case NvRom::kBit:
      nv.revision = romimage::NvRevision::Bit;
      nv.version = {0x05, 0x17, 0x00, 0x12, 0x01};  // stored 12 00 17 05 01
      break;
    case NvRom::kNone: break;
  }
  d.nvidia = nv;
  static_assert(kBmpAt == romimage::kNvBmpAt && kBitAt == romimage::kNvBitAt);
  if (r.revision == NvRom::kBoth) {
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
