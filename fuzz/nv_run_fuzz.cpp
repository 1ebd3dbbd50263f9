// A whole command line on a simulated PC with NVIDIA boards: the ROM contents
// and the BIOS file both come from the input, so the ROM read back through
// the PROM window (its header, BIT/BMP structures, PCI data structure) is
// fuzzed as well as the file on disk (bare image, vendor file, anything else).
//
// Input: machine byte (nv_run_machines.h: board row and part), flags byte,
// command byte, ROM length (3 bytes, little-endian), the ROM contents, then
// the BIOS file (the rest). Every board of the machine holds the same ROM
// contents, except a dual machine's second board with the blank flag.
//
// What must hold:
// - -s -v -c (and the runs without a command) change no ROM byte on any
//   board, and no part sees an erase or a program operation;
// - a board the command did not name (the ATI card and the G71 beside the
//   board, a dual machine's second board for all but the program command)
//   is left as it was;
// - a program run that did not reach the write on a board (refused, or the
//   ROM already held the image) leaves that board as it was, with 0 erases
//   and 0 program operations;
// - a program run that ends in status 0 leaves, on every board it wrote, the
//   selected image at offset 0: a bare image or a file that is no vendor
//   file whole; a vendor file's image by its own header length (with the
//   display configuration block), cut at the next image's offset and at the
//   file's end; the rest of the part as it was or erased (FFh);
// - a save that ends in status 0 wrote the ROM as its header sizes it; a
//   failed save leaves an existing file as it was; no other command creates
//   or changes the file, and no temporary file is left;
// - the system never reaches outside a mapping.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "front/tarnex.h"
#include "nv_run_machines.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"

using tarnex::fuzz::Bytes;
using tarnex::fuzz::NvBoardRow;
using tarnex::fuzz::NvPart;

namespace {

constexpr const char* kImageName = "image.rom";
constexpr const char* kFlashName = "flash.bin";
constexpr const char* kSaveName = "save.rom";
constexpr const char* kSaveTemp = "save.rom.tmp";
constexpr const char* kPrecious = "an older save, kept unless a save succeeds";

enum class Kind { ReadOnly, Program, Save };
struct Command {
  std::vector<std::string> args;
  Kind kind;
  std::string keys;
};

// Numbered as NvCommand in nv_run_machines.h for the first seven.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {{"-p", kImageName}, Kind::Program, "n"},
      {{"-p", kImageName}, Kind::Program, "y"},  // a PCI ID mismatch accepted
      {{"-u", kImageName}, Kind::Program, "yy"},
      {{"-u", kImageName}, Kind::Program, "n"},  // the force prompt declined
      {{"-s", kSaveName}, Kind::Save, ""},
      {{"-v"}, Kind::ReadOnly, ""},
      {{"-c"}, Kind::ReadOnly, ""},
      {{"/P", kImageName}, Kind::Program, "n"},
      {{std::string("-P") + kImageName}, Kind::Program, "y"},
      {{"-p"}, Kind::Program, "y"},  // no file name
      {{kImageName, "-p"}, Kind::Program, "y"},
      {{"-pother.rom", kImageName}, Kind::Program, "y"},
      {{"-p", kImageName, "-s", kSaveName}, Kind::Program, "y"},  // the later command is ignored
      {{"-v", "-c"}, Kind::ReadOnly, ""},
      {{std::string("-S") + kSaveName}, Kind::Save, ""},
      {{"-s"}, Kind::Save, ""},  // no file name
      {{"-?"}, Kind::ReadOnly, ""},
      {{"-x"}, Kind::ReadOnly, ""},
      {{"/u", kImageName}, Kind::Program, "Yn"},
      {{"-nw", "-p", kImageName}, Kind::Program, "y"},
  };
  return table;
}

