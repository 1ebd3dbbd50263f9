// Machine files: JSON, strict. Every error names the field.
#include "sim/machine_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "romimage/romimage.h"
#include "sim/ati_adapter.h"
#include "sim/mask_rom.h"
#include "sim/nv_gpu.h"

namespace tarnex::sim {

namespace {

using nlohmann::json;

// Being noreturn, it can stand as the last statement of a function that returns a value, as in
// timing_class, and as a switch case that needs no break.
[[noreturn]] void fail(const std::string& field, const std::string& what) {
  throw MachineError(field + ": " + what);
}

void only_fields(const json& j, const std::string& where, std::initializer_list<const char*> allowed) {
  // An empty where stands for the top level, and then the field is named without a leading dot.
  if (!j.is_object()) fail(where.empty() ? "(top level)" : where, "must be an object");
  const std::set<std::string> ok(allowed.begin(), allowed.end());
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!ok.count(it.key())) fail(where.empty() ? it.key() : where + "." + it.key(), "unknown field");
}

std::string join(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

// Default BAR addresses are laid out for this many ATI adapters.
constexpr int kDefaultBarSlots = 8;

// A JSON number, or a string holding a hex ("0x...") or decimal number.
std::uint64_t parse_number(const json& v, const std::string& field, std::uint64_t max) {
  // max is inclusive, and field is used only for error messages. JSON numbers with a fraction or
  // an exponent match none of the branches and are refused, even when their value is whole.
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    // Tested before the integer branch because the library's is_number_integer is also true for
    // unsigned values; a value above the signed range must not pass through int64.
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) fail(field, "must not be negative");
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::size_t i = 0;
    int base = 10;
    // Needs at least one digit after the prefix. A bare "0x" stays in base 10 and fails on its x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      i = 2;
    }
    // Catches the empty string, which would otherwise pass the loop untouched and count as 0.
    if (i >= s.size()) fail(field, "\"" + s + "\" is not a number");
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail(field, "\"" + s + "\" is not a number");
      // Tests by division before multiplying, so that n cannot outgrow max. With max 255 in hex,
      // "FF" passes its second digit because 15 <= (255 - 15) / 16 = 15; a third F fails because
      // 255 > 15.
      if (n > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) fail(field, "out of range");
      n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  } else {
    fail(field, "must be a number or a hex string");
  }
  // Plain JSON numbers have not been compared with max until here.
  if (n > max) fail(field, "out of range (at most " + std::to_string(max) + ")");
  return n;
}

std::uint64_t number_field(const json& obj, const std::string& where, const char* key, std::uint64_t max,
                           std::uint64_t fallback) {
  auto it = obj.find(key);
  // The fallback is returned as it is, without being checked against max. A field that is present
  // but null is not absent: it goes on to parse_number and fails.
  if (it == obj.end()) return fallback;
  return parse_number(*it, join(where, key), max);
}

std::uint64_t required_number(const json& obj, const std::string& where, const char* key, std::uint64_t max) {
  if (!obj.contains(key)) fail(join(where, key), "is required");
  return parse_number(obj.at(key), join(where, key), max);
}

bool bool_field(const json& obj, const std::string& where, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  // Strict: 0, 1 and "true" are refused.
  if (!it->is_boolean()) fail(join(where, key), "must be true or false");
  return it->get<bool>();
}

std::string string_field(const json& obj, const std::string& where, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  // Only a missing field takes the fallback; a field given as "" returns the empty string.
  if (it == obj.end()) return fallback;
  if (!it->is_string()) fail(join(where, key), "must be a string");
  return it->get<std::string>();
}

// A machine file lists a few devices; the largest real one is a few KB.
constexpr std::size_t kMaxMachineFileBytes = 16u << 20;

// No flash part comes near this; a longer stream (a device node, a FIFO) is
// refused before it can fill memory.
constexpr std::size_t kMaxImageBytes = 1u << 20;

// The outcomes are kept apart so that each caller can word its own error; both callers give
// kMissing and kUnreadable the same message.
enum class FileRead { kRead, kMissing, kNotRegular, kUnreadable, kTooLarge };

// Only a regular file: a device never ends, a FIFO without a writer never
// starts. Opened without blocking, looked at again once open; more than
// limit bytes is kTooLarge.
FileRead read_regular_file(const std::string& path, std::size_t limit, std::string* text) {
  // Bytes are appended to *text, which is not cleared first. After any result but kRead it may
  // hold part of the file, so callers use it only on kRead.
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return FileRead::kMissing;
  // Checked before opening as well, because opening a device node can itself have effects.
  if (!S_ISREG(st.st_mode)) return FileRead::kNotRegular;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileRead::kUnreadable;
  // The path may have come to name something else between stat and open, so the open descriptor
  // decides. O_NONBLOCK keeps that open from hanging if a FIFO has taken the file's place.
  FileRead result = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? FileRead::kRead : FileRead::kNotRegular;
  while (result == FileRead::kRead) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = FileRead::kUnreadable;
    // Zero is the end of the file and leaves the result at kRead; a negative count has just set
    // kUnreadable.
    if (n <= 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so text can run past the limit by at most one buffer before the
    // loop ends. A file of exactly limit bytes is accepted.
    if (text->size() > limit) result = FileRead::kTooLarge;
  }
  ::close(fd);
  return result;
}

