// A whole command line on a simulated PC: the flash contents and the image
// file both come from the input, so a ROM read back from the card is fuzzed as
// well as a file on disk.
//
// Input: machine byte, command byte, flash length (3 bytes, little-endian),
// the flash contents, then the image file (the rest). The machine byte's low
// four bits pick the adapter, bit 4 flips its part's protection, bit 5 adds
// a second card (an RV100 with the same flash contents, not the boot device).
//
// What must hold:
// - a read-only command (-s -c -v -i) leaves every flash byte as it was;
// - a refused program run (nothing written) leaves every flash byte as it was;
// - a program run that reports success holds the selected image in the flash
//   (bytes past it erased or as they were; the HDCP kilobyte of the two HDCP
//   chips as it was);
// - a save that reports success wrote what the flash holds;
// - the system never reaches outside a mapping.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "run_machines.h"
#include "front/tarnex.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"

using tarnex::fuzz::Bytes;
using tarnex::fuzz::MachineRow;
using tarnex::fuzz::kMachines;

namespace {

constexpr const char* kImageName = "image.rom";
constexpr const char* kFlashName = "flash.bin";
constexpr const char* kSaveName = "save.rom";

enum class Kind { ReadOnly, Program, Save };
struct Command {
  std::vector<std::string> args;
  Kind kind;
  std::string keys;
  std::size_t target = 0;  // the adapter a program command names
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {{"-p", kImageName}, Kind::Program, ""},
      {{"-pm", "0", kImageName}, Kind::Program, ""},
      {{"-s", kSaveName}, Kind::Save, ""},
      {{"-c"}, Kind::ReadOnly, ""},
      {{"-v"}, Kind::ReadOnly, ""},
      {{"-i"}, Kind::ReadOnly, ""},
      {{"-u", kImageName}, Kind::Program, "y"},
      {{"-f", "-p", kImageName}, Kind::Program, ""},
      {{"-f", "-pm", "0", kImageName}, Kind::Program, ""},
      {{"-s", kSaveName, "48"}, Kind::Save, ""},
      {{"-p", kImageName, "r"}, Kind::Program, ""},
      {{"-f", "-u", kImageName}, Kind::Program, "y"},
      {{"-pm", "1", kImageName}, Kind::Program, "", 1},
      {{"-f", "-pm", "1", kImageName}, Kind::Program, "", 1},
  };
  return table;
}

std::string card_json(int bus, const char* device_id, const char* ati, const char* part, bool prot,
                      bool with_flash_image, const char* device_extra) {
  std::string flash = part;
  flash += std::string(", \"protected\": ") + (prot ? "true" : "false");
  if (with_flash_image) flash += std::string(", \"image\": \"") + kFlashName + "\"";
  return "{\"bus\": " + std::to_string(bus) + ", \"device\": 0, \"kind\": \"ati\", \"vendor\": \"0x1002\", " +
         "\"device_id\": \"" + device_id + "\", \"capabilities\": [\"pm\", \"agp\"]" + device_extra + ", \"ati\": {" +
         ati + ", \"flash\": {" + flash + "}}}";
}

std::string machine_json(const MachineRow& row, bool flip_protection, bool second_card, bool with_flash_image) {
  std::string devices =
      card_json(1, row.device_id, row.ati, row.flash, row.protected_default != flip_protection, with_flash_image, "");
  if (second_card)
    devices += ", " + card_json(2, "0x5159", "\"rom_type\": 4", "\"part\": \"SST39VF010\"", false, with_flash_image,
                                ", \"command\": \"0x0006\"");
  return "{\"devices\": [" + devices + "]}";
}

// The images the file may select: a plain image, or each filled slot of a
// vendor file; each as long as its header's length byte says, within the file.
std::vector<Bytes> selectable_images(const Bytes& file) {
  std::vector<Bytes> out;
  auto image_at = [&](std::size_t offset) {
    if (offset >= file.size() || file.size() - offset <= 2) return;
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(file[offset + 2]) * 512, file.size() - offset);
    out.emplace_back(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + length));
  };
  if (file.size() >= 2 && file[0] == 0x55 && file[1] == 0xAA) {
    image_at(0);
  } else if (file.size() >= 4 && std::memcmp(file.data(), "$QK0", 4) == 0) {
    for (int slot = 0; slot < 8; ++slot) {
      const std::size_t at = 4 + 4 * static_cast<std::size_t>(slot);
      if (at + 4 > file.size()) break;
      const std::uint32_t offset = file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                   static_cast<std::uint32_t>(file[at + 3]) << 24;
      if (offset != 0) image_at(offset);
    }
  }
  return out;
}

bool in_hdcp_area(const MachineRow& row, std::size_t offset) {
  return row.hdcp && (offset & 0xFFFF) >= 0xFC00;
}

