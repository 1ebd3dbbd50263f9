// tarnex-mkrom --like on a saved ROM of any bytes: what it reads for the new
// image, and the new image built from that.
//
// What must hold:
// - a ROM without 55h AAh, a zero length or no PCI data structure where its
//   pointer says is refused with a reason; nothing is read past the bytes;
// - the description has the ROM's PCI IDs, its length (byte 2 x 512, at most
//   128 KB) and PCI data structure place; an NVIDIA one (vendor 10DEh) the
//   subsystem ID at 56h;
// - when its fields do not collide, the image built from it has that length,
//   a byte sum of 0 over its header's length, and --like on it reads the same
//   IDs, maker record, subsystem and part number or version structure back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "romimage/romimage.h"

namespace {

using tarnex::fuzz::Bytes;
using tarnex::romimage::ImageDescription;

[[noreturn]] void fail(const std::string& what) { tarnex::fuzz::violated(what, ""); }

std::uint16_t word(const Bytes& v, std::size_t at) {
  return at + 1 < v.size() ? static_cast<std::uint16_t>(v[at] | v[at + 1] << 8) : 0;
}

void same_fields(const ImageDescription& a, const ImageDescription& b) {
  if (a.vendor != b.vendor || a.device != b.device) fail("the PCI IDs do not come back");
  if (a.pcir_offset != b.pcir_offset) fail("the PCI data structure's place does not come back");
  if (a.maker.has_value() != b.maker.has_value()) fail("the maker record does not come back");
  if (a.maker) {
    const auto& m = *a.maker;
    const auto& n = *b.maker;
    if (m.offset != n.offset || m.card_number != n.card_number || m.version_number != n.version_number ||
        m.version_letter != n.version_letter || m.name1 != n.name1 || m.name2 != n.name2)
      fail("the maker record's fields do not come back");
  }
  if (a.nvidia.has_value() != b.nvidia.has_value()) fail("the NVIDIA layout does not come back");
  if (a.nvidia) {
    const auto& x = *a.nvidia;
    const auto& y = *b.nvidia;
    if (x.subsystem != y.subsystem) fail("the NVIDIA subsystem does not come back");
    if (x.revision != y.revision || x.version != y.version) fail("the version structure does not come back");
    return;
  }
  if (a.subsystem_id != b.subsystem_id) fail("the subsystem marker does not come back");
  // an empty text area and none read the same: no part number
  if (a.part_number.value_or("") != b.part_number.value_or("")) fail("the part number does not come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes rom(data, data + size);
  std::string error;
  const auto d = tarnex::romimage::describe_like(rom, &error);
  if (!d) {
    if (error.empty()) fail("refused without a reason");
    if (size >= 2 && rom[0] == 0x55 && rom[1] == 0xAA && size > 2 && rom[2] != 0) {
      const std::uint16_t pcir = word(rom, 0x18);
      if (pcir != 0 && pcir + 24u <= size && rom[pcir] == 'P' && rom[pcir + 1] == 'C' && rom[pcir + 2] == 'I' &&
          rom[pcir + 3] == 'R')
        fail("a ROM image refused: " + error);
    }
    return 0;
  }
  const std::uint32_t length = std::min<std::uint32_t>(rom[2] * 512u, 0x20000);
  if (d->length != length) fail("the length is not byte 2 x 512");
  if (d->pcir_offset != word(rom, 0x18)) fail("the PCI data structure's place");
  if (d->vendor != word(rom, d->pcir_offset + 4u) || d->device != word(rom, d->pcir_offset + 6u)) fail("the PCI IDs");
  if (d->nvidia.has_value() != (d->vendor == 0x10DE)) fail("the NVIDIA layout for another vendor");
  if (d->nvidia && d->nvidia->subsystem != word(rom, 0x56)) fail("the NVIDIA subsystem is not the word at 56h");

  if (!tarnex::romimage::layout_problem(*d).empty()) return 0;
  const Bytes image = tarnex::romimage::build_image(*d);
  if (image.size() != d->length) fail("the new image is not the ROM's length");
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < image[2] * 512u && i < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  if (sum != 0) fail("the new image's checksum");
  const auto again = tarnex::romimage::describe_like(image, &error);
  if (!again) fail("the new image is refused: " + error);
  same_fields(*d, *again);
  return 0;
}
