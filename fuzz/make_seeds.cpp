// Writes the seed corpora of the harnesses: make_seeds SOURCE_DIR OUT_DIR.
// Small ROMs and vendor files from the image builder, run inputs for every
// machine of the whole-run harness, the example definition file and machines.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "romimage/romimage.h"
#include "sim/serial_flash.h"
#include "nv_run_machines.h"
#include "run_machines.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using tarnex::romimage::ImageDescription;
using tarnex::romimage::MakerRecord;

// Creates missing parent directories and replaces a file of the same name, so a second run
// refreshes the corpus in place. Files whose names are no longer produced stay.
void put(const fs::path& dir, const std::string& name, const Bytes& data) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void put(const fs::path& dir, const std::string& name, const std::string& text) {
  put(dir, name, Bytes(text.begin(), text.end()));
}

// Binary mode keeps line ends and other bytes as they are in the source tree.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets the fields that most seeds share and leaves the others at their defaults. Callers that need
// a maker record or a subsystem ID add it to the result before calling build_image.
ImageDescription described(std::uint16_t device, const char* part_number, std::uint32_t seed,
                           std::uint32_t length = 0x800) {
  ImageDescription d;
  d.length = length;
  d.device = device;
  d.part_number = part_number;
  d.seed = seed;
  return d;
}

Bytes rom(std::uint16_t device, const char* part_number, std::uint32_t seed, std::uint32_t length = 0x800) {
  return tarnex::romimage::build_image(described(device, part_number, seed, length));
}

// Part number and seed are fixed, so two of these images differ in their descriptions just by the
// four arguments.
Bytes maker_rom(std::uint16_t device, std::uint8_t card, std::uint8_t version, std::uint16_t subsystem) {
  ImageDescription d = described(device, "113-A1234-100", 1);
  MakerRecord m;
  m.card_number = card;
  m.version_number = version;
  d.maker = m;
  d.subsystem_id = subsystem;
  return tarnex::romimage::build_image(d);
}

