// The NVIDIA ROM readers on a ROM of any bytes: the revision and CRC line
// (size by the header, BMP then BIT structure, CRC-32), the identity report
// and the checksum, and the image rules on the same bytes as a file's image.
// The input is the ROM of an SST39VF010 on a GeForce FX 5200 (the part's
// bytes past it erased); the functions are called directly, as after the
// board was mapped and its part identified.
//
// What must hold:
// - the revision and CRC output is exactly what the header, the first BMP
//   structure (all of it inside the ROM image) or else the last BIT BIOS
//   entry (its version bytes inside) and the CRC-32 of the ROM image give;
// - the image's size by its header and the PCI IDs of the image in memory
//   are what its header gives, FFFFh when the PCI data structure is not all
//   inside the bytes;
// - the ROM equals the image it holds over the image's length; it differs
//   after one byte inside that length changed;
// - no reader changes the part, leaves the PROM pins open, or reaches
//   outside a mapping or its buffers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "nv/eeprom.h"
#include "nv/image_nv.h"
#include "nv/nv_pci.h"
#include "nv/qorlin.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"
#include "sim/nv_gpu.h"

using tarnex::BYTE;
using tarnex::DWORD;
using tarnex::WORD;
using tarnex::fuzz::Bytes;

namespace {

constexpr const char* kRomName = "rom.bin";
constexpr std::size_t kPartSize = 0x20000;
constexpr std::size_t kBufferSize = 0x10000;

const char* const kMachine =
    R"({"devices": [{"bus": 1, "device": 0, "kind": "nvidia", "vendor": "0x10de", "device_id": "0x0322",
        "capabilities": ["pm", "agp"], "nvidia": {"strap": "0x0", "flash": {"part": "SST39VF010", "image": "rom.bin"}}}]})";

// The standard CRC-32, bit by bit.
std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The image's size by its header, reading only the first n bytes; 0 when the
// length byte is 0 or not there.
std::size_t header_size(const Bytes& b, std::size_t n) {
  auto at = [&](std::size_t k, std::uint8_t* v) {
    if (k >= n) return false;
    *v = b[k];
    return true;
  };
  std::uint8_t blocks = 0, disp = 0, lo = 0, hi = 0, cfg_blocks = 0;
  if (!at(2, &blocks) || blocks == 0) return 0;
  std::size_t size = blocks * 512u;
  if (at(0x34, &disp) && (disp & 0x80) && at(0x36, &lo) && at(0x37, &hi)) {
    const std::size_t cfg = lo | hi << 8;
    if (cfg > size && at(cfg + 1, &cfg_blocks)) size = cfg + 128u * cfg_blocks;
  }
  return size;
}

bool bytes_at(const Bytes& v, std::size_t at, std::size_t n, std::initializer_list<int> sig) {
  if (at + sig.size() > n) return false;
  std::size_t i = 0;
  for (int c : sig)
    if (v[at + i++] != c) return false;
  return true;
}

