#include "romimage/romimage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>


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
constexpr std::size_t kPcirVendor = 4;
constexpr std::size_t kPcirDevice = 6;
constexpr std::size_t kLengthByte = 2;
constexpr std::size_t kRomBlock = 512;
constexpr std::uint32_t kMaxLength = 0x20000;
constexpr std::uint32_t kMakerSearchFrom = 0x80;
constexpr std::uint32_t kMakerName1 = 4, kMakerLetter = 12, kMakerNumber = 13, kMakerCard = 14;
constexpr std::uint32_t kMakerName2 = 32, kMakerSuffix = 189, kMakerNameLength = 8;
constexpr std::size_t kPartNumberLength = 13;           // what the part-number search copies
constexpr std::uint32_t kSubsystemScanEnd = 0x400;      // the ATI subsystem marker lies in the first 1 KB
constexpr std::uint8_t kStopPattern[] = {0x00, 0xC0, 0x00, 0xF0};
constexpr std::uint16_t kNvidiaVendor = 0x10DE;
constexpr std::size_t kNvDisplayInfo = 0x34;            // bit 7: a display configuration block follows
constexpr std::uint8_t kBmpSignature[] = {0xFF, 0x7F, 'N', 'V'};
constexpr std::size_t kBmpControlVersion = 5, kBmpVersion = 10, kBmpSize = 14, kBmp0Size = 8;
constexpr std::uint8_t kBitSignature[] = {0xFF, 0xB8, 'B', 'I', 'T', 0x00};
constexpr std::size_t kBitEntry = 6, kBitEntryPointer = 4, kBitSize = 18, kBitVersionBytes = 5;
constexpr char kBitBiosEntry = 'B';
constexpr std::size_t kBitEntriesSearched = 64;

void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t value) {
  if (at + 1 >= v.size()) return;
  v[at] = static_cast<std::uint8_t>(value);
  v[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_text(std::vector<std::uint8_t>& v, std::size_t at, const std::string& text, bool terminate) {
  for (std::size_t i = 0; i < text.size() && at + i < v.size(); ++i) v[at + i] = static_cast<std::uint8_t>(text[i]);
  if (terminate && at + text.size() < v.size()) v[at + text.size()] = 0;
}

void put_bytes(std::vector<std::uint8_t>& v, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size() && at + i < v.size(); ++i) v[at + i] = bytes[i];
}

std::uint32_t structure_at(const NvLayout& nv) {
  if (nv.structure_at != 0) return nv.structure_at;
  return nv.revision == NvRevision::Bit ? kNvBitAt : kNvBmpAt;
}

std::uint32_t bit_version_at(const NvLayout& nv) { return nv.version_at != 0 ? nv.version_at : kNvBitVersionAt; }

std::size_t structure_size(NvRevision r) {
  switch (r) {
    case NvRevision::Bmp: return kBmpSize;
    case NvRevision::Bmp0: return kBmp0Size;
    case NvRevision::Bit: return kBitSize;
    case NvRevision::None: break;
  }
  return 0;
}

// The version fields in the order the revision display prints them, laid
// down as the structure stores them.
std::vector<std::uint8_t> stored_version(const NvLayout& nv) {
  std::vector<std::uint8_t> f = nv.version;
  if (nv.revision == NvRevision::Bmp) {
    f.resize(4, 0);
    return {f[3], f[2], f[1], f[0]};  // least significant first
  }
  f.resize(5, 0);
  return {f[3], f[2], f[1], f[0], f[4]};
}

void put_nvidia(std::vector<std::uint8_t>& v, const ImageDescription& s) {
  const NvLayout& nv = *s.nvidia;
  if (kNvDisplayInfo < v.size()) v[kNvDisplayInfo] = 0;
  put16(v, kNvSubsystemOffset, nv.subsystem);
  const std::uint32_t at = structure_at(nv);
  switch (nv.revision) {
    case NvRevision::Bmp: {
      std::vector<std::uint8_t> bmp(std::begin(kBmpSignature), std::end(kBmpSignature));
      bmp.insert(bmp.end(), {0x00, 0x01, 0, 0, 0, 0});  // header, control block version 1, flags and sums
      const std::vector<std::uint8_t> version = stored_version(nv);
      bmp.insert(bmp.end(), version.begin(), version.end());
      put_bytes(v, at, bmp);
      break;
    }
    case NvRevision::Bmp0: {
      std::vector<std::uint8_t> bmp(std::begin(kBmpSignature), std::end(kBmpSignature));
      bmp.insert(bmp.end(), {0x00, 0x00, 0, 0});
      put_bytes(v, at, bmp);
      break;
    }
    case NvRevision::Bit: {
      // the signature, an entry of another kind, then the BIOS entry
      const std::uint32_t p = bit_version_at(nv);
      std::vector<std::uint8_t> bit(std::begin(kBitSignature), std::end(kBitSignature));
      bit.insert(bit.end(), {'A', 0, 0, 0, 0, 0});
      bit.insert(bit.end(), {kBitBiosEntry, 0, 0, 0, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)});
      put_bytes(v, at, bit);
      put_bytes(v, p, stored_version(nv));
      break;
    }
    case NvRevision::None:
      break;
  }
  if (nv.sign_on && s.pcir_offset != 0)
    put_text(v, s.pcir_offset + kNvSignOnAfterPcir, nv.sign_on->substr(0, kNvSignOnMax),
             nv.sign_on->size() < kNvSignOnMax);
}

