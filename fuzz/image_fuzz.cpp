// The image rules on bytes from the input: ROM header, checksum, PCI data
// structure, subsystem marker, maker record, part number and version, the
// legacy card numbers, card matching, the vendor file header and its image
// slots, the identity and checksum reports. Each answer is checked against
// what the bytes hold: a found text stands there and no earlier one does,
// nothing is read or written past the bytes or the caller's buffer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "front/tarnex.h"
#include "image/image.h"

namespace {

using tarnex::BYTE;
using tarnex::DWORD;
using tarnex::WORD;

[[noreturn]] void fail(const std::string& what) { tarnex::fuzz::violated(what, ""); }

// Plain reference search that the real ones are compared with. The bound to limits where a match
// starts, not where it ends: a match may begin at to - 1 and run on as long as it fits in n.
long naive_find(const BYTE* d, DWORD n, DWORD from, DWORD to, const char* text) {
  const DWORD len = static_cast<DWORD>(std::strlen(text));
  for (DWORD at = from; at < to && at + len <= n; ++at)
    if (std::memcmp(d + at, text, len) == 0) return at;
  return tarnex::kNotFound;
}

void check_header(const BYTE* d, DWORD n) {
  const DWORD length = tarnex::image_length(d, n);
  // Byte 2 counts units of 512 bytes: 04h means 2048. With fewer than three bytes there is no
  // count and the length is 0.
  if (length != (n > 2 ? d[2] * 512u : 0u)) fail("image_length");
  DWORD want;
  // The order of the cases matters, as a file can be wrong in several ways and the first one
  // decides the code. A length past the input is settled before the last branch, so the summing
  // loop stays within n.
  if (n < 1 || d[0] != 0x55) want = tarnex::kRomFileNo55;
  else if (n < 2 || d[1] != 0xAA) want = tarnex::kRomFileNoAA;
  else if (length == 0) want = tarnex::kRomFileZeroLength;
  else if (length > n) want = tarnex::kRomFileChecksum;
  else {
    BYTE sum = 0;
    for (DWORD i = 0; i < length; ++i) sum = static_cast<BYTE>(sum + d[i]);
    want = sum == 0 ? tarnex::kRomFileGood : tarnex::kRomFileChecksum;
  }
  if (tarnex::RomFileCheck(d, n) != want) fail("RomFileCheck code");
  const DWORD span = std::min<DWORD>(n, tarnex::kChecksumSpan);
  DWORD sum = 0;
  for (DWORD i = 0; i < span; ++i) sum += d[i];
  // Bytes missing up to kChecksumSpan count as FFh, as if the part were unprogrammed there: two
  // missing bytes add 1FEh. The comparison then keeps the low 16 bits of the sum.
  sum += 0xFFu * (tarnex::kChecksumSpan - span);
  if (tarnex::rom_checksum(d, span) != static_cast<WORD>(sum)) fail("rom_checksum");
}

void check_searches(const BYTE* d, DWORD n) {
  const long pcir = tarnex::find_pcir(d, n);
  if (pcir != naive_find(d, n, 0, tarnex::kPciScanEnd, "PCIR")) fail("find_pcir");
  WORD device = 0;
  const bool has_device = tarnex::pcir_device_id(d, n, &device);
  // The device ID is at bytes 6 and 7 after the start of "PCIR", so the signature alone is not
  // enough: eight bytes from there must fit. It is stored low byte first, 59 51 for 5159h.
  if (has_device != (pcir != tarnex::kNotFound && static_cast<DWORD>(pcir) + 8 <= n)) fail("pcir_device_id found");
  if (has_device && device != (d[pcir + 6] | d[pcir + 7] << 8)) fail("pcir_device_id value");

  const long subsystem = tarnex::find_subsystem_id(d, n);
  if (subsystem != tarnex::kNoSubsystem && (subsystem < 0 || subsystem > 0xFFFF)) fail("subsystem ID range");

  // The three ends are the input's own size, the length its header claims and a fixed one. The
  // last two may lie past n, so a hit has to respect both end and n.
  for (DWORD end : {n, tarnex::image_length(d, n), DWORD{0x400}}) {
    const long at = tarnex::find_maker_record(d, n, end);
    if (at == tarnex::kNotFound) continue;
    // Only the start of the record must lie before end, but the whole record must fit in the
    // input, since read_maker_record below gets no size.
    if (at < static_cast<long>(tarnex::kMakerSearchStart) || static_cast<DWORD>(at) >= end ||
        static_cast<DWORD>(at) + tarnex::kMakerRecordSize > n || std::memcmp(d + at, "$QK", 3) != 0)
      fail("find_maker_record at " + std::to_string(at));
    if (naive_find(d, n, tarnex::kMakerSearchStart, static_cast<DWORD>(at), "$QK") != tarnex::kNotFound)
      fail("find_maker_record skipped an earlier record");
    const tarnex::MakerRecordInfo m = tarnex::read_maker_record(d, at);
    if (!std::memchr(m.model_name, 0, sizeof m.model_name) || !std::memchr(m.card_name, 0, sizeof m.card_name))
      fail("maker record name not terminated");
  }

  const BYTE card = tarnex::GetCardNoForNoTable(d, n);
  if (card != 0 && card != 1 && card != 2 && card != tarnex::kCardNumberUnknown) fail("legacy card number");
}

void check_part_number(const BYTE* d, DWORD n) {
  // the caller's buffer has room for 14; the guard bytes after it must stay
  char buf[14 + 16];
  std::memset(buf, 0x5A, sizeof buf);
  // A return of 0 means found. The filler 5Ah shows both a write into the guard bytes and, through
  // buf[0], a buffer touched without a find.
  const int found = tarnex::PartNumSearch(d, n, buf);
  for (std::size_t i = 14; i < sizeof buf; ++i)
    if (buf[i] != 0x5A) fail("PartNumSearch wrote past its buffer");
  if (found != 0) {
    if (buf[0] != 0x5A) fail("PartNumSearch changed the buffer without a find");
    return;
  }
  // Bounded at 14 so that a missing terminator does not carry the count into the guard bytes.
  const std::size_t len = strnlen(buf, 14);
  if (len > static_cast<std::size_t>(tarnex::kPartNumLength) || std::strncmp(buf, "113-", 4) != 0)
    fail("part number \"" + std::string(buf, len) + "\"");
  if (naive_find(d, n, 0, n, buf) == tarnex::kNotFound) fail("part number not in the image");
  char prefix[tarnex::kPartPrefixLength + 1];
  tarnex::part_number_prefix(buf, prefix);
  if (std::strncmp(prefix, buf, tarnex::kPartPrefixLength) != 0) fail("part number prefix");
  if (tarnex::PartNumCheck(buf, buf) != 0) fail("a part number differs from itself");
  if (tarnex::BiosVerCheck(buf, buf) != 0) fail("a version is older than itself");
  if (tarnex::bios_version_number(buf) < 0) fail("negative version number");
}

void check_device_id(const BYTE* d, DWORD n, WORD idmask) {
  WORD file_device = 0;
  const tarnex::DeviceIdVerdict v = tarnex::DeviceIdCheck(d, n, 0x5159, idmask, &file_device);
  // The 16-bit pointer at 18h needs 1Ah bytes of input; a shorter one counts as pointer 0, which
  // means no structure. The structure must also have its first eight bytes inside the input,
  // because the device ID ends there.
  const DWORD pointer = n >= 0x1A ? static_cast<DWORD>(d[0x18] | d[0x19] << 8) : 0;
  const bool structure = pointer != 0 && pointer + 8 <= n;
  if ((v != tarnex::kNoPciStructure) != structure) fail("DeviceIdCheck structure");
  if (structure && file_device != (d[pointer + 6] | d[pointer + 7] << 8)) fail("DeviceIdCheck device");
  // Both IDs are masked before they are compared: with FFF0h a file for 515Ah matches 5159h, as
  // both become 5150h, while with FFFFh it does not.
  if (structure && (v == tarnex::kDeviceIdMatch) != ((file_device & idmask) == (0x5159 & idmask)))
    fail("DeviceIdCheck verdict");
}

// An image belongs to a card whose ROM is that same image; every image does with "u".
void check_card_matching(const BYTE* d, DWORD n) {
  if (tarnex::card_verdict(d, n, d, n, false) != 0) fail("an image does not belong to a card holding it");
  if (tarnex::card_verdict(d, n, d, n, true) != 0) fail("\"u\" refused an image");
  // The two halves stand for an unrelated file and card. Which verdict is right is not known here,
  // so the check is that it is 0 or 1 and that neither half is read past its end.
  const DWORD half = n / 2;
  const int split = tarnex::card_verdict(d, half, d + half, n - half, false);
  if (split != 0 && split != 1) fail("card verdict " + std::to_string(split));
}

// The input as a BIOS file: header, kind, and each slot's image as read.
void check_vendor_file(const BYTE* d, DWORD n) {
  if (n == 0) return;
  std::FILE* f = fmemopen(const_cast<BYTE*>(d), n, "rb");
  if (f == nullptr) std::abort();
  const std::size_t got = tarnex::read_file_header(f);
  if (got != std::min<std::size_t>(n, sizeof(tarnex::FILEHEADER))) fail("header bytes read");
  const bool plain = tarnex::plain_image_file(got);
  const bool vendor = tarnex::vendor_file(got);
  if (plain != (n >= 2 && d[0] == 0x55 && d[1] == 0xAA)) fail("plain image file");
  if (vendor != (n >= 4 && std::memcmp(d, "$QK0", 4) == 0)) fail("vendor file");
  static std::vector<BYTE> buf(tarnex::kImageReadSize);
  static const std::vector<BYTE> zeros(tarnex::kImageReadSize, 0);
  // The filler is not zero, so a tail that read_file_image leaves unwritten fails the zero
  // comparison below. From the second image read on, the bytes of the one before serve the same
  // purpose.
  std::fill(buf.begin(), buf.end(), 0x5A);
  for (int slot = 0; slot < tarnex::kVendorSlots; ++slot) {
    const DWORD at = 4 + 4 * static_cast<DWORD>(slot);
    // Slot offsets are 32-bit, low byte first, from byte 4 on: slot 2 is at byte 12. Where the
    // input ends before a slot's four bytes, the value is taken as it is and not compared.
    const DWORD offset = tarnex::FileHeader.MemTypeOffset[slot];
    const DWORD want_offset =
        at + 4 <= n ? static_cast<DWORD>(d[at] | d[at + 1] << 8 | d[at + 2] << 16) | static_cast<DWORD>(d[at + 3]) << 24
                    : offset;
    if (offset != want_offset) fail("slot offset " + std::to_string(slot));
    if (offset == 0) continue;
    const DWORD read = tarnex::read_file_image(f, offset, buf.data());
    // The test for an offset at or past the end comes first, since n - offset is unsigned and
    // would wrap to a huge size.
    const DWORD want = offset >= n ? 0 : std::min<DWORD>(n - offset, tarnex::kImageReadSize);
    if (read != want) fail("slot " + std::to_string(slot) + " read " + std::to_string(read));
    if (read > 0 && std::memcmp(buf.data(), d + offset, read) != 0) fail("slot image bytes");
    if (std::memcmp(buf.data() + read, zeros.data(), tarnex::kImageReadSize - read) != 0)
      fail("stale bytes after a slot image");
  }
  std::fclose(f);
}

void check_reports(const BYTE* d, DWORD n) {
  tarnex::print_card_identity(d, std::min<DWORD>(n, tarnex::kInfoBytes));
  // The identity report is run just for its memory accesses. Its text is dropped here so that the
  // comparison below sees the checksum line alone.
  tarnex::fuzz::console_clear();
  const DWORD length = std::min<DWORD>(n, tarnex::kChecksumSpan);
  tarnex::print_rom_checksum(d, length);
  char want[64];
  std::snprintf(want, sizeof want, "\nROM Check Sum (fill unused with ffh) = %04X\n", tarnex::rom_checksum(d, length));
  if (tarnex::fuzz::console_text() != want) fail("checksum report: " + tarnex::fuzz::console_text());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // -1 tells libFuzzer to keep the input out of the corpus.
  if (size > 0x20000) return -1;
  // libFuzzer's buffer has exactly these bytes: a read one past them is caught
  const BYTE* d = data;
  const auto n = static_cast<DWORD>(size);
  tarnex::reset_run_state();
  // The debug setting follows from the input's size, odd for on, so a saved input replays the same
  // way.
  tarnex::debugMode = size & 1;
  tarnex::fuzz::console_clear();
  check_header(d, n);
  check_searches(d, n);
  check_part_number(d, n);
  check_device_id(d, n, 0xFFFF);
  check_device_id(d, n, 0xFFF0);
  check_card_matching(d, n);
  check_vendor_file(d, n);
  check_reports(d, n);
  tarnex::reset_run_state();
  return 0;
}