std::string hex(const char* format, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// What the revision and CRC line must print for the image, the first n bytes.
std::string expected_revision(const Bytes& rom, std::size_t n) {
  std::string out = "ROM size = " + std::to_string(n) + " bytes\n";
  // the first BMP signature; its structure counts only when it lies inside
  long bmp = -1;
  for (std::size_t at = 0; at < n; ++at) {
    if (!bytes_at(rom, at, n, {0xFF, 0x7F, 'N', 'V'})) continue;
    if (at + 5 < n && n - at >= (rom[at + 5] == 0 ? 8u : 14u)) bmp = static_cast<long>(at);
    break;
  }
  long bit = -1;
  if (bmp < 0) {
    for (std::size_t at = 0; at < n; ++at) {
      if (!bytes_at(rom, at, n, {0xFF, 0xB8, 'B', 'I', 'T', 0x00})) continue;
      // the first entry "B" after the signature, whole inside the image
      for (std::size_t e = at + 6; e + 6 <= n; e += 6) {
        if (rom[e] != 'B') continue;
        const std::size_t p = rom[e + 4] | rom[e + 5] << 8;
        if (p + 5 <= n) bit = static_cast<long>(p);
        break;
      }
    }
  }
  if (bmp < 0 && bit < 0) return out + "Error: Did not find EEPROM BIOS Control Block start signature.\n";
  if (bmp >= 0) {
    const std::size_t at = static_cast<std::size_t>(bmp);
    if (rom[at + 5] == 0) {
      out += "EEPROM BIOS version is unavailable for Control Block version 0\n";
    } else {
      const std::uint8_t* v = rom.data() + at + 10;
      out += "EEPROM BIOS version is : " + hex("%2X.", v[3]) + hex("%02X.", v[2]) + hex("%02X.", v[1]) +
             hex("%02X\n", v[0]);
    }
  } else {
    const std::uint8_t* v = rom.data() + bit;
    out += "EEPROM BIOS version is : " + hex("%2X.", v[3]) + hex("%02X.", v[2]) + hex("%02X.", v[1]) +
           hex("%02X.", v[0]) + hex("%02X\n", v[4]);
  }
  return out + "EEPROM BIOS ~CRC32  is : " + hex("%08Xh\n", crc32_of(rom.data(), n));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnex::fuzz::InScratch here;
  Bytes rom(data, data + std::min(size, kPartSize));
  rom.resize(kPartSize, 0xFF);
  tarnex::fuzz::write_file(kRomName, rom.data(), rom.size());
  std::unique_ptr<tarnex::sim::Machine> machine;
  try {
    std::string keys;
    machine = tarnex::sim::load_machine(kMachine, ".", &keys);
  } catch (const tarnex::sim::MachineError& e) {
    tarnex::fuzz::violated(std::string("the harness's machine was refused: ") + e.what(), "");
  }
  auto* gpu = dynamic_cast<tarnex::sim::NvGpu*>(machine->devices().at(0).get());
  if (gpu == nullptr) tarnex::fuzz::violated("the harness's machine has no NVIDIA board", "");

  tarnex::simhost::bind(machine.get());
  tarnex::qorlin_reset();
  tarnex::fuzz::console_clear();
  WORD chip = 0;
  short index = -1;
  if (tarnex::mapNV(&chip, &index) != tarnex::NVBOOL_True)
    tarnex::fuzz::violated("the board did not map", tarnex::fuzz::console_text());
  constexpr tarnex::TX_EEPROM_ID kPart = tarnex::EEPROM_ID_SST_39VF010;
  auto step = [&](const char* what) {
    const std::string out = tarnex::fuzz::console_text();
    tarnex::fuzz::show_console(out);
    if (!machine->faults().empty())
      tarnex::fuzz::violated(std::string(what) + ": access outside a mapping: " + machine->faults()[0], out);
    if (gpu->prom_open()) tarnex::fuzz::violated(std::string(what) + " left the PROM pins open", out);
    const std::string diff = tarnex::fuzz::first_difference(gpu->host_view(), rom);
    if (!diff.empty()) tarnex::fuzz::violated(std::string(what) + " changed the part: " + diff, out);
    if (gpu->flash_log().erases != 0 || gpu->flash_log().program_operations != 0)
      tarnex::fuzz::violated(std::string(what) + " erased or programmed the part", out);
    tarnex::fuzz::console_clear();
    return out;
  };
  step("mapping");

  // revision and CRC
  const std::size_t rom_size = header_size(rom, rom.size());
  const tarnex::TX_NVBOOL shown = tarnex::display_rom_rev_and_crc(kPart, chip);
  const std::string out = step("the revision and CRC line");
  const std::string expected = rom_size == 0 ? "Error: found zero ROM size.\nError: Getting ROM size.\n"
                                             : expected_revision(rom, rom_size);
  if (out != expected) tarnex::fuzz::violated("the revision and CRC line, expected:\n" + expected, out);
  const bool found = expected.find("EEPROM BIOS ~CRC32") != std::string::npos;
  if ((shown == tarnex::NVBOOL_True) != found)
    tarnex::fuzz::violated(std::string("the revision and CRC line returned ") + (found ? "false" : "true"), out);

  // the identity report and the checksum: only their bounds and the part
  tarnex::GetKVInfo(chip);
  step("the identity report");
  tarnex::GetKVChecksum(chip);
  step("the checksum");

  // the image rules on the same bytes, as read from a file
  const auto available = static_cast<DWORD>(std::min(size, kBufferSize));
  const Bytes file(data, data + available);
  DWORD sized = 0;
  const bool has_size = tarnex::image_size_of(file.data(), available, &sized);
  const std::size_t file_size = header_size(file, file.size());
  if (has_size != (file_size != 0) || (has_size && sized != file_size))
    tarnex::fuzz::violated("image size " + std::to_string(has_size ? sized : 0) + ", the header gives " +
                               std::to_string(file_size),
                           "");
  WORD dev = 0, ven = 0;
  tarnex::get_rom_image_PCI_devnumber(file.data(), available, &dev, &ven);
  WORD want_dev = 0xFFFF, want_ven = 0xFFFF;
  if (file.size() >= 0x1A) {
    const std::size_t pci = file[0x18] | file[0x19] << 8;
    if (pci + 8 <= file.size()) {
      want_ven = static_cast<WORD>(file[pci + 4] | file[pci + 5] << 8);
      want_dev = static_cast<WORD>(file[pci + 6] | file[pci + 7] << 8);
    }
  }
  if (dev != want_dev || ven != want_ven)
    tarnex::fuzz::violated("PCI IDs " + hex("%04X", ven) + "/" + hex("%04X", dev) + ", the header gives " +
                               hex("%04X", want_ven) + "/" + hex("%04X", want_dev),
                           "");

  // the ROM against the image it holds, then against one changed inside it
  std::vector<BYTE> buf(rom.begin(), rom.begin() + kBufferSize);
  const std::size_t length = std::min<std::size_t>(buf[2] * 512u, kBufferSize);
  const bool differs = tarnex::check_diff(chip, buf.data()) == tarnex::NVBOOL_True;
  step("the compare with the image");
  if (differs != (length == 0)) tarnex::fuzz::violated("the ROM and the image it holds differ", "");
  if (length != 0) {
    const std::size_t at = (size * 7919u) % length;
    buf[at] = static_cast<BYTE>(buf[at] ^ 0x01);
    if (tarnex::check_diff(chip, buf.data()) != tarnex::NVBOOL_True)
      tarnex::fuzz::violated("a byte changed at " + std::to_string(at) + " inside the image was not seen", "");
    step("the compare with a changed image");
  }

  tarnex::qorlin_reset();
  tarnex::simhost::bind(nullptr);
  return 0;
}