// An empty file is not an error here: it gives an empty vector, which the flash section treats
// like no image at all.
std::vector<std::uint8_t> read_image(const std::string& path, const std::string& field) {
  std::string text;
  switch (read_regular_file(path, kMaxImageBytes, &text)) {
    case FileRead::kRead: break;
    case FileRead::kNotRegular: fail(field, "\"" + path + "\" is not a regular file");
    case FileRead::kTooLarge: fail(field, "is larger than any flash part");
    case FileRead::kMissing:
    case FileRead::kUnreadable: fail(field, "cannot read image \"" + path + "\"");
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TimingClass timing_class(const json& obj, const std::string& where, TimingClass fallback) {
  // The fallback is turned into its name, so a missing field and a given one go through the same
  // comparisons below.
  const std::string name = string_field(obj, where, "timing_class", fallback == TimingClass::Max ? "max" : "typical");
  if (name == "typical") return TimingClass::Typical;
  if (name == "max") return TimingClass::Max;
  fail(join(where, "timing_class"), "must be typical or max");
}

// State shared by all the devices of one machine file. The slot counters make default BAR
// addresses depend on the order of devices in the file, so one Loader must serve the whole list,
// and a fresh one each load.
struct Loader {
  std::string base_dir;
  // Not owned, and null when there are no built-in images. It must outlive the Loader.
  const std::map<std::string, std::vector<std::uint8_t>>* builtin = nullptr;
  int next_bar_slot = 0;
  TimingClass timing = TimingClass::Typical;  // the machine's; a flash section may choose its own
  int next_nv_slot = 0;

  // Built-in names win over files. For a built-in image *read_from is left as it was, so
  // image_path stays empty; for a file it is set before the read.
  std::vector<std::uint8_t> image(const std::string& name, const std::string& field, std::string* read_from) {
    if (builtin) {
      auto it = builtin->find(name);
      if (it != builtin->end()) return it->second;
    }
    // The || binds tighter than the ?:, so an absolute name or an empty base_dir takes the name as
    // it stands. With base_dir "cards", "a.rom" becomes "cards/a.rom" and "/roms/a.rom" is
    // unchanged.
    const std::string path = (!name.empty() && name[0] == '/') || base_dir.empty() ? name : base_dir + "/" + name;
    *read_from = path;
    return read_image(path, field);
  }

  // A relabelled serial part's own answers: instruction (hex) to its bytes.
  void answers(const json& a, const std::string& where, FlashConfig& cfg) {
    if (!cfg.serial) fail(where, "only for a serial part");
    if (!a.is_object()) fail(where, "must be an object of instruction: [bytes]");
    for (auto it = a.begin(); it != a.end(); ++it) {
      const std::string field = where + "." + it.key();
      // Keys are hex with or without the prefix: "90" means 90h, not decimal 90. Adding the prefix
      // makes parse_number choose base 16.
      const std::string key = it.key().rfind("0x", 0) == 0 || it.key().rfind("0X", 0) == 0 ? it.key() : "0x" + it.key();
      const auto opcode = static_cast<std::uint8_t>(parse_number(json(key), field, 0xFF));
      if (!it.value().is_array()) fail(field, "must be a list of bytes");
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 0; i < it.value().size(); ++i)
        bytes.push_back(static_cast<std::uint8_t>(parse_number(it.value()[i], field + "[" + std::to_string(i) + "]", 0xFF)));
      // set_answer returns null when it accepts the bytes, otherwise the reason, which becomes the
      // error text.
      if (const char* wrong = set_answer(*cfg.serial, opcode, bytes)) fail(field, wrong);
    }
  }

  // The flash section, the same for every adapter kind. wiring: the board
  // may route a parallel part's lines other than straight.
  void flash(const json& f, const std::string& where, FlashConfig& cfg, bool wiring) {
    // The order of the steps matters. The part is fitted first, because wiring, protection and
    // lockout are checked against its row; the variant then changes that row, and only after that
    // is the image measured against the size.
    only_fields(f, where,
                {"part", "image", "wiring", "protected", "faults", "variant", "boot_block_locked", "timing_class"});
    const std::string part = string_field(f, where, "part", "none");
    const bool mask_rom = part == kMaskRomName;
    if (mask_rom) {
      // A mask ROM starts at the largest size, so the image check further down can pass before the
      // final size is known.
      fit_mask_rom(cfg, kMaxFlashSize);  // sized to its image below
    } else if (part != "none") {
      // The table row is copied into the config, so a variant's changes touch this part alone and
      // not the table. Parallel names are looked up first.
      if (const ParallelPartRow* row = find_parallel_part(part)) cfg.parallel = *row;
      else if (const SerialPartRow* row = find_serial_part(part)) cfg.serial = *row;
      else fail(join(where, "part"), "unknown part \"" + part + "\"");
    }
    const std::string wiring_name = string_field(f, where, "wiring", "straight");
    if (wiring_name == "straight") cfg.wiring = Wiring::Straight;
    else if (wiring_name == "remapped") cfg.wiring = Wiring::Remapped;
    else if (wiring_name == "inverted") cfg.wiring = Wiring::Inverted;
    else fail(join(where, "wiring"), "must be straight, remapped or inverted");
    // The caller decides whether the board may reroute lines: the ATI section passes true, the
    // NVIDIA one false.
    if (cfg.wiring != Wiring::Straight && !wiring) fail(join(where, "wiring"), "this board wires its part straight");
    if (cfg.serial && cfg.wiring != Wiring::Straight) fail(join(where, "wiring"), "must be straight for a serial part");
    // serial parts: the BP bits; some datasheets have them set at every power-up
    cfg.data_protected = bool_field(f, where, "protected", cfg.serial ? cfg.serial->powers_up_protected : false);
    cfg.boot_block_locked = bool_field(f, where, "boot_block_locked", false);
    // Only a parallel part whose row lists boot blocks has something to lock. An explicit false is
    // accepted for every part.
    if (cfg.boot_block_locked && !(cfg.parallel && !cfg.parallel->boot_blocks.empty()))
      fail(join(where, "boot_block_locked"), "this part has no boot-block lockout");
    // The machine's class is the fallback, so a section without its own timing_class follows the
    // top-level one.
    cfg.timing = timing_class(f, where, timing);
    if (f.contains("image")) {
      const std::string field = join(where, "image");
      if (!f.at("image").is_string()) fail(field, "must be a file name");
      cfg.image = image(f.at("image").get<std::string>(), field, &cfg.image_path);
    }
    if (f.contains("variant")) {
      const std::string vw = join(where, "variant");
      const json& v = f.at("variant");
      only_fields(v, vw, {"id", "size", "answers"});
      // The code below changes either the parallel or the serial row, so one of them must be
      // present; "none" with a variant stops here.
      if (!cfg.fitted()) fail(vw, "needs a part");
      // Left empty when the field is absent, so id and size can each be changed without the other.
      std::optional<std::pair<std::uint8_t, std::uint8_t>> id;
      std::optional<std::uint32_t> size;
      if (v.contains("id")) {
        const json& j = v.at("id");
        if (!j.is_array() || j.size() != 2) fail(join(vw, "id"), "must be [manufacturer, device]");
        id = {static_cast<std::uint8_t>(parse_number(j[0], join(vw, "id[0]"), 0xFF)),
              static_cast<std::uint8_t>(parse_number(j[1], join(vw, "id[1]"), 0xFF))};
      }
      if (v.contains("size")) {
        const std::uint64_t n = parse_number(v.at("size"), join(vw, "size"), kMaxFlashSize);
        // A power of two shares no bit with the number below it; 18000h & 17FFFh leaves 10000h and
        // is refused. BoardWiring folds addresses with size - 1, which works only for such sizes.
        if (n == 0 || (n & (n - 1)) != 0) fail(join(vw, "size"), "must be a power of two");
        size = static_cast<std::uint32_t>(n);
      }
      if (cfg.parallel) {
        if (id) std::tie(cfg.parallel->manufacturer, cfg.parallel->device) = *id;
        if (size) cfg.parallel->size = *size;
      } else {
        // a serial part answers the new pair wherever its row gives manufacturer and device
        SerialPartRow& r = *cfg.serial;
        if (id) {
          // Replaces the pair only where the row's answer begins with the old manufacturer, or a
          // lone byte equals the old device. With an old pair 11h, 22h and a new pair 33h, 44h,
          // the answer 11h 22h becomes 33h 44h and a single 22h becomes 44h; other answers stay.
          auto relabel = [&](IdBytes& b) {
            if (b.length >= 2 && b.bytes[0] == r.manufacturer) {
              b.bytes[0] = id->first;
              b.bytes[1] = id->second;
            } else if (b.length == 1 && b.bytes[0] == r.device) {
              b.bytes[0] = id->second;
            }
          };
          relabel(r.signature);
          relabel(r.atmel_id);
          // Only after both relabel calls: they compare with the old manufacturer and device,
          // which these two lines overwrite.
          r.manufacturer = id->first;
          r.device = id->second;
        }
        if (size) {
          // a page program fills a whole page buffer: no part is smaller than its page
          if (*size < r.page_size)
            fail(join(vw, "size"), "is smaller than the part's " + std::to_string(r.page_size) + "-byte page");
          r.size = *size;
        }
      }
      // Handled last, so the answers are set on a row that already has its new id and size. For a
      // parallel part answers() refuses them.
      if (v.contains("answers")) answers(v.at("answers"), join(vw, "answers"), cfg);
    }
    if (cfg.fitted()) {
      // This is the size after any variant, so an image that fits the table's part can still be
      // too large for a smaller variant. A shorter image is accepted here; the part builders pad
      // it with FFh.
      const std::uint32_t size = cfg.parallel ? cfg.parallel->size : cfg.serial->size;
      if (cfg.image.size() > size) fail(join(where, "image"), "is larger than the part");
    } else if (!cfg.image.empty()) {
      // Without a part, only an image that holds bytes is an error; a named but empty file passes.
      fail(join(where, "image"), "needs a part");
    }
    if (f.contains("faults")) {
      const std::string fw = join(where, "faults");
      const json& fl = f.at("faults");
      // These are stored as the host sees them; build_parallel_part later carries the stuck bits
      // through the wiring.
      only_fields(fl, fw, {"busy_forever", "stuck_bits", "ignore_writes", "protection_fails"});
      cfg.faults.busy_forever = bool_field(fl, fw, "busy_forever", false);
      cfg.faults.protection_fails = bool_field(fl, fw, "protection_fails", false);
      cfg.faults.ignore_writes = bool_field(fl, fw, "ignore_writes", false);
      if (fl.contains("stuck_bits")) {
        const json& sb = fl.at("stuck_bits");
        const std::string sw = join(fw, "stuck_bits");
        if (!sb.is_array()) fail(sw, "must be a list");
        for (std::size_t i = 0; i < sb.size(); ++i) {
          const std::string ew = sw + "[" + std::to_string(i) + "]";
          only_fields(sb[i], ew, {"offset", "mask", "value"});
          StuckBits s{};
          // Bounded by the largest socket, not by the fitted part, so an offset past the end of a
          // small part is accepted.
          s.offset = static_cast<std::uint32_t>(required_number(sb[i], ew, "offset", kMaxFlashSize - 1));
          s.mask = static_cast<std::uint8_t>(required_number(sb[i], ew, "mask", 0xFF));
          // Without a value the masked bits are held at 0: offset 16 with mask 1 keeps bit 0 of
          // window byte 16 low.
          s.value = static_cast<std::uint8_t>(number_field(sb[i], ew, "value", 0xFF, 0));
          cfg.faults.stuck_bits.push_back(s);
        }
      }
    }
    // Second fitting, now that the image is known. An explicit variant size is kept; otherwise
    // mask_rom_size picks one from the image's length, which the check above has already held to
    // kMaxFlashSize.
    if (mask_rom) {
      if (cfg.image.empty()) fail(join(where, "image"), "is required for a mask ROM");
      const bool sized = f.contains("variant") && f.at("variant").contains("size");
      fit_mask_rom(cfg, sized ? cfg.parallel->size : mask_rom_size(static_cast<std::uint32_t>(cfg.image.size())));
    }
  }

  // Initial values of 32-bit registers in a window of size bytes.
  void registers(const json& r, const std::string& where, std::uint32_t size,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    if (!r.is_object()) fail(where, "must be an object of offset: value");
    for (auto it = r.begin(); it != r.end(); ++it) {
      const std::string field = where + "." + it.key();
      // JSON keys are strings, so the key is wrapped to take the string path of parse_number;
      // "0x10" and "16" name the same register. Both spellings in one object give two entries in
      // out.
      const std::uint64_t offset = parse_number(json(it.key()), field, size - 1);
      // Any of the two low bits set means the offset is not on a 32-bit boundary: 6 & 3 = 2 is
      // refused, 8 & 3 = 0 passes.
      if (offset & 3) fail(field, "register offsets are multiples of 4");
      out.emplace_back(static_cast<std::uint32_t>(offset),
                       static_cast<std::uint32_t>(parse_number(it.value(), field, 0xFFFFFFFFu)));
    }
  }

  void nvidia(const json& n, const std::string& where, NvConfig& cfg) {
    only_fields(n, where, {"strap", "prom_pins", "data_pull", "registers", "flash"});
    cfg.strap = static_cast<std::uint32_t>(number_field(n, where, "strap", 0xFFFFFFFFu, 0));
    const std::string pins = string_field(n, where, "prom_pins", "ok");
    // Only "stuck" changes cfg; "ok" and a missing field leave NvConfig's own default. data_pull
    // below works the same way, with "low" as the value that acts.
    if (pins == "stuck") cfg.prom_pins_stuck = true;
    else if (pins != "ok") fail(join(where, "prom_pins"), "must be ok or stuck");
    const std::string pull = string_field(n, where, "data_pull", "high");
    if (pull == "low") cfg.data_pull_high = false;
    else if (pull != "high") fail(join(where, "data_pull"), "must be high or low");
    if (n.contains("registers")) registers(n.at("registers"), join(where, "registers"), kNvBar0Size, cfg.registers);
    // the PROM bus runs straight to the part
    if (n.contains("flash")) flash(n.at("flash"), join(where, "flash"), cfg.flash, false);
  }

  void ati(const json& a, const std::string& where, AtiConfig& cfg) {
    only_fields(a, where, {"rom_type", "rom_type_secondary", "private_id", "registers", "rom_write_enable", "flash"});
    // Each of these three fields is limited to four bits, 0 to 15. A missing rom_type means 4, the
    // others 0.
    cfg.rom_type = static_cast<std::uint8_t>(number_field(a, where, "rom_type", 15, 4));
    cfg.rom_type_secondary = static_cast<std::uint8_t>(number_field(a, where, "rom_type_secondary", 15, 0));
    cfg.private_id = static_cast<std::uint8_t>(number_field(a, where, "private_id", 15, 0));
    if (a.contains("registers")) registers(a.at("registers"), join(where, "registers"), kAtiRegisterSize, cfg.registers);
    if (a.contains("rom_write_enable")) {
      const std::string ww = join(where, "rom_write_enable");
      const json& w = a.at("rom_write_enable");
      // Each key left out of a given object takes the default here; when the whole object is
      // missing, cfg keeps what AtiConfig starts with. The limit on register leaves room for a
      // full 32-bit register at the end of the window.
      only_fields(w, ww, {"register", "mask", "value"});
      cfg.rom_write_enable.reg =
          static_cast<std::uint32_t>(number_field(w, ww, "register", kAtiRegisterSize - 4, kAtiRegRomCntl));
      cfg.rom_write_enable.mask = static_cast<std::uint32_t>(number_field(w, ww, "mask", 0xFFFFFFFFu, 0x80));
      cfg.rom_write_enable.value = static_cast<std::uint32_t>(number_field(w, ww, "value", 0xFFFFFFFFu, 0x80));
    }
    if (a.contains("flash")) flash(a.at("flash"), join(where, "flash"), cfg.flash, true);
  }

  // Builds the adapter from its own section, then writes the identification registers, the
  // capabilities and the BARs, and finally the raw config bytes. Those bytes come last so that
  // they can override anything written before. The device is returned to the caller, not added to
  // m; m is given to the adapters and collects the not_captured lines.
  std::unique_ptr<PciDevice> device(Machine& m, const json& d, const std::string& where) {
    only_fields(d, where,
                {"bus", "device", "function", "kind", "vendor", "device_id", "revision", "class", "subsystem_vendor",
                 "subsystem_id", "command", "capabilities", "bars", "bar_sizes", "config", "ati", "nvidia",
                 "not_captured"});
    const auto bus = static_cast<std::uint8_t>(required_number(d, where, "bus", 255));
    const auto dev = static_cast<std::uint8_t>(required_number(d, where, "device", 31));
    const auto fn = static_cast<std::uint8_t>(number_field(d, where, "function", 7, 0));
    // Tested apart from the value, so a missing kind is reported as required and not as a wrong
    // choice.
    if (!d.contains("kind")) fail(join(where, "kind"), "is required");
    const std::string kind = string_field(d, where, "kind", "");
    if (kind != "ati" && kind != "nvidia" && kind != "other")
      fail(join(where, "kind"), "must be ati, nvidia or other");
    // A section for another kind is an error and not ignored, so a mistaken kind cannot silently
    // drop its settings.
    if (kind != "ati" && d.contains("ati")) fail(join(where, "ati"), "only for kind ati");
    if (kind != "nvidia" && d.contains("nvidia")) fail(join(where, "nvidia"), "only for kind nvidia");
    const bool display = kind != "other";

    std::unique_ptr<PciDevice> p;
    // The BARs the device will have. Left empty for kind other, which later code takes as leave to
    // put BARs wherever the file names them.
    std::vector<BarLayout> layout;
    std::map<std::uint8_t, std::uint32_t> defaults;
    // Each adapter kind counts its own slots. A plain device uses up no slot and gets no default
    // addresses.
    const int slot = kind == "nvidia" ? next_nv_slot : next_bar_slot;
    if (kind == "ati") {
      AtiConfig cfg;
      if (d.contains("ati")) ati(d.at("ati"), join(where, "ati"), cfg);
      p = std::make_unique<AtiAdapter>(m, bus, dev, fn, cfg);
      layout = {{0x10, kAtiFrameBufferSize, BarKind::Memory, true},
                {0x14, kAtiIoSize, BarKind::Io},
                {0x18, kAtiRegisterSize, BarKind::Memory},
                {0x30, kAtiRomSize, BarKind::Rom}};
      // Frame buffers go down from D0000000h by their own size, while the other three windows go
      // up. For slot 1 the I/O BAR is C100h, the registers are at FE840000h and the ROM at
      // FE860000h, midway between the registers of slots 1 and 2.
      defaults = {{0x10, 0xD0000000u - static_cast<std::uint32_t>(slot) * kAtiFrameBufferSize},
                  {0x14, 0xC000u + static_cast<std::uint32_t>(slot) * 0x100u},
                  {0x18, 0xFE800000u + static_cast<std::uint32_t>(slot) * 0x40000u},
                  {0x30, 0xFE820000u + static_cast<std::uint32_t>(slot) * 0x40000u}};
      // Counted even when the file gives this adapter all its BARs, so its slot is not handed to
      // the next one.
      ++next_bar_slot;
    } else if (kind == "nvidia") {
      NvConfig cfg;
      if (d.contains("nvidia")) nvidia(d.at("nvidia"), join(where, "nvidia"), cfg);
      p = std::make_unique<NvGpu>(m, bus, dev, fn, std::move(cfg));
      layout = {{kCfgBar0, kNvBar0Size, BarKind::Memory}};
      // 32 MB apart: a program mapping 32 MB from one BAR0 reaches no other board
      defaults = {{kCfgBar0, 0xE0000000u + static_cast<std::uint32_t>(slot) * 0x02000000u}};
      ++next_nv_slot;
    } else {
      p = std::make_unique<PciDevice>(bus, dev, fn);
    }

    p->set_config16(0x00, static_cast<std::uint16_t>(required_number(d, where, "vendor", 0xFFFF)));
    p->set_config16(0x02, static_cast<std::uint16_t>(required_number(d, where, "device_id", 0xFFFF)));
    p->set_config8(kCfgRevision, static_cast<std::uint8_t>(number_field(d, where, "revision", 0xFF, 0)));
    // The 24-bit class is stored low byte first at 09h, 0Ah and 0Bh. The display default 030000h
    // gives 00h, 00h and 03h; a plain device defaults to 0.
    const auto cls = static_cast<std::uint32_t>(number_field(d, where, "class", 0xFFFFFF, display ? 0x030000 : 0));
    p->set_config8(0x09, static_cast<std::uint8_t>(cls));
    p->set_config8(0x0A, static_cast<std::uint8_t>(cls >> 8));
    p->set_config8(0x0B, static_cast<std::uint8_t>(cls >> 16));
    p->set_config16(kCfgSubsystemVendor, static_cast<std::uint16_t>(number_field(d, where, "subsystem_vendor", 0xFFFF, 0)));
    p->set_config16(0x2E, static_cast<std::uint16_t>(number_field(d, where, "subsystem_id", 0xFFFF, 0)));
    p->set_config16(kCfgCommand, static_cast<std::uint16_t>(number_field(d, where, "command", 0xFFFF, 0x0007)));

    // A list in the file replaces the default completely, so an empty list gives an adapter no
    // capabilities. Without one, ATI and NVIDIA adapters get pm and agp, and a plain device none.
    std::vector<std::uint8_t> caps;
    if (d.contains("capabilities")) {
      const json& c = d.at("capabilities");
      const std::string cw = join(where, "capabilities");
      if (!c.is_array()) fail(cw, "must be a list");
      for (std::size_t i = 0; i < c.size(); ++i) {
        // An item that is not a string becomes "", which matches no name and ends in the error
        // below.
        const std::string name = c[i].is_string() ? c[i].get<std::string>() : "";
        if (name == "pm") caps.push_back(0x01);
        else if (name == "agp") caps.push_back(0x02);
        else if (name == "msi") caps.push_back(0x05);
        else if (name == "pcie") caps.push_back(0x10);
        else fail(cw + "[" + std::to_string(i) + "]", "must be pm, agp, msi or pcie");
      }
      if (caps.size() > PciDevice::kMaxCapabilities)
        fail(cw, "at most " + std::to_string(PciDevice::kMaxCapabilities) + " capabilities");
    } else if (display) {
      caps = {0x01, 0x02};
    }
    p->set_capabilities(caps);

    // The file's BAR values by offset. The map is sorted, so a plain device gets its BARs in
    // offset order however the file lists them.
    std::map<std::uint8_t, std::uint32_t> given;
    if (d.contains("bars")) {
      const json& b = d.at("bars");
      const std::string bw = join(where, "bars");
      if (!b.is_object()) fail(bw, "must be an object of offset: value");
      for (auto it = b.begin(); it != b.end(); ++it) {
        const std::string field = bw + "." + it.key();
        const auto offset = static_cast<std::uint8_t>(parse_number(json(it.key()), field, 0xFF));
        // The six ordinary PCI BARs sit every four bytes from 10h to 24h; 30h is the expansion
        // ROM. So 12h fails on alignment and 28h on range.
        if (!((offset >= 0x10 && offset <= 0x24 && (offset & 3) == 0) || offset == 0x30))
          fail(field, "a BAR is at 10h, 14h, ... 24h or 30h");
        bool known = layout.empty();  // a plain device takes BARs where the file puts them
        for (const BarLayout& bar : layout) known |= bar.offset == offset;
        if (!known) fail(field, "the adapter has no BAR here");
        // Two spellings of one offset, such as "0x10" and "16", share an entry; the one handled
        // later replaces the other.
        given[offset] = static_cast<std::uint32_t>(parse_number(it.value(), field, 0xFFFFFFFFu));
      }
    }
    if (layout.empty()) {
      // a plain device gets a BAR only where the file gives one
      for (const auto& [offset, value] : given) {
        // Offset 30h is tested first because bit 0 of a ROM BAR is its enable bit, not the I/O
        // mark. Elsewhere the value decides: D001h has bit 0 set and becomes a 256-byte I/O BAR,
        // while E0000008h becomes 1 MB of memory with bit 3, prefetchable, set.
        if (offset == 0x30) layout.push_back({offset, 64u << 10, BarKind::Rom});
        else if (value & 1) layout.push_back({offset, 256, BarKind::Io});
        else layout.push_back({offset, 1u << 20, BarKind::Memory, (value & 0x8) != 0});
      }
    } else {
      bool defaulted = false;
      // One missing BAR is enough to need the defaults. A ninth adapter of a kind, slot 8, is
      // accepted only if the file gives every BAR in its layout.
      for (const BarLayout& bar : layout) defaulted |= given.count(bar.offset) == 0;
      if (defaulted && slot >= kDefaultBarSlots)
        fail(join(where, "bars"), "only the first 8 adapters get default BAR addresses; give all four");
    }
    if (d.contains("bar_sizes")) {
      // a board whose BARs decode less than the model's (a captured card)
      const json& b = d.at("bar_sizes");
      const std::string bw = join(where, "bar_sizes");
      if (!b.is_object()) fail(bw, "must be an object of offset: size");
      for (auto it = b.begin(); it != b.end(); ++it) {
        const std::string field = bw + "." + it.key();
        const auto offset = static_cast<std::uint8_t>(parse_number(json(it.key()), field, 0xFF));
        BarLayout* bar = nullptr;
        // Searches the finished layout, which by now includes a plain device's BARs, so those can
        // be resized too. bar points into layout, which must not grow while it is in use.
        for (BarLayout& l : layout)
          if (l.offset == offset) bar = &l;
        if (bar == nullptr) fail(field, "the device has no BAR here");
        const std::uint32_t floor = bar->kind == BarKind::Io ? 4 : bar->kind == BarKind::Rom ? 2048 : 16;
        // The present size is the upper limit, so a BAR can only shrink. An I/O BAR of 256 bytes
        // accepts 4, 8, 16 and so on up to 256.
        const std::uint64_t n = parse_number(it.value(), field, bar->size);
        if (n < floor || (n & (n - 1)) != 0)
          fail(field, "must be a power of two from " + std::to_string(floor) + " up to " + std::to_string(bar->size));
        bar->size = static_cast<std::uint32_t>(n);
      }
    }
    for (const BarLayout& bar : layout) {
      auto g = given.find(bar.offset);
      // A value from the file wins over the default. For a plain device given holds every offset
      // in layout, so the empty defaults map is not consulted.
      p->add_bar(bar, g != given.end() ? g->second : defaults[bar.offset]);
    }

    if (d.contains("config")) {
      // raw configuration bytes, written last: odd capability lists and the like
      const json& c = d.at("config");
      const std::string cw = join(where, "config");
      if (!c.is_object()) fail(cw, "must be an object of offset: byte");
      for (auto it = c.begin(); it != c.end(); ++it) {
        const std::string field = cw + "." + it.key();
        const auto offset = static_cast<std::uint8_t>(parse_number(json(it.key()), field, 0xFF));
        p->set_config8(offset, static_cast<std::uint8_t>(parse_number(it.value(), field, 0xFF)));
      }
    }
    if (d.contains("not_captured")) {
      // a captured card's fields the capture could not take: said on every run
      const json& n = d.at("not_captured");
      const std::string nw = join(where, "not_captured");
      if (!n.is_object()) fail(nw, "must be an object of field: text");
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (!it.value().is_string()) fail(nw + "." + it.key(), "must be a string");
        // The entry carries the device's place in the file, for example "devices[0].bars: text".
        m.not_captured.push_back(printable(where + "." + it.key() + ": " + it.value().get<std::string>()));
      }
    }
    return p;
  }
};

}  // namespace