// Empty when the flash holds the image as a successful program run leaves it.
std::string programmed_mismatch(const MachineRow& row, const Bytes& image, const Bytes& before, const Bytes& after) {
  if (image.empty()) return "success with an empty image";
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool kept = after[i] == before[i];
    if (in_hdcp_area(row, i)) {
      if (!kept) return "HDCP byte changed at " + std::to_string(i);
    } else if (i < image.size()) {
      if (after[i] != image[i]) return "flash differs from the image at " + std::to_string(i);
    } else if (after[i] != 0xFF && !kept) {
      return "flash past the image neither erased nor kept at " + std::to_string(i);
    }
  }
  for (std::size_t i = after.size(); i < image.size(); ++i)
    if (!in_hdcp_area(row, i)) return "image longer than the part";
  return "";
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// True when the console shows the program command reached the part with
// writes: after that a failure may leave the flash changed.
bool wrote(const MachineRow& row, const std::string& out, int status) {
  if (row.serial) return contains(out, "Flash type = ") && status != 2;
  return contains(out, "bytes written") || contains(out, "Write Error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnex::fuzz::make_scratch_dir(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnex::fuzz::InScratch here;
  if (size < 5) return -1;
  const MachineRow& row = kMachines[data[0] & 0x0F];
  const bool flip_protection = (data[0] & 0x10) != 0;
  const bool second_card = (data[0] & 0x20) != 0;
  const Command& command = commands()[data[1] % commands().size()];
  std::size_t flash_length = data[2] | data[3] << 8 | static_cast<std::size_t>(data[4]) << 16;
  data += 5;
  size -= 5;
  flash_length = std::min({flash_length, size, static_cast<std::size_t>(row.size)});
  const Bytes file(data + flash_length, data + size);

  tarnex::fuzz::write_file(kFlashName, data, flash_length);
  tarnex::fuzz::write_file(kImageName, file.data(), file.size());
  for (const char* stale : {kSaveName, "error.log", "errorid.tmp"}) tarnex::fuzz::remove_file(stale);

  std::unique_ptr<tarnex::sim::Machine> machine;
  try {
    std::string keys;
    machine = tarnex::sim::load_machine(machine_json(row, flip_protection, second_card, flash_length > 0), ".", &keys);
  } catch (const tarnex::sim::MachineError& e) {
    tarnex::fuzz::violated(std::string("the harness's machine was refused: ") + e.what(), "");
  }
  const std::size_t cards = second_card ? 2 : 1;
  if (machine->flashes().size() != cards) tarnex::fuzz::violated("the harness's machine lacks a flash", "");
  std::vector<Bytes> before_all;
  for (const auto& f : machine->flashes()) before_all.push_back(f.view->host_view());
  // the flash a program command may change; every other one must stay as it was
  const std::size_t target = command.target < cards ? command.target : 0;
  tarnex::sim::FlashView* flash = machine->flashes()[target].view;
  const MachineRow& target_row = target == 0 ? row : kMachines[0];
  const Bytes& before = before_all[target];

  std::vector<std::string> args = {"-nw"};
  args.insert(args.end(), command.args.begin(), command.args.end());
  machine->set_keys(command.keys);
  tarnex::fuzz::console_clear();
  const int status = tarnex::simhost::run_program(tarnex::main, *machine, args);
  const std::string out = tarnex::fuzz::console_text();
  tarnex::fuzz::show_console(out);
  const Bytes after = flash->host_view();

  if (!machine->faults().empty()) tarnex::fuzz::violated("access outside a mapping: " + machine->faults()[0], out);
  for (std::size_t i = 0; i < cards; ++i) {
    if (i == target) continue;
    const std::string diff = tarnex::fuzz::first_difference(machine->flashes()[i].view->host_view(), before_all[i]);
    if (!diff.empty()) tarnex::fuzz::violated("a card the command did not name changed: " + diff, out);
  }
  const std::string changed = tarnex::fuzz::first_difference(after, before);
  switch (command.kind) {
    case Kind::ReadOnly:
      if (!changed.empty()) tarnex::fuzz::violated("a read-only command changed the flash: " + changed, out);
      break;
    case Kind::Save: {
      if (!changed.empty()) tarnex::fuzz::violated("the save command changed the flash: " + changed, out);
      Bytes saved;
      if (status == 0) {
        if (!tarnex::fuzz::read_file(kSaveName, &saved)) tarnex::fuzz::violated("save reported success, no file", out);
        for (std::size_t i = 0; i < saved.size() && i < after.size(); ++i)
          if (saved[i] != after[i]) tarnex::fuzz::violated("saved file differs from the flash at " + std::to_string(i), out);
      }
      break;
    }
    case Kind::Program: {
      const bool success = status == 0 || (target_row.serial && status == 2);
      if (!success && !wrote(target_row, out, status) && !changed.empty())
        tarnex::fuzz::violated("a refused program run changed the flash: " + changed, out);
      if (success) {
        std::string why = "no image selectable";
        for (const Bytes& image : selectable_images(file)) {
          why = programmed_mismatch(target_row, image, before, after);
          if (why.empty()) break;
        }
        if (!why.empty())
          tarnex::fuzz::violated("program reported success (status " + std::to_string(status) + "): " + why, out);
      }
      break;
    }
  }
  return 0;
}