std::uint16_t word_at(const std::vector<std::uint8_t>& v, std::size_t at) {
  return at + 1 < v.size() ? static_cast<std::uint16_t>(v[at] | v[at + 1] << 8) : 0;
}

bool bytes_at(const std::vector<std::uint8_t>& v, std::size_t at, const std::uint8_t* b, std::size_t n) {
  return at <= v.size() && v.size() - at >= n && std::memcmp(v.data() + at, b, n) == 0;
}

bool text_at(const std::vector<std::uint8_t>& v, std::size_t at, const char* text) {
  return bytes_at(v, at, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

long find(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to, const std::uint8_t* b, std::size_t n) {
  for (std::size_t at = from; at < to && at < v.size(); ++at)
    if (bytes_at(v, at, b, n)) return static_cast<long>(at);
  return -1;
}

// Characters from at up to a zero byte, at most max of them.
std::string text_from(const std::vector<std::uint8_t>& v, std::size_t at, std::size_t max) {
  std::string t;
  for (std::size_t i = at; i < v.size() && t.size() < max && v[i] != 0; ++i) t += static_cast<char>(v[i]);
  return t;
}

MakerRecord read_record(const std::vector<std::uint8_t>& v, std::uint32_t at) {
  auto byte = [&](std::uint32_t k) { return at + k < v.size() ? v[at + k] : std::uint8_t{0}; };
  MakerRecord m;
  m.offset = at;
  m.format_version = byte(3);
  m.name1 = text_from(v, at + kMakerName1, kMakerNameLength);
  m.name2 = text_from(v, at + kMakerName2, kMakerNameLength);
  m.version_letter = static_cast<char>(byte(kMakerLetter));
  m.version_number = byte(kMakerNumber);
  m.card_number = byte(kMakerCard);
  m.version_suffix = static_cast<char>(byte(kMakerSuffix));
  return m;
}

// The NVIDIA version structure: a BMP one first, else the first BIT one with a BIOS entry.
void read_nv_revision(const std::vector<std::uint8_t>& v, NvLayout* nv) {
  const long bmp = find(v, 0, v.size(), kBmpSignature, sizeof kBmpSignature);
  if (bmp >= 0 && static_cast<std::size_t>(bmp) + kBmpControlVersion < v.size()) {
    const auto at = static_cast<std::size_t>(bmp);
    nv->structure_at = static_cast<std::uint32_t>(at);
    if (v[at + kBmpControlVersion] == 0) {
      nv->revision = NvRevision::Bmp0;
    } else if (at + kBmpSize <= v.size()) {
      nv->revision = NvRevision::Bmp;
      nv->version = {v[at + kBmpVersion + 3], v[at + kBmpVersion + 2], v[at + kBmpVersion + 1], v[at + kBmpVersion]};
    }
    if (nv->revision != NvRevision::None) return;
  }
  for (long bit = find(v, 0, v.size(), kBitSignature, sizeof kBitSignature); bit >= 0;
       bit = find(v, static_cast<std::size_t>(bit) + 1, v.size(), kBitSignature, sizeof kBitSignature)) {
    for (std::size_t k = 1; k <= kBitEntriesSearched; ++k) {
      const std::size_t entry = static_cast<std::size_t>(bit) + k * kBitEntry;
      if (entry + kBitEntry > v.size()) break;
      if (v[entry] != kBitBiosEntry) continue;
      const std::size_t p = word_at(v, entry + kBitEntryPointer);
      if (p + kBitVersionBytes > v.size()) break;
      nv->revision = NvRevision::Bit;
      nv->structure_at = static_cast<std::uint32_t>(bit);
      nv->version_at = static_cast<std::uint32_t>(p);
      nv->version = {v[p + 3], v[p + 2], v[p + 1], v[p], v[p + 4]};
      return;
    }
  }
}

}  // namespace

std::uint8_t byte_sum(const std::vector<std::uint8_t>& image, std::size_t length) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < length && i < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  return sum;
}