std::string nv_json(int bus, const char* device_id, const NvBoardRow& row, const NvPart& part, bool prot,
                    bool with_image, bool pins_stuck) {
  std::string flash = std::string("\"part\": \"") + part.name + "\"";
  if (prot) flash += ", \"protected\": true";
  if (with_image) flash += std::string(", \"image\": \"") + kFlashName + "\"";
  std::string nv = std::string("\"strap\": \"") + row.strap + "\"";
  if (row.host_clock_register) nv += ", \"registers\": {\"0xC040\": \"0x3F000001\"}";
  if (pins_stuck) nv += ", \"prom_pins\": \"stuck\"";
  nv += ", \"flash\": {" + flash + "}";
  return "{\"bus\": " + std::to_string(bus) + ", \"device\": 0, \"kind\": \"nvidia\", \"vendor\": \"0x10de\", " +
         "\"device_id\": \"" + device_id + "\", \"capabilities\": [\"pm\", \"msi\", \"pcie\"], \"nvidia\": {" + nv +
         "}}";
}

struct Layout {
  std::string json;
  std::vector<int> named_buses;  // the boards the program command names, in the order it programs them
};

constexpr NvPart kBesidePart = {"Pm25LV010", 0x20000};
constexpr NvBoardRow kBesideBoard = {"G71 beside", "0x029F", "0x60000000", false, false, &kBesidePart, 1};

Layout machine_json(const NvBoardRow& row, const NvPart& part, std::uint8_t flags, bool with_image) {
  Layout l;
  std::vector<std::string> devices;
  if (flags & tarnex::fuzz::kNvFlagAtiBeside)
    devices.push_back(std::string("{\"bus\": 0, \"device\": 0, \"kind\": \"ati\", \"vendor\": \"0x1002\", "
                                  "\"device_id\": \"0x5159\", \"capabilities\": [\"pm\", \"agp\"], \"ati\": "
                                  "{\"rom_type\": 4, \"flash\": {\"part\": \"SST39VF010\"") +
                      (with_image ? std::string(", \"image\": \"") + kFlashName + "\"" : "") + "}}}");
  const bool prot = (flags & tarnex::fuzz::kNvFlagProtected) != 0;
  devices.push_back(
      nv_json(1, row.device_id, row, part, prot, with_image, (flags & tarnex::fuzz::kNvFlagPinsStuck) != 0));
  l.named_buses.push_back(1);
  if (row.dual) {
    devices.push_back(
        nv_json(2, row.device_id, row, part, prot, with_image && !(flags & tarnex::fuzz::kNvFlagSecondBlank), false));
    l.named_buses.push_back(2);
  }
  if (flags & tarnex::fuzz::kNvFlagNvBeside)
    devices.push_back(nv_json(3, kBesideBoard.device_id, kBesideBoard, kBesidePart, false, with_image, false));
  std::string all;
  for (const std::string& d : devices) all += (all.empty() ? "" : ", ") + d;
  // An I/O port cycle of 14 us: the delay loops poll the refresh toggle
  // (15 us) once per step instead of fifteen times, the same virtual time.
  l.json = "{\"timing\": {\"port_ns\": 14000}, \"devices\": [" + all + "]}";
  return l;
}

