#include "romimage/romimage.h"

#include <algorithm>
#include <cstring>


namespace tarnex::romimage {

namespace {

// What the image formats lay down (not taken from any reader of them).
constexpr std::uint8_t kRomSignature0 = 0x55;
constexpr std::uint8_t kRomSignature1 = 0xAA;
constexpr std::uint8_t kFarReturn = 0xCB;           // retf: the init entry does nothing
constexpr std::size_t kPcirPointer = 0x18;          // header word: offset of the PCI data structure
constexpr std::size_t kPcirLength = 24;
constexpr std::uint8_t kCodeTypeX86 = 0x00;
constexpr std::uint8_t kLastImage = 0x80;           // indicator bit 7: no image follows
constexpr std::size_t kAtiTablePointer = 0x48;      // header word: offset of the ATI ROM table
constexpr std::size_t kAtiTablePartNumberArea = 0x12;  // table word: offset of the part-number text area
constexpr std::size_t kSignOnOffset = 0x80;

void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t value) {
  if (at + 1 >= v.size()) return;
  v[at] = static_cast<std::uint8_t>(value);
  v[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_text(std::vector<std::uint8_t>& v, std::size_t at, const std::string& text, bool terminate) {
  for (std::size_t i = 0; i < text.size() && at + i < v.size(); ++i) v[at + i] = static_cast<std::uint8_t>(text[i]);
  if (terminate && at + text.size() < v.size()) v[at + text.size()] = 0;
}

}  // namespace

std::uint8_t byte_sum(const std::vector<std::uint8_t>& image, std::size_t length) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < length && i < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  return sum;
}

std::vector<std::uint8_t> build_image(const ImageDescription& s) {
  std::vector<std::uint8_t> v(s.length);
  std::uint32_t x = s.filler == Filler::Code ? 0x9E3779B9u ^ (s.seed * 2654435761u) : 0x2545F491u ^ s.seed;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(s.filler == Filler::Code ? 0x80 + (x % 0x7F) : x);
  }
  if (v.size() < 4) return v;
  // expansion ROM header: signature, length in 512-byte blocks (at most 255), a far return as the init entry
  v[0] = kRomSignature0;
  v[1] = kRomSignature1;
  v[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.length / 512, 255));
  v[3] = kFarReturn;
  put16(v, kPcirPointer, s.pcir_offset);
  if (s.pcir_offset != 0 && s.pcir_offset + kPcirLength <= v.size()) {
    const std::uint16_t blocks = static_cast<std::uint16_t>(s.length / 512);
    const std::uint8_t pcir[kPcirLength] = {
        'P', 'C', 'I', 'R', static_cast<std::uint8_t>(s.vendor), static_cast<std::uint8_t>(s.vendor >> 8),
        static_cast<std::uint8_t>(s.device), static_cast<std::uint8_t>(s.device >> 8),
        0, 0,                         // vital product data: none
        static_cast<std::uint8_t>(kPcirLength), 0,  // structure length
        0,                            // structure revision
        0x00, 0x00, 0x03,             // class code: VGA-compatible display controller
        static_cast<std::uint8_t>(blocks), static_cast<std::uint8_t>(blocks >> 8),
        0, 0,                         // code revision
        kCodeTypeX86, kLastImage, 0, 0};
    std::memcpy(&v[s.pcir_offset], pcir, sizeof pcir);
  }
  if (s.ati_table_offset) {
    put16(v, kAtiTablePointer, *s.ati_table_offset);
    put16(v, *s.ati_table_offset + kAtiTablePartNumberArea, s.text_area_offset);
  }
  if (s.sign_on) put_text(v, kSignOnOffset, *s.sign_on, true);
  if (s.part_number) put_text(v, s.text_area_offset, *s.part_number, true);
  if (s.subsystem_id) {
    put16(v, s.subsystem_offset, s.subsystem_vendor ? s.subsystem_vendor : kMakerSubsystemVendor);
    put16(v, s.subsystem_offset + 2, *s.subsystem_id);
  }
  if (s.maker) {
    const MakerRecord& m = *s.maker;
    const std::size_t at = m.offset;
    if (at + kMakerRecordSize <= v.size()) {
      std::fill(v.begin() + static_cast<std::ptrdiff_t>(at),
                v.begin() + static_cast<std::ptrdiff_t>(at + kMakerRecordSize), 0);
      put_text(v, at, "$QK", false);
      v[at + 3] = m.format_version;
      put_text(v, at + 4, m.name1.substr(0, 8), m.name1.size() < 8);
      v[at + 12] = static_cast<std::uint8_t>(m.version_letter);
      v[at + 13] = m.version_number;
      v[at + 14] = m.card_number;
      put_text(v, at + 32, m.name2.substr(0, 8), m.name2.size() < 8);
      v[at + 189] = static_cast<std::uint8_t>(m.version_suffix);
    }
  }
  for (const auto& [offset, text] : s.texts) put_text(v, offset, text, false);
  if (s.fix_checksum) {
    const std::size_t covered = s.checksum_length ? *s.checksum_length : static_cast<std::size_t>(v[2]) * 512;
    const std::size_t n = std::min<std::size_t>(v.size(), covered);
    if (n > 0) v[n - 1] = static_cast<std::uint8_t>(v[n - 1] - byte_sum(v, n));
  }
  return v;
}

ImageDescription sample_description(std::uint16_t vendor, std::uint16_t device, std::uint32_t length) {
  ImageDescription d;
  d.length = length;
  d.vendor = vendor;
  d.device = device;
  d.pcir_offset = 0x40;
  d.ati_table_offset.reset();
  d.filler = Filler::Any;
  d.seed = device;
  d.checksum_length = length;
  return d;
}

std::vector<std::uint8_t> sample_image(std::uint16_t vendor, std::uint16_t device, std::uint32_t length) {
  return build_image(sample_description(vendor, device, length));
}

std::vector<std::uint8_t> build_vendor_file(const VendorSlots& slots) {
  // the header (signature and eight offsets) in the first 512-byte block; the images follow on block boundaries
  std::uint32_t at = 0x200;
  std::vector<std::uint8_t> f(at, 0);
  std::memcpy(f.data(), "$QK0", 4);  // vendor-file signature
  for (int i = 0; i < 8; ++i) {
    std::uint32_t offset = 0;
    if (slots.forced_offset[i]) {
      offset = *slots.forced_offset[i];
    } else if (!slots.images[i].empty()) {
      offset = at;
      f.resize(at, 0);
      f.insert(f.end(), slots.images[i].begin(), slots.images[i].end());
      at = static_cast<std::uint32_t>((f.size() + 511) / 512 * 512);
    }
    for (int k = 0; k < 4; ++k) f[4 + 4 * i + k] = static_cast<std::uint8_t>(offset >> (8 * k));
  }
  return f;
}

}  // namespace tarnex::romimage
