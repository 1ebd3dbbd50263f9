// tarnex-mkrom: writes PCI expansion ROM images and vendor BIOS files for
// rehearsals on the simulated PC and for tests.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_revision.h"
#include "front/tarnex.h"
#include "romimage/romimage.h"

namespace {

using tarnex::romimage::ImageDescription;
using tarnex::romimage::MakerRecord;
using tarnex::romimage::NvLayout;
using tarnex::romimage::NvRevision;

// A saved ROM or a slot's image: no image is near this.
constexpr std::size_t kMaxInputBytes = 1u << 20;

// Goes to stdout for --help and to stderr through usage(). The limits quoted here are enforced in
// main, so a change to one needs the other. Backslashes are doubled so that the reader sees the
// escapes as they are typed.
constexpr const char* kUsage =
    "usage: tarnex-mkrom [--like SAVED.ROM] [IMAGE OPTIONS] FILE\n"
    "       tarnex-mkrom --vendor-file OUT --slot N=FILE|N=@OFFSET ...\n"
    "       tarnex-mkrom --help | -h | --version\n"
    "  --vendor ID  --device ID  --length BYTES (multiple of 512, 512..131072; default 32768)\n"
    "  --pcir OFFSET (0: no PCI data structure)  --part-number TEXT\n"
    "  --maker-at OFFSET --maker-format N --maker-name1 TEXT --maker-name2 TEXT\n"
    "  --maker-version F3b (letter, number, suffix)  --maker-card N: a maker record\n"
    "  --subsystem ID [--subsystem-at OFFSET]  --sign-on TEXT | --no-sign-on\n"
    "  --text OFFSET=TEXT (raw bytes, repeatable)  --no-checksum  --seed N\n"
    "  --like SAVED.ROM: the IDs, length and what the card checks read from that ROM,\n"
    "    new contents (--seed); the other options change what it gave\n"
    "  NVIDIA layout (vendor 0x10DE unless given): --nv-subsystem ID (at 56h)\n"
    "    --nv-bmp 4.03.02.01 | --nv-bmp 0 | --nv-bit 5.17.00.12.01 (the version shown after programming)\n"
    "    --nv-sign-on TEXT (at most 30 characters, after the PCI data structure)\n"
    "  --slot N=FILE puts an image in slot N (0..7); N=@OFFSET writes only the offset\n"
    "Numbers: decimal or 0x hex. TEXT takes \\r \\n \\0 \\\\ \\xNN.\n"
    "With only --vendor, --device and --length it writes the simulator's sample image.\n";

// A command line it cannot take: why, then the usage.
int usage(const std::string& why) {
  std::fprintf(stderr, "tarnex-mkrom: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  // Exit status 2 means the command line or an input was refused; 1 is kept for an output file
  // that could not be written.
  return 2;
}

// Takes the whole text as one number up to max and leaves *out alone on failure. "0x1F" skips two
// characters and gives 31. The base is passed explicitly, so "010" is ten, not octal.
bool number(const std::string& text, unsigned long max, unsigned long* out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  // strtoul would skip a leading blank and accept a sign, turning "-1" into a huge value, so these
  // are turned away first, as is an empty text.
  if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(digits, &end, hex ? 16 : 10);
  // strtoul stops at the first character that is no digit, so "12k" leaves end at the k and is
  // refused. A bare "0x" is too short to count as hex and fails here in the same way.
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The -1 for anything but a hex digit lets unescape() treat a wrong digit and a missing one alike.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result can hold zero bytes, so its length must come from size(). On false, *out keeps what
// was decoded before the bad escape.
bool unescape(const std::string& in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      *out += in[i];
      continue;
    }
    // Steps from the backslash to the letter after it; a backslash at the very end has none and
    // fails.
    if (++i >= in.size()) return false;
    switch (in[i]) {
      case 'r': *out += '\r'; break;
      case 'n': *out += '\n'; break;
      // Takes no further digits: \012 is a zero byte followed by the characters 1 and 2.
      case '0': *out += '\0'; break;
      case '\\': *out += '\\'; break;
      case 'x': {
        // Exactly two digits are needed: \x4 at the end fails, while \x414 gives the byte 0x41 and
        // then the character 4.
        const int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
        const int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        // i stands on the x; this moves it to the second digit and the loop's own step goes past
        // that.
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool write_bytes(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The close comes first in the expression so that the file is closed even after a short write.
  // Its result counts too, because buffered data may only fail to reach the disk at this point.
  return std::fclose(f) == 0 && ok;
}

bool read_bytes(const std::string& path, std::vector<std::uint8_t>* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte more than the limit is asked for, so a file that is too big shows itself by filling
  // it.
  data->assign(kMaxInputBytes + 1, 0);
  in.read(reinterpret_cast<char*>(data->data()), static_cast<std::streamsize>(data->size()));
  data->resize(static_cast<std::size_t>(in.gcount()));
  // Reaching the end early sets the eof and fail bits, which is the normal case here, so only
  // bad() is an error. An empty file succeeds with no data.
  return !in.bad() && data->size() <= kMaxInputBytes;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tarnex-mkrom: %s\n", what.c_str());
  return 2;
}

// The same file under any name, links followed.
bool same_file(const std::string& a, const std::string& b) {
  // Device and inode together identify a file. If either path cannot be examined the answer is
  // false, so an output file that does not exist yet passes.
  struct stat sa = {}, sb = {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  ImageDescription desc;
  MakerRecord maker;
  bool has_maker = false;
  bool described = false;  // an option beyond --vendor/--device/--length
  std::string file;
  std::string vendor_file;
  tarnex::romimage::VendorSlots slots;
  bool has_slots = false;

  bool vendor_given = false;
  NvLayout nv;
  bool has_nv = false;
  std::vector<std::string> likes;
  // --like first, wherever it stands: the other options change what it gave
  for (int i = 1; i + 1 < argc; ++i) {
    // The bound on i ensures a value follows. A --like standing last is left to the main loop,
    // which reports the missing value.
    if (std::strcmp(argv[i], "--like") != 0) continue;
    likes.push_back(argv[i + 1]);
    std::vector<std::uint8_t> rom;
    if (!read_bytes(argv[i + 1], &rom)) return fail(std::string("cannot read ") + argv[i + 1]);
    std::string error;
    const auto like = tarnex::romimage::describe_like(rom, &error);
    if (!like) return fail(std::string(argv[i + 1]) + " " + error);
    desc = *like;
    described = true;
    // The saved ROM's vendor counts as given, so the NVIDIA options do not replace it with their
    // default.
    vendor_given = true;
    if (desc.maker) {
      // Copied out so that a later --maker option changes one field and keeps the rest; the record
      // goes back into desc after the options are read.
      maker = *desc.maker;
      has_maker = true;
    }
    if (desc.nvidia) {
      nv = *desc.nvidia;
      has_nv = true;
    }
  }

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.empty() || a[0] != '-') {
      if (!file.empty()) return usage("one output FILE only, not " + file + " and " + a);
      file = a;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      tarnex::print_version("tarnex-mkrom", tarnex::kRevision);
      return 0;
    }
    // An option that takes no value must be listed here, or it would swallow the next argument.
    const bool flag = a == "--no-sign-on" || a == "--no-checksum";
    if (!flag && i + 1 >= argc) return fail(a + " needs a value");
    const std::string v = flag ? std::string() : argv[++i];
    unsigned long n = 0;
    std::string text;
    // Checks v and leaves the number in n. It prints its own message, so callers just return 2.
    auto num = [&](unsigned long max) {
      if (!number(v, max, &n)) {
        std::fprintf(stderr, "tarnex-mkrom: %s needs a number up to %#lx\n", a.c_str(), max);
        return false;
      }
      return true;
    };
    auto txt = [&]() {
      if (!unescape(v, &text)) {
        std::fprintf(stderr, "tarnex-mkrom: %s: bad escape in \"%s\"\n", a.c_str(), v.c_str());
        return false;
      }
      return true;
    };
    if (a == "--like") continue;  // read above
    if (a == "--vendor" || a == "--device") {
      if (!num(0xFFFF)) return 2;
      (a == "--vendor" ? desc.vendor : desc.device) = static_cast<std::uint16_t>(n);
      vendor_given = vendor_given || a == "--vendor";
      continue;
    }
    if (a == "--length") {
      if (!num(0x20000)) return 2;
      desc.length = static_cast<std::uint32_t>(n);
      continue;
    }
    // Past this point the plain sample image no longer fits, and build_image is used instead.
    described = true;
    if (a == "--pcir") {
      if (!num(0xFFFF)) return 2;
      desc.pcir_offset = static_cast<std::uint16_t>(n);
    } else if (a == "--part-number") {
      if (!txt()) return 2;
      desc.part_number = text;
    } else if (a == "--maker-at") {
      // The last offset in the largest image, 131072 bytes. The check against the actual length
      // waits until all options are read, since --length may come later.
      if (!num(0x1FFFF)) return 2;
      maker.offset = static_cast<std::uint32_t>(n);
      has_maker = true;
    } else if (a == "--maker-format") {
      if (!num(0xFF)) return 2;
      maker.format_version = static_cast<std::uint8_t>(n);
      has_maker = true;
    } else if (a == "--maker-name1" || a == "--maker-name2") {
      if (!txt()) return 2;
      // Counted after the escapes are decoded, so \x41 is one character.
      if (text.size() > 8) return fail(a + " takes at most 8 characters");
      (a == "--maker-name1" ? maker.name1 : maker.name2) = text;
      has_maker = true;
    } else if (a == "--maker-version") {
      // letter, decimal number, suffix: F3b
      std::size_t k = 1;
      while (k < v.size() && v[k] >= '0' && v[k] <= '9') ++k;
      // For F3b, k stops at 2, the number is "3" and one character is left as suffix. F12 ends
      // with the digits and has no suffix; F3bc has a character too many.
      if (v.size() < 2 || k == 1 || k + 1 < v.size() || !number(v.substr(1, k - 1), 0xFF, &n))
        return fail("--maker-version takes a letter, a number up to 255 and a suffix, e.g. F3b");
      maker.version_letter = v[0];
      maker.version_number = static_cast<std::uint8_t>(n);
      // Without a suffix in the text, the one already in maker stays.
      if (k < v.size()) maker.version_suffix = v[k];
      has_maker = true;
    } else if (a == "--maker-card") {
      if (!num(0xFF)) return 2;
      maker.card_number = static_cast<std::uint8_t>(n);
      has_maker = true;
    } else if (a == "--subsystem") {
      if (!num(0xFFFF)) return 2;
      desc.subsystem_id = static_cast<std::uint16_t>(n);
    } else if (a == "--subsystem-at") {
      if (!num(0x1FFFF)) return 2;
      desc.subsystem_offset = static_cast<std::uint32_t>(n);
    } else if (a == "--sign-on") {
      if (!txt()) return 2;
      desc.sign_on = text;
    } else if (a == "--no-sign-on") {
      desc.sign_on.reset();
    } else if (a == "--text") {
      const std::size_t eq = v.find('=');
      // Splits at the first equals sign, so the text itself may contain more of them.
      if (eq == std::string::npos || !number(v.substr(0, eq), 0x1FFFF, &n) || !unescape(v.substr(eq + 1), &text))
        return fail("--text takes OFFSET=TEXT");
      desc.texts.emplace_back(static_cast<std::uint32_t>(n), text);
    } else if (a == "--nv-subsystem") {
      if (!num(0xFFFF)) return 2;
      nv.subsystem = static_cast<std::uint16_t>(n);
      has_nv = true;
    } else if (a == "--nv-bmp" || a == "--nv-bit") {
      const bool bmp = a == "--nv-bmp";
      const NvRevision before = nv.revision;
      nv.version = tarnex::romimage::parse_nv_version(v, bmp ? 4 : 5);
      if (bmp && v == "0") {
        nv.revision = NvRevision::Bmp0;
      } else if (nv.version.empty()) {
        return fail(a + (bmp ? " takes four hex fields, e.g. 4.03.02.01, or 0" : " takes five hex fields, e.g. 5.17.00.12.01"));
      } else {
        nv.revision = bmp ? NvRevision::Bmp : NvRevision::Bit;
      }
      // a structure of another kind than a saved ROM's goes to its own place
      if ((before == NvRevision::Bit) != (nv.revision == NvRevision::Bit)) {
        // Bmp and Bmp0 count as one kind, so moving between them keeps the offsets; moving to or
        // from Bit clears them.
        nv.structure_at = 0;
        nv.version_at = 0;
      }
      has_nv = true;
    } else if (a == "--nv-sign-on") {
      if (!txt()) return 2;
      if (text.size() > tarnex::romimage::kNvSignOnMax) return fail("--nv-sign-on takes at most 30 characters");
      nv.sign_on = text;
      has_nv = true;
    } else if (a == "--no-checksum") {
      desc.fix_checksum = false;
    } else if (a == "--seed") {
      if (!num(0xFFFFFFFFul)) return 2;
      desc.seed = static_cast<std::uint32_t>(n);
    } else if (a == "--vendor-file") {
      vendor_file = v;
    } else if (a == "--slot") {
      const std::size_t eq = v.find('=');
      unsigned long slot = 0;
      // The limit of 7 keeps slot inside the arrays it indexes below, and refusing an empty right
      // side makes what[0] a real character.
      if (eq == std::string::npos || !number(v.substr(0, eq), 7, &slot) || eq + 1 >= v.size())
        return fail("--slot takes N=FILE or N=@OFFSET, N from 0 to 7");
      const std::string what = v.substr(eq + 1);
      if (what[0] == '@') {
        if (!number(what.substr(1), 0xFFFFFFFFul, &n)) return fail("--slot N=@OFFSET needs a number");
        slots.forced_offset[slot] = static_cast<std::uint32_t>(n);
      } else if (!read_bytes(what, &slots.images[slot]) || slots.images[slot].empty()) {
        return fail("cannot read image " + what);
      }
      has_slots = true;
    } else {
      return usage("unknown option " + a);
    }
  }

  if (!vendor_file.empty() || has_slots) {
    if (vendor_file.empty()) return usage("--slot goes with --vendor-file OUT");
    if (!file.empty()) return usage("--vendor-file writes no image FILE (" + file + ")");
    if (!write_bytes(vendor_file, tarnex::romimage::build_vendor_file(slots))) {
      std::fprintf(stderr, "tarnex-mkrom: cannot write %s\n", vendor_file.c_str());
      return 1;
    }
    return 0;
  }
  if (file.empty()) return usage("no output FILE");
  // Tested after both passes, so a length taken from a --like ROM is held to the same rule: 1024
  // passes, 1000 does not.
  if (desc.length < 512 || desc.length % 512 != 0)
    return usage("--length takes a multiple of 512, from 512 to 131072");
  // a saved ROM may be a card's only copy: never written over by its likeness
  for (const std::string& like : likes)
    if (same_file(file, like)) return fail(file + " is the --like ROM " + like + "; give another output file");
  // With a 190-byte record and a 32768-byte image, the last offset that fits is 32578.
  if (has_maker) {
    if (maker.offset + tarnex::romimage::kMakerRecordSize > desc.length)
      return fail("the maker record takes 190 bytes from --maker-at, inside the image");
    desc.maker = maker;
  }
  if (has_nv) {
    if (!vendor_given) desc.vendor = 0x10DE;
    desc.nvidia = nv;
  }
  // Needs the maker record and NVIDIA layout already merged into desc. An empty string means no
  // problem was found.
  if (const std::string problem = tarnex::romimage::layout_problem(desc); !problem.empty()) return fail(problem);
  for (const auto& t : desc.texts)
    if (t.first >= desc.length) return fail("--text " + std::to_string(t.first) + " lies past the image");
  const auto rom = described ? tarnex::romimage::build_image(desc)
                             : tarnex::romimage::sample_image(desc.vendor, desc.device, desc.length);
  // Reached only once the checks above have passed, so a refused command line leaves an existing
  // output file untouched.
  if (!write_bytes(file, rom)) {
    std::fprintf(stderr, "tarnex-mkrom: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}
