#pragma once
// Builds PCI expansion ROM images and vendor BIOS files from a short
// description: for tests, and for rehearsals on the simulated PC.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnex::romimage {

// The maker's records: the subsystem vendor ID its boards carry, and the
// bytes of a "$QK" record.
constexpr std::uint16_t kMakerSubsystemVendor = 0x1F3A;
constexpr std::uint32_t kMakerRecordSize = 190;

// What fills the bytes no field claims.
enum class Filler {
  Code,  // bytes 80h..FEh, so no text is found by accident
  Any,   // any byte value (rarely FFh), like real code
};

// The maker's record inside an image: "$QK", format version, model name in two
// parts, BIOS version letter, number and suffix, card number.
struct MakerRecord {
  std::uint32_t offset = 0x300;  // where "$QK" stands (at or after 80h to be found)
  std::uint8_t format_version = 22;
  std::string name1 = "RL20KM";  // at most 8 characters at record offset 4
  std::string name2 = "";        // at most 8 characters at record offset 32 (format 18 and up)
  char version_letter = 'F';
  std::uint8_t version_number = 1;
  char version_suffix = 'a';  // record offset 189 (format 22 and up)
  std::uint8_t card_number = 0;
};

// What an NVIDIA board's BIOS holds beyond the PCI expansion ROM: no display
// configuration block (byte 34h is 0, so the image is byte 2 x 512 long), the
// board's subsystem ID at 56h, a version structure, and the sign-on text after
// the PCI data structure (there is no "Version" text: the newer generation).
enum class NvRevision {
  None,
  Bmp,   // BIOS management pointer structure at kNvBmpAt
  Bmp0,  // the same in its control block version 0 form: no version bytes
  Bit,   // BIT structure at kNvBitAt; its BIOS entry points at kNvBitVersionAt
};
constexpr std::uint32_t kNvSubsystemOffset = 0x56;
constexpr std::uint32_t kNvBmpAt = 0x1000;
constexpr std::uint32_t kNvBitAt = 0x2000;
constexpr std::uint32_t kNvBitVersionAt = 0x2100;
constexpr std::uint32_t kNvSignOnAfterPcir = 0x18;
constexpr std::size_t kNvSignOnMax = 30;
struct NvLayout {
  std::uint16_t subsystem = 0;
  NvRevision revision = NvRevision::None;
  std::uint32_t structure_at = 0;  // where the structure lies (0: kNvBmpAt or kNvBitAt)
  std::uint32_t version_at = 0;    // BIT: where its version bytes lie (0: kNvBitVersionAt)
  // the version as the revision display shows it, first field first: four
  // fields for a BMP structure (4.03.02.01), five for a BIT one (5.17.00.12.01)
  std::vector<std::uint8_t> version;
  std::optional<std::string> sign_on;  // at most kNvSignOnMax characters
};

struct ImageDescription {
  std::uint32_t length = 0x8000;  // bytes; header byte 2 says length / 512 (at most 255)
  std::uint16_t vendor = 0x1002;
  std::uint16_t device = 0x5159;
  std::uint16_t pcir_offset = 0x240;  // 0: the pointer at 18h is 0 and no structure is written
  // ATI ROM table (pointer at 48h); its word at 12h points at the part-number text area
  // (none: neither word is written)
  std::optional<std::uint16_t> ati_table_offset = 0x140;
  std::uint16_t text_area_offset = 0x1A0;
  std::optional<std::string> part_number;  // written at text_area_offset, then a zero byte
  std::optional<MakerRecord> maker;
  // subsystem marker: the maker's subsystem vendor ID, then the board's subsystem ID
  std::optional<std::uint16_t> subsystem_id;
  std::uint32_t subsystem_offset = 0x70;
  std::uint16_t subsystem_vendor = 0;  // 0: the maker's own ID
  std::optional<std::string> sign_on = std::string("tarnex sample video BIOS\r\n");  // at 80h, zero-ended
  std::optional<NvLayout> nvidia;  // the NVIDIA layout (written after the fields above)
  std::vector<std::pair<std::uint32_t, std::string>> texts;  // raw bytes at offsets, written last
  Filler filler = Filler::Code;
  std::uint32_t seed = 1;
  bool fix_checksum = true;  // the last byte the sum covers makes it 0
  std::optional<std::uint32_t> checksum_length;  // bytes the sum covers (none: the length header byte 2 says)
};

std::vector<std::uint8_t> build_image(const ImageDescription& row);

// Why a description cannot be built as it stands ("" when it can): fields that
// lie past the image or on top of each other's fixed places.
std::string layout_problem(const ImageDescription& row);

// A description of a new image for the card a saved ROM came from: the same
// PCI vendor and device, length and PCI data structure place, and what each
// family's card check reads (ATI: the subsystem marker, the part number by
// the ROM table, the maker record; NVIDIA: the subsystem at 56h, the maker
// record, the version structure), with the filler and checksum of a new image.
// Empty, with *error set, when rom is no ROM image.
std::optional<ImageDescription> describe_like(const std::vector<std::uint8_t>& rom, std::string* error);

// A version as the NVIDIA revision display shows it ("4.03.02.01": hex fields
// separated by dots) into its fields; empty when it is not one of fields fields.
std::vector<std::uint8_t> parse_nv_version(const std::string& text, std::size_t fields);

// The plain sample video BIOS (the built-in machine's, and tarnex-mkrom's
// without options): the header, a PCI data structure at 40h, a sign-on text,
// code-like filler seeded by the device ID, a byte sum of 0 over every byte.
ImageDescription sample_description(std::uint16_t vendor, std::uint16_t device, std::uint32_t length = 0x8000);
std::vector<std::uint8_t> sample_image(std::uint16_t vendor, std::uint16_t device, std::uint32_t length = 0x8000);

// A vendor file: "$QK0" and eight slot offsets, then the images. An empty
// image leaves its slot 0 unless an offset is forced for it.
struct VendorSlots {
  std::array<std::vector<std::uint8_t>, 8> images;
  std::array<std::optional<std::uint32_t>, 8> forced_offset;  // written as is, image not placed
};
std::vector<std::uint8_t> build_vendor_file(const VendorSlots& slots);

// The byte sum of the first length bytes, modulo 256.
std::uint8_t byte_sum(const std::vector<std::uint8_t>& image, std::size_t length);

}  // namespace tarnex::romimage