// Turns the escapes \\, \n, \r and \xHH into single bytes and copies everything else. The text Y\r
// gives two bytes, Y and a carriage return.
std::string decode_keys(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A lone backslash at the very end has nothing to escape and is kept as a backslash.
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char e = text[++i];
    if (e == '\\') out += '\\';
    else if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 'x' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The test above has made sure of two hex digits, so stoi cannot throw. With fewer than two,
      // as in \x4, the text falls to the unknown-escape error.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      throw MachineError(std::string("keys: unknown escape \\") + e);
    }
  }
  return out;
}

// Both other loaders and the built-in machine end up here. keys may be null; the key script is
// then not decoded, and a bad escape in it goes unreported. builtin may be null too. On an error
// the unique_ptr frees the half-built machine, but *keys may already have been changed.
std::unique_ptr<Machine> load_machine_with(const std::string& json_text, const std::string& base_dir,
                                           std::string* keys,
                                           const std::map<std::string, std::vector<std::uint8_t>>* builtin) {
  json j;
  try {
    // Only the parse is inside the try, so the field errors thrown further down keep their own
    // text.
    j = json::parse(json_text);
  } catch (const json::exception& e) {  // a syntax error, or a number past a double (out_of_range)
    throw MachineError(std::string("not valid JSON: ") + e.what());
  }
  only_fields(j, "", {"description", "keys", "timing", "timing_class", "devices"});
  auto m = std::make_unique<Machine>();
  m->description = string_field(j, "", "description", "");
  if (keys) *keys = decode_keys(string_field(j, "", "keys", ""));
  if (j.contains("timing")) {
    const json& t = j.at("timing");
    only_fields(t, "timing", {"mmio_ns", "port_ns", "config_ns", "clock_ns", "key_ns"});
    constexpr std::uint64_t kMaxCost = 1000000;
    // The present value is the fallback, so a field left out keeps the default from Timing.
    m->timing.mmio_ns = number_field(t, "timing", "mmio_ns", kMaxCost, m->timing.mmio_ns);
    m->timing.port_ns = number_field(t, "timing", "port_ns", kMaxCost, m->timing.port_ns);
    m->timing.config_ns = number_field(t, "timing", "config_ns", kMaxCost, m->timing.config_ns);
    m->timing.clock_ns = number_field(t, "timing", "clock_ns", kMaxCost, m->timing.clock_ns);
    m->timing.key_ns = number_field(t, "timing", "key_ns", kMaxCost, m->timing.key_ns);
    // every access must cost time, or a poll bounded by the clock would never end
    const std::pair<const char*, std::uint64_t> costs[] = {{"mmio_ns", m->timing.mmio_ns},
                                                           {"port_ns", m->timing.port_ns},
                                                           {"config_ns", m->timing.config_ns},
                                                           {"clock_ns", m->timing.clock_ns},
                                                           {"key_ns", m->timing.key_ns}};
    for (const auto& [name, ns] : costs)
      if (ns == 0) throw MachineError(std::string("timing.") + name + ": must be at least 1");
  }
  Loader loader;
  // Must be set before any device is loaded, because the flash sections fall back on it.
  loader.timing = timing_class(j, "", TimingClass::Typical);
  loader.base_dir = base_dir;
  loader.builtin = builtin;
  if (j.contains("devices")) {
    const json& ds = j.at("devices");
    if (!ds.is_array()) throw MachineError("devices: must be a list");
    std::set<int> seen;
    for (std::size_t i = 0; i < ds.size(); ++i) {
      const std::string where = "devices[" + std::to_string(i) + "]";
      auto dev = loader.device(*m, ds[i], where);
      const int key = dev->bus() << 8 | dev->devfn();
      // Machine::add_device takes duplicates without complaint, and function_at would then find
      // only the first, so the clash is refused here. The key is the bus above the eight devfn
      // bits: bus 1, devfn 0 is 100h.
      if (!seen.insert(key).second) throw MachineError(where + ": another device has this bus, device and function");
      m->add_device(std::move(dev));
    }
  }
  return m;
}