namespace {

// The byte build_image sets to make the sum 0, if any: the last one the sum
// covers (raw texts over the length byte aside).
std::optional<std::size_t> checksum_byte(const ImageDescription& s) {
  if (!s.fix_checksum) return std::nullopt;
  const std::size_t header_length = std::min<std::uint32_t>(s.length / 512, 255) * std::size_t{512};
  const std::size_t n = std::min<std::size_t>(s.length, s.checksum_length ? *s.checksum_length : header_length);
  if (n == 0) return std::nullopt;
  return n - 1;
}

}  // namespace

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
  if (s.nvidia) put_nvidia(v, s);
  for (const auto& [offset, text] : s.texts) put_text(v, offset, text, false);
  if (s.fix_checksum) {
    const std::size_t covered = s.checksum_length ? *s.checksum_length : static_cast<std::size_t>(v[2]) * 512;
    const std::size_t n = std::min<std::size_t>(v.size(), covered);
    if (n > 0) v[n - 1] = static_cast<std::uint8_t>(v[n - 1] - byte_sum(v, n));
  }
  return v;
}

std::string layout_problem(const ImageDescription& s) {
  struct Range {
    const char* what;
    std::uint32_t first;
    std::uint32_t size;
  };
  std::vector<Range> fields = {{"the ROM header", 0, 4},
                               {"the PCI data structure pointer", static_cast<std::uint32_t>(kPcirPointer), 2}};
  if (s.ati_table_offset) {
    fields.push_back({"the ROM table pointer", static_cast<std::uint32_t>(kAtiTablePointer), 2});
    fields.push_back({"the ROM table's part-number pointer",
                      static_cast<std::uint32_t>(*s.ati_table_offset + kAtiTablePartNumberArea), 2});
  }
  if (s.pcir_offset != 0) fields.push_back({"the PCI data structure", s.pcir_offset, kPcirLength});
  if (s.part_number) fields.push_back({"the part number", s.text_area_offset, static_cast<std::uint32_t>(s.part_number->size() + 1)});
  if (s.subsystem_id) fields.push_back({"the subsystem marker", s.subsystem_offset, 4});
  if (s.maker) fields.push_back({"the maker record", s.maker->offset, kMakerRecordSize});
  if (s.nvidia) {
    const NvLayout& nv = *s.nvidia;
    fields.push_back({"the display configuration byte", static_cast<std::uint32_t>(kNvDisplayInfo), 1});
    fields.push_back({"the NVIDIA subsystem ID", kNvSubsystemOffset, 2});
    const char* names[] = {"", "the BMP structure", "the BMP structure", "the BIT structure"};
    if (nv.revision != NvRevision::None)
      fields.push_back({names[static_cast<int>(nv.revision)], structure_at(nv),
                        static_cast<std::uint32_t>(structure_size(nv.revision))});
    if (nv.revision == NvRevision::Bit) fields.push_back({"the BIT version bytes", bit_version_at(nv), kBitVersionBytes});
    if (nv.sign_on) {
      if (s.pcir_offset == 0) return "the NVIDIA sign-on follows the PCI data structure, and there is none";
      fields.push_back({"the NVIDIA sign-on", s.pcir_offset + static_cast<std::uint32_t>(kNvSignOnAfterPcir),
                        static_cast<std::uint32_t>(std::min(nv.sign_on->size() + 1, kNvSignOnMax))});
    }
  }
  // the checksum byte is set last: a field on it would not come back
  if (const auto last = checksum_byte(s)) fields.push_back({"the checksum byte", static_cast<std::uint32_t>(*last), 1});
  char line[160];
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Range& a = fields[i];
    if (a.first + a.size > s.length) {
      std::snprintf(line, sizeof line, "%s (%Xh..%Xh) lies past the %u-byte image", a.what, a.first,
                    a.first + a.size - 1, s.length);
      return line;
    }
    for (std::size_t k = 0; k < i; ++k) {
      const Range& b = fields[k];
      if (a.first < b.first + b.size && b.first < a.first + a.size) {
        std::snprintf(line, sizeof line, "%s (%Xh..%Xh) and %s (%Xh..%Xh) overlap", b.what, b.first,
                      b.first + b.size - 1, a.what, a.first, a.first + a.size - 1);
        return line;
      }
    }
  }
  return "";
}