// The image's size by its own header: the length byte in 512-byte units, or
// past a display configuration block that lies beyond that; 0 when the
// length byte is 0 or outside the bytes. A ROM read through the PROM window
// (wrap) repeats every part's size.
std::size_t header_size(const Bytes& b, std::size_t at, std::size_t end, bool wrap = false) {
  auto byte = [&](std::size_t k, std::uint8_t* v) {
    if (wrap) {
      *v = b[(at + k) % b.size()];
      return true;
    }
    if (at + k >= end) return false;
    *v = b[at + k];
    return true;
  };
  std::uint8_t blocks = 0, disp = 0, lo = 0, hi = 0, cfg_blocks = 0;
  if (!byte(2, &blocks) || blocks == 0) return 0;
  std::size_t size = blocks * 512u;
  if (byte(0x34, &disp) && (disp & 0x80) && byte(0x36, &lo) && byte(0x37, &hi)) {
    const std::size_t cfg = lo | hi << 8;
    if (cfg > size && byte(cfg + 1, &cfg_blocks)) size = cfg + 128u * cfg_blocks;
  }
  return size;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The images a program run may write from this file.
std::vector<Bytes> selectable_images(const Bytes& file) {
  std::vector<Bytes> out;
  const bool vendor = file.size() >= 4 && std::memcmp(file.data(), "$QK0", 4) == 0 &&
                      !(file[0] == 0x55 && file[1] == 0xAA);
  if (!vendor) {
    out.push_back(file);  // a bare image, or anything else taken whole
    return out;
  }
  std::vector<std::uint32_t> offsets;
  for (int slot = 0; slot < 8; ++slot) {
    const std::size_t at = 4 + 4 * static_cast<std::size_t>(slot);
    offsets.push_back(at + 4 <= file.size() ? le32(file, at) : 0);
  }
  bool any = false;
  for (std::uint32_t off : offsets) {
    if (off == 0) continue;
    any = true;
    if (off >= file.size()) continue;
    // read 64 KB at a time: the header is looked for inside what was read
    const std::size_t got = std::min<std::size_t>(file.size() - off, 0x10000);
    std::size_t length = std::min(header_size(file, off, off + got), got);
    for (std::uint32_t next : offsets)
      if (next > off && next - off < length) length = next - off;
    out.emplace_back(file.begin() + off, file.begin() + static_cast<long>(off + length));
  }
  if (!any) out.push_back(file);  // no image in it: the search leaves the file's start
  return out;
}

// Empty when the part holds the image as a successful program run leaves it.
std::string programmed_mismatch(const Bytes& image, const Bytes& before, const Bytes& after) {
  if (image.empty()) return "success with an empty image";
  if (image.size() > after.size()) return "image longer than the part";
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < image.size()) {
      if (after[i] != image[i]) return "part differs from the image at " + std::to_string(i);
    } else if (after[i] != 0xFF && after[i] != before[i]) {
      return "part past the image neither erased nor kept at " + std::to_string(i);
    }
  }
  return "";
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The console from the k-th mapping of a board on (one per board the command
// works on), up to the next.
std::string board_part_of_console(const std::string& out, std::size_t k) {
  static const std::string mark = "NV PCI base address:";
  std::size_t at = out.find(mark);
  for (std::size_t i = 0; i < k && at != std::string::npos; ++i) at = out.find(mark, at + 1);
  if (at == std::string::npos) return "";
  const std::size_t end = out.find(mark, at + 1);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The run reached the part with an erase or writes.
bool wrote(const std::string& console) {
  return contains(console, "Writing Flash with file") || contains(console, "during software EEPROM erase\n");
}

std::string counts_of(const tarnex::sim::FlashView& v) {
  return std::to_string(v.flash_log().erases) + " erases, " + std::to_string(v.flash_log().program_operations) +
         " program operations";
}

bool untouched(tarnex::sim::FlashView& v, const Bytes& before, std::string* why) {
  const std::string diff = tarnex::fuzz::first_difference(v.host_view(), before);
  if (!diff.empty()) {
    *why = diff;
    return false;
  }
  if (v.flash_log().erases != 0 || v.flash_log().program_operations != 0) {
    *why = counts_of(v);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnex::fuzz::InScratch here;
  if (size < 6) return -1;
  const NvBoardRow& row = tarnex::fuzz::nv_board_of(data[0]);
  const NvPart& part = tarnex::fuzz::nv_part_of(data[0]);
  const std::uint8_t flags = data[1];
  const Command& command = commands()[data[2] % commands().size()];
  std::size_t flash_length = data[3] | data[4] << 8 | static_cast<std::size_t>(data[5]) << 16;
  data += 6;
  size -= 6;
  flash_length = std::min({flash_length, size, static_cast<std::size_t>(part.size)});
  const Bytes file(data + flash_length, data + size);

  tarnex::fuzz::write_file(kFlashName, data, flash_length);
  tarnex::fuzz::write_file(kImageName, file.data(), file.size());
  for (const char* stale : {kSaveName, kSaveTemp, "other.rom", "error.log", "errorid.tmp"})
    tarnex::fuzz::remove_file(stale);
  const bool save_existed = (flags & tarnex::fuzz::kNvFlagSaveExists) != 0;
  if (save_existed) tarnex::fuzz::write_file(kSaveName, kPrecious);

  const Layout layout = machine_json(row, part, flags, flash_length > 0);
  std::unique_ptr<tarnex::sim::Machine> machine;
  try {
    std::string keys;
    machine = tarnex::sim::load_machine(layout.json, ".", &keys);
  } catch (const tarnex::sim::MachineError& e) {
    tarnex::fuzz::violated(std::string("the harness's machine was refused: ") + e.what(), layout.json);
  }
  const auto flashes = machine->flashes();
  std::vector<Bytes> before;
  for (const auto& f : flashes) before.push_back(f.view->host_view());
  auto flash_on_bus = [&](int bus) -> int {
    for (std::size_t i = 0; i < flashes.size(); ++i)
      if (flashes[i].owner->bus() == bus) return static_cast<int>(i);
    tarnex::fuzz::violated("the harness's machine lacks the board on bus " + std::to_string(bus), layout.json);
  };

  machine->set_keys(command.keys);
  tarnex::fuzz::console_clear();
  const int status = tarnex::simhost::run_program(tarnex::main, *machine, command.args);
  const std::string out = tarnex::fuzz::console_text();
  tarnex::fuzz::show_console(out);

  if (!machine->faults().empty()) tarnex::fuzz::violated("access outside a mapping: " + machine->faults()[0], out);

  // the save file: written by a save that succeeds, else as it was
  Bytes saved;
  const bool save_exists = tarnex::fuzz::read_file(kSaveName, &saved);
  if (tarnex::fuzz::read_file(kSaveTemp, &saved)) tarnex::fuzz::violated("a temporary save file was left", out);
  const bool save_written = command.kind == Kind::Save && status == 0;
  if (!save_written) {
    if (save_exists != save_existed) tarnex::fuzz::violated("the save file was created or removed", out);
    if (save_exists && std::string(saved.begin(), saved.end()) != kPrecious)
      tarnex::fuzz::violated("an existing save file changed without a successful save", out);
  }

  std::vector<bool> named(flashes.size(), false);
  if (command.kind == Kind::Program)
    for (int bus : layout.named_buses) named[static_cast<std::size_t>(flash_on_bus(bus))] = true;
  std::string why;
  for (std::size_t i = 0; i < flashes.size(); ++i) {
    if (named[i]) continue;
    if (!untouched(*flashes[i].view, before[i], &why))
      tarnex::fuzz::violated("board on bus " + std::to_string(flashes[i].owner->bus()) +
                                 (command.kind == Kind::Program ? ", not named by the command," : "") +
                                 " changed: " + why,
                             out);
  }

  if (save_written) {
    if (!save_exists) tarnex::fuzz::violated("save reported success, no file", out);
    const Bytes rom = flashes[static_cast<std::size_t>(flash_on_bus(1))].view->host_view();
    const std::size_t expected = header_size(rom, 0, rom.size(), true);
    if (saved.size() != expected)
      tarnex::fuzz::violated("saved " + std::to_string(saved.size()) + " bytes, the ROM's header says " +
                                 std::to_string(expected),
                             out);
    // the PROM window repeats a part smaller than the image
    for (std::size_t i = 0; i < saved.size(); ++i)
      if (saved[i] != rom[i % rom.size()])
        tarnex::fuzz::violated("saved file differs from the ROM at " + std::to_string(i), out);
  }

  if (command.kind == Kind::Program) {
    const std::vector<Bytes> images = selectable_images(file);
    for (std::size_t k = 0; k < layout.named_buses.size(); ++k) {
      const std::size_t i = static_cast<std::size_t>(flash_on_bus(layout.named_buses[k]));
      const std::string console = board_part_of_console(out, k);
      const std::string where = "board on bus " + std::to_string(layout.named_buses[k]);
      if (!wrote(console)) {
        if (!untouched(*flashes[i].view, before[i], &why))
          tarnex::fuzz::violated(where + ": a program run that did not write changed the part: " + why, out);
        continue;
      }
      if (status != 0) continue;
      why = "no image selectable";
      const Bytes after = flashes[i].view->host_view();
      for (const Bytes& image : images) {
        why = programmed_mismatch(image, before[i], after);
        if (why.empty()) break;
      }
      if (!why.empty()) tarnex::fuzz::violated(where + ": program reported success: " + why, out);
    }
  }
  return 0;
}