std::unique_ptr<Machine> load_machine(const std::string& json_text, const std::string& base_dir, std::string* keys) {
  // No built-in images: every image name is read as a file.
  return load_machine_with(json_text, base_dir, keys, nullptr);
}

std::unique_ptr<Machine> load_machine_file(const std::string& path, std::string* keys) {
  std::string text;
  switch (read_regular_file(path, kMaxMachineFileBytes, &text)) {
    case FileRead::kRead: break;
    case FileRead::kNotRegular: throw MachineError("is not a regular file");
    case FileRead::kTooLarge:
      throw MachineError("is larger than " + std::to_string(kMaxMachineFileBytes >> 20) +
                         " MB; no machine file is near that");
    case FileRead::kMissing:
    case FileRead::kUnreadable: throw MachineError("cannot read machine file \"" + path + "\"");
  }
  // Image names are taken relative to the machine file's own directory. "cards/a.json" gives
  // "cards", "a.json" gives "." and "/a.json" gives "/", where the slash is kept because an empty
  // base would mean the current directory.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return load_machine(text, dir, keys);
}

const char* default_machine_json() {
  // The image name must match the key that default_machine registers, or the loader would look for
  // a file of that name.
  return R"({
  "description": "one Radeon on AGP with an SST39VF010 parallel flash holding a sample BIOS",
  "devices": [
    { "bus": 1, "device": 0, "kind": "ati", "vendor": "0x1002", "device_id": "0x5159",
      "subsystem_vendor": "0x1F3A", "subsystem_id": "0x4003",
      "capabilities": ["pm", "agp"],
      "ati": { "rom_type": 4,
               "flash": { "part": "SST39VF010", "image": "sample.rom", "wiring": "straight" } } }
  ]
})";
}

std::unique_ptr<Machine> default_machine(std::string* keys) {
  // The two numbers repeat the vendor and device_id in the JSON above and should change with them.
  // The map need only live through the call, since the loader copies the image out of it.
  const std::map<std::string, std::vector<std::uint8_t>> builtin = {{"sample.rom", romimage::sample_image(0x1002, 0x5159)}};
  return load_machine_with(default_machine_json(), "", keys, &builtin);
}

}  // namespace tarnex::sim