std::optional<ImageDescription> describe_like(const std::vector<std::uint8_t>& v, std::string* error) {
  if (v.size() < 2 || v[0] != kRomSignature0 || v[1] != kRomSignature1) {
    *error = text_at(v, 0, "$QK0") ? "is a vendor file, not a saved ROM: give one of its images"
                                    : "is not a ROM image (no 55h AAh at its start)";
    return std::nullopt;
  }
  ImageDescription d;
  d.length = v.size() > kLengthByte ? static_cast<std::uint32_t>(v[kLengthByte] * kRomBlock) : 0;
  if (d.length == 0) {
    *error = "is not a ROM image (its length, byte 2, is 0)";
    return std::nullopt;
  }
  d.length = std::min(d.length, kMaxLength);
  const std::uint16_t pcir = word_at(v, kPcirPointer);
  if (pcir == 0 || !text_at(v, pcir, "PCIR") || pcir + kPcirLength > v.size()) {
    *error = "has no PCI data structure where its pointer at 18h says";
    return std::nullopt;
  }
  d.pcir_offset = pcir;
  d.vendor = word_at(v, pcir + kPcirVendor);
  d.device = word_at(v, pcir + kPcirDevice);

  const std::uint8_t record[] = {'$', 'Q', 'K'};
  const long maker = find(v, kMakerSearchFrom, d.length, record, sizeof record);
  if (maker >= 0) d.maker = read_record(v, static_cast<std::uint32_t>(maker));

  if (d.vendor == kNvidiaVendor) {
    NvLayout nv;
    nv.subsystem = word_at(v, kNvSubsystemOffset);
    read_nv_revision(v, &nv);
    d.nvidia = nv;
    d.ati_table_offset.reset();
    return d;
  }
  // ATI: the subsystem marker before the stop pattern in the first 1 KB, and
  // the part number in the text area the ROM table points at
  const std::uint8_t marker[] = {static_cast<std::uint8_t>(kMakerSubsystemVendor),
                                 static_cast<std::uint8_t>(kMakerSubsystemVendor >> 8)};
  for (std::size_t at = 0; at < kSubsystemScanEnd && at < v.size(); ++at) {
    if (bytes_at(v, at, kStopPattern, sizeof kStopPattern)) break;
    if (bytes_at(v, at, marker, sizeof marker)) {
      d.subsystem_offset = static_cast<std::uint32_t>(at);
      d.subsystem_id = word_at(v, at + 2);
      break;
    }
  }
  const std::uint16_t table = word_at(v, kAtiTablePointer);
  if (table == 0 || table + kAtiTablePartNumberArea + 2 > v.size()) {
    d.ati_table_offset.reset();
    return d;
  }
  d.ati_table_offset = table;
  d.text_area_offset = word_at(v, table + kAtiTablePartNumberArea);
  for (std::size_t at = d.text_area_offset; at < v.size() && v[at] != 0; ++at) {
    if (text_at(v, at, "113-")) {
      d.text_area_offset = static_cast<std::uint16_t>(at);
      d.part_number = text_from(v, at, kPartNumberLength);
      break;
    }
  }
  // none found: the text area ends at once, as it did in the ROM, so that no
  // "113-" further on (new bytes after it) is taken for one
  if (!d.part_number) d.part_number = std::string();
  return d;
}

std::vector<std::uint8_t> parse_nv_version(const std::string& text, std::size_t fields) {
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(text.find('.', at), text.size());
    const std::string field = text.substr(at, end - at);
    if (field.empty() || field.size() > 2 || field.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return {};
    out.push_back(static_cast<std::uint8_t>(std::strtoul(field.c_str(), nullptr, 16)));
    if (end == text.size()) break;
    at = end + 1;
  }
  if (out.size() != fields) return {};
  return out;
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