// machine byte, command byte, flash length, flash, image file
Bytes run_input(int machine, int command, const Bytes& flash, const Bytes& file) {
  // The flash length takes three bytes, low byte first: 2048 bytes give 00 08 00. The file needs
  // no length, as it is whatever follows the flash.
  Bytes in = {static_cast<std::uint8_t>(machine), static_cast<std::uint8_t>(command),
              static_cast<std::uint8_t>(flash.size()), static_cast<std::uint8_t>(flash.size() >> 8),
              static_cast<std::uint8_t>(flash.size() >> 16)};
  in.insert(in.end(), flash.begin(), flash.end());
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

void run_seeds(const fs::path& dir) {
  // command numbers of the harness: 0 -p, 1 -pm, 2 -s, 3 -c, 4 -v, 5 -i, 7 -f -p, 12 -pm 1
  const int commands[] = {0, 1, 2, 3, 4, 5, 7};
  // Each machine gets its images built for its own device ID, so that a run gets past the ID
  // comparison. The newer image has the higher part number, 101 against 100, and another seed.
  for (int m = 0; m < tarnex::fuzz::kMachineCount; ++m) {
    const auto device = static_cast<std::uint16_t>(std::strtoul(tarnex::fuzz::kMachines[m].device_id, nullptr, 16));
    const Bytes installed = rom(device, "113-A1234-100", 1);
    const Bytes newer = rom(device, "113-A1234-101", 2);
    for (int c : commands)
      put(dir, "m" + std::to_string(m) + "-c" + std::to_string(c), run_input(m, c, installed, newer));
    put(dir, "m" + std::to_string(m) + "-same", run_input(m, 0, installed, installed));
    // An empty flash gives a length of 0, so the file starts right after the five header bytes.
    put(dir, "m" + std::to_string(m) + "-blank", run_input(m, 7, Bytes(), newer));
  }
  // a second card (machine bit 5): the boot-card refusal, programming the other card
  for (int m : {0, 3, 7}) {
    const auto device = static_cast<std::uint16_t>(std::strtoul(tarnex::fuzz::kMachines[m].device_id, nullptr, 16));
    // Bit 5 is added to the machine number: machine 3 becomes 23h. The flash holds an image for
    // the machine's own device, while the file is always one for 5159h. Machine numbers have to
    // stay below 32 for this bit to be free.
    for (int c : {0, 7, 12})
      put(dir, "two-m" + std::to_string(m) + "-c" + std::to_string(c),
          run_input(m | 0x20, c, rom(device, "113-A1234-100", 1), rom(0x5159, "113-A1234-101", 2)));
  }
  // vendor files: the slot whose maker record matches the installed card
  tarnex::romimage::VendorSlots slots;
  // The installed card has number 0 and version 1. Slot 0 holds card number 1 and slot 1 holds
  // card number 0, both at version 2, so a search that takes the first used slot picks the wrong
  // one.
  slots.images[0] = maker_rom(0x5159, 1, 2, 0x4003);
  slots.images[1] = maker_rom(0x5159, 0, 2, 0x4003);
  const Bytes vendor = tarnex::romimage::build_vendor_file(slots);
  put(dir, "vendor-m0", run_input(0, 0, maker_rom(0x5159, 0, 1, 0x4003), vendor));
  // Here the installed image is for 4150h while both slots hold 5159h images: the card number fits
  // a slot but the device ID does not.
  put(dir, "vendor-m7", run_input(7, 0, maker_rom(0x4150, 0, 1, 0x4003), vendor));
}

// An NVIDIA image as the example machines hold it: no display configuration
// block, the board's subsystem ID at 56h, a BIOS management pointer structure
// (version 4.03.02.01) or a BIT structure, a maker record when card is given.
enum class NvVersion { Bmp, Bmp0, Bit };
// A negative card means no maker record, because 0 is a valid card number. The defaults describe
// the usual board, so two calls that differ in seed alone give two images for the same card.
Bytes nv_image(std::uint16_t device, std::uint32_t seed, std::uint32_t length = 0x2000, std::uint16_t subsystem = 0x1234,
               NvVersion version = NvVersion::Bmp, int card = -1) {
  ImageDescription d;
  d.length = length;
  d.vendor = 0x10DE;
  d.device = device;
  d.seed = seed;
  tarnex::romimage::NvLayout nv;
  nv.subsystem = subsystem;
  if (version == NvVersion::Bmp) {
    nv.revision = tarnex::romimage::NvRevision::Bmp;
    nv.version = {4, 3, 2, 1};
  }
  // Bmp0 sets the revision alone and leaves the version bytes at the layout's default.
  if (version == NvVersion::Bmp0) nv.revision = tarnex::romimage::NvRevision::Bmp0;
  if (version == NvVersion::Bit) {
    nv.revision = tarnex::romimage::NvRevision::Bit;
    // Both places lie past 1000h, so a Bit image must be longer than the shortest ones made here.
    // The callers use 2000h and 3000h.
    nv.structure_at = 0x1400;
    nv.version_at = 0x1500;
    nv.version = {0x05, 0x17, 0x00, 0x12, 0x01};
  }
  d.nvidia = nv;
  if (card >= 0) {
    MakerRecord m;
    m.name1 = "NV34";
    m.card_number = static_cast<std::uint8_t>(card);
    d.maker = m;
  }
  return tarnex::romimage::build_image(d);
}

// machine byte, flags byte, command byte, ROM length, ROM, BIOS file
Bytes nv_run_input(int machine, int flags, int command, const Bytes& rom, const Bytes& file) {
  // Like run_input, but with a flags byte after the machine byte, so the ROM starts at byte 6
  // instead of 5. The two layouts are not interchangeable.
  Bytes in = {static_cast<std::uint8_t>(machine), static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(command),
              static_cast<std::uint8_t>(rom.size()), static_cast<std::uint8_t>(rom.size() >> 8),
              static_cast<std::uint8_t>(rom.size() >> 16)};
  in.insert(in.end(), rom.begin(), rom.end());
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

void nv_run_seeds(const fs::path& dir) {
  using namespace tarnex::fuzz;
  // The machine byte holds the board in its low two bits and the part's index above them: board 1
  // with part 2 gives 9. This leaves room for four boards. Seeds that pass b alone use the board's
  // first part.
  for (int b = 0; b < kNvBoardCount; ++b) {
    const NvBoardRow& row = kNvBoards[b];
    const auto device = static_cast<std::uint16_t>(std::strtoul(row.device_id, nullptr, 16));
    const Bytes installed = nv_image(device, 3);
    const Bytes newer = nv_image(device, 4);
    const std::string name = "b" + std::to_string(b);
    // every part of the row once, programmed
    for (std::size_t p = 0; p < row.part_count; ++p)
      put(dir, name + "-part" + std::to_string(p), nv_run_input(b | static_cast<int>(p) << 2, 0, kNvProgram, installed, newer));
    for (int c = 0; c < kNvCommandCount; ++c)
      put(dir, name + "-c" + std::to_string(c), nv_run_input(b, 0, c, installed, newer));
    put(dir, name + "-same", nv_run_input(b, 0, kNvProgram, installed, installed));
    put(dir, name + "-blank", nv_run_input(b, 0, kNvForce, Bytes(), newer));
    put(dir, name + "-beside", nv_run_input(b, kNvFlagAtiBeside | kNvFlagNvBeside, kNvProgram, installed, newer));
    put(dir, name + "-stuck", nv_run_input(b, kNvFlagPinsStuck | kNvFlagSaveExists, kNvSave, installed, newer));
    // Same seed, length and subsystem ID as the newer image, so the device ID is what can set this
    // file apart.
    put(dir, name + "-other-id", nv_run_input(b, 0, kNvProgramYes, installed, nv_image(0x0110, 4)));
    // Right device, but subsystem ID 9999h where the installed image has 1234h.
    put(dir, name + "-foreign", nv_run_input(b, 0, kNvForce, installed, nv_image(device, 5, 0x2000, 0x9999)));
    put(dir, name + "-bit", nv_run_input(b, 0, kNvProgram, installed, nv_image(device, 6, 0x2000, 0x1234, NvVersion::Bit)));
    put(dir, name + "-bmp0", nv_run_input(b, 0, kNvProgram, installed, nv_image(device, 6, 0x2000, 0x1234, NvVersion::Bmp0)));
    // 48 KB against the 8 KB of the installed image, so that programming covers many more sectors.
    put(dir, name + "-big", nv_run_input(b, 0, kNvProgram, installed, nv_image(device, 7, 0xC000)));
  }
  put(dir, "dual-second-blank", nv_run_input(3, kNvFlagSecondBlank, kNvProgram, nv_image(0x0141, 3), nv_image(0x0141, 4)));
  // vendor files: the slot for this board between two others
  for (int b = 0; b < kNvBoardCount; ++b) {
    const auto device = static_cast<std::uint16_t>(std::strtoul(kNvBoards[b].device_id, nullptr, 16));
    tarnex::romimage::VendorSlots slots;
    // Slot 1 has another board's subsystem ID. Slots 2 and 3 both have the default 1234h and
    // differ in seed and length, which makes slot 2 the first that fits. Its length of 1800h also
    // tells it from the others in a result.
    slots.images[1] = nv_image(device, 8, 0x2000, 0x4444);
    slots.images[2] = nv_image(device, 9, 0x1800);
    slots.images[3] = nv_image(device, 10);
    const Bytes vendor = tarnex::romimage::build_vendor_file(slots);
    put(dir, "vendor-b" + std::to_string(b), nv_run_input(b, 0, kNvProgram, nv_image(device, 3), vendor));
    // The installed image is slot 2 itself, byte for byte, so the matching slot brings nothing
    // new.
    put(dir, "vendor-held-b" + std::to_string(b), nv_run_input(b, 0, kNvProgram, slots.images[2], vendor));
    put(dir, "vendor-force-b" + std::to_string(b), nv_run_input(b, 0, kNvForce, nv_image(device, 3), vendor));
  }
  // Forty letters hold neither the 55 AA signature nor a vendor file header.
  put(dir, "text-file", nv_run_input(1, 0, kNvForce, nv_image(0x0322, 3), Bytes(40, 'x')));
}

// Saved ROMs for --like: an ATI one with every field its card check reads,
// NVIDIA ones with each version structure.
void mkrom_like_seeds(const fs::path& dir) {
  // Starts from the shared description and adds the subsystem ID and maker record, so that the
  // saved ROM has something for each comparison.
  ImageDescription ati = described(0x514C, "113-A1234-102", 3, 0x4000);
  ati.subsystem_id = 0x4003;
  MakerRecord m;
  m.name1 = "RL40KD-A";
  m.card_number = 2;
  ati.maker = m;
  put(dir, "ati", tarnex::romimage::build_image(ati));
  put(dir, "bmp", nv_image(0x0322, 3, 0x2000, 0x1234, NvVersion::Bmp, 1));
  put(dir, "bmp0", nv_image(0x0322, 3, 0x2000, 0x1234, NvVersion::Bmp0));
  put(dir, "bit", nv_image(0x0291, 3, 0x3000, 0x1234, NvVersion::Bit, 2));
  put(dir, "plain", tarnex::romimage::sample_image(0x1002, 0x5159, 0x1000));
}

void nv_rom_seeds(const fs::path& dir) {
  put(dir, "bmp", nv_image(0x0322, 3));
  put(dir, "bmp0", nv_image(0x0322, 3, 0x2000, 0x1234, NvVersion::Bmp0));
  put(dir, "bit", nv_image(0x0322, 3, 0x2000, 0x1234, NvVersion::Bit));
  put(dir, "maker", nv_image(0x0322, 3, 0x2000, 0x1234, NvVersion::Bmp, 1));
  // 1FE00h is 255 * 512, the longest image whose length fits the one-byte count of 512-byte units.
  put(dir, "large", nv_image(0x0322, 3, 0x1FE00));
  // Built at 1000h bytes, then patched and extended. The pointer at 36h is stored low byte first,
  // 00 18 for 1800h, and so points into the extension.
  Bytes cfg = nv_image(0x0322, 3, 0x1000);
  cfg[0x34] = 0x80;  // a display configuration block at 1800h, four blocks
  cfg[0x36] = 0x00;
  cfg[0x37] = 0x18;
  // Must come before the write at 1801h, which lies outside the vector until it has grown. The
  // rest of the extension stays FFh.
  cfg.resize(0x2000, 0xFF);
  cfg[0x1801] = 4;
  put(dir, "config-block", cfg);
  // No NvLayout is set here, so what identifies this image is its maker record and the texts
  // placed below.
  ImageDescription older;
  older.length = 0x1000;
  older.vendor = 0x10DE;
  older.device = 0x0322;
  MakerRecord m;
  m.name1 = "NV34";
  older.maker = m;
  // The strings with a zero byte give their length, since a plain literal would end at the first
  // one: "NV34 xx.BIOS" is 12 characters and 13 with its terminator. The one at 1D1h begins with a
  // zero byte and would otherwise be empty.
  older.texts = {{0x90, std::string("\x80\x01", 2)}, {0x100, "Version 2.00"},
                 {0x180, std::string("NV34 xx.BIOS\0", 13)}, {0x1D1, std::string("\0second line\0", 13)}};
  put(dir, "older-sign-on", tarnex::romimage::build_image(older));
}

// Inputs of the capture harness (its layout in capture_fuzz.cpp).
class CaptureInput {
 public:
  // Keeps the low eight bits of the value; u16 and u32 rely on this. Returning the object lets a
  // seed be written as one chain in the order of the layout.
  CaptureInput& u8(unsigned v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Low byte first: 5159h becomes 59 51. u32 does the same with halves, so 030000h becomes 00 00
  // 03 00.
  CaptureInput& u16(unsigned v) { return u8(v).u8(v >> 8); }
  CaptureInput& u32(std::uint32_t v) { return u16(v).u16(v >> 16); }
  // The length is a single byte, so a text can have at most 255 characters.
  CaptureInput& text(const std::string& t) {
    u8(static_cast<unsigned>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  // Writes no length: the reader has to know from earlier fields how many bytes follow.
  CaptureInput& data(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // kind byte, address, IDs (vendor only for another maker's device), command
  CaptureInput& identity(unsigned kind, unsigned bus, unsigned devfn, unsigned vendor, unsigned device) {
    u8(kind).u8(bus).u8(devfn);
    // The vendor is written for kinds whose remainder by 3 is 2; for others the argument is
    // ignored and takes no bytes. Kind 81h is 129, remainder 0, so the bridge below has none.
    if (kind % 3 == 2) u16(vendor);
    return u16(device).u8(1).u32(0x030000).u16(0x1AF4).u16(0x1100).u16(0x0103);
  }
  // type byte, size shift (16 << n), address; a 64-bit BAR's upper half
  CaptureInput& bar(unsigned how, unsigned shift, std::uint32_t address) {
    u8(how).u8(shift).u32(address);
    // The test looks at the low two bits, so 3 | 4 is a 64-bit BAR too, while 2 | 4 is not. The
    // four extra bytes must be there, or the fields after them shift.
    return (how & 3) == 3 ? u32(0) : *this;
  }
  // ATI: register E4h, the private ID, then the other registers tarnex reads, all 0
  CaptureInput& ati_registers(std::uint16_t device, std::uint32_t rom_type, unsigned private_id) {
    u32(rom_type).u8(private_id);
    // Starts at 1 because the first register, rom_type, is already written. The count comes from
    // the capture code's own list for the device, so the seed keeps its layout when that list
    // changes.
    for (std::size_t i = 1; i < tarnex::capture::ati_registers(device, nullptr, 0).size(); ++i) u32(0);
    return *this;
  }
  CaptureInput& no_bars(int n) {
    for (int i = 0; i < n; ++i) bar(0, 0, 0);
    return *this;
  }
  Bytes bytes;
};

// What an ST serial part of the catalogue answers 9Fh and ABh; it decodes
// neither 15h nor 90h.
Bytes st_serial_answers(const char* part) {
  // The row is used without a test, so part must name an entry of the catalogue.
  const tarnex::sim::SerialPartRow* row = tarnex::sim::find_serial_part(part);
  Bytes out;
  // Gives six bytes: FFh up to from, then the ID over and over. A three-byte ID from 0 gives a b c
  // a b c, a one-byte signature from 3 gives FF FF FF s s s. An ID of length 0 gives six FFh and
  // avoids a division by zero.
  auto repeated = [&](const tarnex::sim::IdBytes& id, std::size_t from) {
    for (std::size_t k = 0; k < 6; ++k)
      out.push_back(k < from || id.length == 0 ? 0xFF : id.bytes[(k - from) % id.length]);
  };
  repeated(row->jedec_id, 0);
  repeated(row->signature, 3);
  // Six bytes for each of the two commands the part ignores, which makes 24 in all.
  out.resize(out.size() + 12, 0xFF);
  return out;
}

void capture_seeds(const fs::path& dir) {
  // a QEMU-like RV100 with a mask ROM, named by --part; its 2 KB image repeats in the 64 KB BAR
  CaptureInput qemu;
  qemu.u8(0).u8(1).text("rom").identity(0, 0, 2 << 3, 0, 0x5159).u8(2).u8(0x00).u8(0x89);
  // A device has six BAR slots, and the unused ones are written out as zeros: three here and three
  // from no_bars.
  qemu.bar(2 | 4, 20, 0xFC000000).bar(1, 0, 0xC000).bar(2, 10, 0xFEBF0000).no_bars(3).u8(5).u32(0xFEBE0000);
  qemu.ati_registers(0x5159, 0x00400000, 3);
  qemu.u8(0).data(rom(0x5159, "113-A1234-100", 1, 0x800)).u8(1);
  put(dir, "ati-mask-rom", qemu.bytes);
  // a serial part the answers name, seen twice in a 128 KB BAR
  CaptureInput serial;
  serial.u8(0).u8(0).identity(0, 1, 0, 0, 0x4150).u8(1).u8(0x10);
  // The 64-bit BAR takes two of the six slots, so five BARs are written instead of six.
  serial.bar(3, 24, 0xD0000000).bar(2, 12, 0xFE000000).no_bars(1).bar(1, 0, 0xB000).no_bars(1).u8(6).u32(0xFE020000);
  serial.ati_registers(0x4150, 6u << 20, 0);
  serial.u8(5).data(rom(0x4150, "113-A1234-100", 1, 0x10000)).u8(1).data(st_serial_answers("M25P05-A"));
  put(dir, "ati-serial", serial.bytes);
  // an NVIDIA board, its part named by address, and a plain adapter beside it
  CaptureInput two;
  two.u8(1).u8(1).text("01:00.0=SST39VF010").identity(1, 1, 0, 0, 0x0322).u8(1).u8(0x02);
  two.bar(2, 20, 0xFD000000).bar(3 | 4, 23, 0xE0000000).no_bars(3).u8(6).u32(0xFEA00000).u32(0x60000000);
  two.u8(2).data(rom(0x0322, "", 2, 0x2000)).u8(0);
  // The second device follows the first directly. Its kind is 2, so this is the one identity here
  // that writes its vendor.
  two.identity(2, 0, 2 << 3, 0x1234, 0x1111).u8(0).bar(2 | 4, 20, 0xFC000000).bar(2, 8, 0xFEBF2000).no_bars(4);
  two.u8(0x40).u32(0);
  put(dir, "nvidia-and-plain", two.bytes);
  // a bridge's header: identity only
  CaptureInput bridge;
  // The input ends after the identity: no BARs or ROM follow.
  bridge.u8(0).u8(0).identity(0x81, 0, 1 << 3, 0, 0x5961);
  put(dir, "bridge", bridge.bytes);
}

void image_seeds(const fs::path& dir) {
  put(dir, "plain", rom(0x5159, "113-A1234-100", 1));
  put(dir, "no-part-number", rom(0x5159, "", 3));
  put(dir, "maker", maker_rom(0x5159, 0, 1, 0x4003));
  put(dir, "maker-serial", maker_rom(0x4150, 2, 3, 0x4010));
  ImageDescription legacy;
  legacy.length = 0x400;
  legacy.device = 0x5159;
  legacy.texts = {{0x100, "4x16"}};
  put(dir, "legacy-4x16", tarnex::romimage::build_image(legacy));
  legacy.device = 0x5157;
  // The description is reused; assigning texts replaces the whole list, so "4x16" is not in the
  // second image.
  legacy.texts = {{0x120, "kv867"}};
  put(dir, "legacy-kv867", tarnex::romimage::build_image(legacy));
  ImageDescription no_pcir;
  no_pcir.length = 0x400;
  no_pcir.pcir_offset = 0;
  put(dir, "no-pcir", tarnex::romimage::build_image(no_pcir));
  tarnex::romimage::VendorSlots slots;
  slots.images[0] = maker_rom(0x5159, 1, 2, 0x4003);
  slots.images[3] = rom(0x5159, "113-A1234-100", 4, 0x400);
  // An offset far past the end of the file: the image harness expects a read of 0 bytes there.
  slots.forced_offset[5] = 0xFFFFFF00u;
  put(dir, "vendor", tarnex::romimage::build_vendor_file(slots));
}

void config_seeds(const fs::path& source, const fs::path& dir) {
  put(dir, "example.cfg", slurp(source / "examples/tarnex.cfg"));
  // Well-formed rows that should all be kept, as a base for mutations.
  put(dir, "small.cfg",
      "asic 5159 FFFF RV100 FFFF 0 0\ninit_reg 0060 FFFFFFFE 1 FFFFFFFE 0\nend_reg 64 0 0\n"
      "wr_en 50 FFFFFF7F 80\nwr_dis 50 FFFFFF7F 0\nrom D5BF SST39VF010 20000 0\nrepeat 3\ndelay 2\n");
  // Values at the limits: CR LF line ends, an overlong name, negative and overflowing sizes, a row
  // with fields missing, and a repeat count of 0, where the harness insists on at least 1 after
  // reading.
  put(dir, "edges.cfg",
      "; comment\r\nASIC_SF 4150 FFF0 RV350-SF-with-a-long-name FFFF 0 0 ; tail\r\n"
      "rom 0x5DBF SST29EE512 -1 -128\nrom D5BF X 0 99999999999\nrepeat 0\ndelay -5\nasic 1 2\n");
}

void machine_seeds(const fs::path& source, const fs::path& dir) {
  // Looks at the directory itself and not below it, and keeps the file names, so a new example
  // machine becomes a seed without a change here.
  for (const auto& e : fs::directory_iterator(source / "examples/machines"))
    if (e.path().extension() == ".json") put(dir, e.path().filename().string(), slurp(e.path()));
  // In a raw string the backslashes reach the JSON text unchanged. The timing and faults keys make
  // the machine-file harness stop after its loading checks, without running the listing.
  put(dir, "variants.json",
      R"({"keys": "y\\r\\n\\x31", "timing": {"mmio_ns": 400}, "devices": [
 {"bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x4150",
  "ati": {"rom_type": 12, "flash": {"part": "M25P10-A", "protected": false, "variant": {"size": 65536}}}},
 {"bus": 2, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159",
  "bars": {"0x10": "0xE0000008", "0x14": "0xD001", "0x18": "0xFD000000", "0x30": "0xFD100000"},
  "ati": {"rom_type": 4, "flash": {"part": "SST39VF010", "variant": {"id": ["0xBF", "0xD4"], "size": "0x10000"},
          "faults": {"stuck_bits": [{"offset": 16, "mask": "0x0F", "value": 5}]}}}},
 {"bus": 3, "device": 1, "function": 2, "kind": "other", "vendor": "0x8086", "device_id": "0x1234",
  "config": {"0x40": "0x12"}, "bars": {"0x20": "0xE001"}}]})");
}

// The BIOS files a rehearsed line names: images, and a vendor file.
void rehearse_seeds(const fs::path& dir) {
  // Has to come first: it also writes a file called vendor, which the last put replaces with one
  // whose slot 3 has the default length and no forced offset.
  image_seeds(dir);
  tarnex::romimage::VendorSlots slots;
  slots.images[0] = maker_rom(0x5159, 1, 2, 0x4003);
  slots.images[3] = rom(0x5159, "113-A1234-100", 1);
  put(dir, "vendor", tarnex::romimage::build_vendor_file(slots));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds SOURCE_DIR OUT_DIR\n");
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path out = argv[2];
  // Each harness gets its own subdirectory, since the input layouts differ: the same bytes mean
  // something else to run and nv_run. Only the config and machine seeds read from the source tree;
  // the others are built in memory.
  run_seeds(out / "run");
  nv_run_seeds(out / "nv_run");
  nv_rom_seeds(out / "nv_rom");
  mkrom_like_seeds(out / "mkrom_like");
  image_seeds(out / "image");
  rehearse_seeds(out / "rehearse");
  config_seeds(source, out / "config");
  machine_seeds(source, out / "machine_file");
  capture_seeds(out / "capture");
  return 0;
}
