/*
 * Does the text and byte work of a rehearsal: it strips the rehearsal's own options, judges
 * whether a line may program, rewrites paths to lead into a private directory and compares flash
 * contents with file images. Files are not copied or created here. copy_command_line collects that
 * work in a CopyLine, and the caller makes the directories before it copies the files.
 */
#include "capture/rehearse.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ati/rom.h"
#include "image/image.h"
#include "sim/parallel_flash.h"

namespace tarnex::capture {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVendorFileId = "$QK0";

// With the error code overload a path that cannot be examined counts as no file instead of
// throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// One path of the line, taken into the private directory; the text the copy
// gets for it.
std::string take_path(const std::string& text, const fs::path& cwd, const fs::path& work, const fs::path& root,
                      CopyLine& line) {
  if (text.empty()) return text;
  const fs::path given(text);
  fs::path user, copy;
  std::string copy_text;
  const fs::path inside = given.lexically_normal();
  // Judged on the normalized path: "a/../x" becomes "x" and stays inside, "a/../../x" becomes
  // "../x" and leaves.
  const bool leaves = given.is_relative() && !inside.empty() && *inside.begin() == "..";
  if (given.is_relative() && !leaves) {
    user = cwd / given;
    copy = work / given;
    copy_text = text;  // its text stays: "0" may be an adapter number as well as a file
  } else {
    // With cwd /home/u, "../b.rom" becomes /home/b.rom and its copy root/home/b.rom.
    const fs::path absolute = (given.is_absolute() ? given : cwd / given).lexically_normal();
    user = absolute;
    copy = root / absolute.relative_path();
    copy_text = copy.string();
  }
  // Only a directory the user has is made for the copy, so a save into a missing one meets a
  // missing one there too.
  if (directory(user.parent_path())) line.directories.push_back(copy.parent_path().string());
  if (regular_file(user)) {
    std::error_code ec;
    // On an error file_size returns the largest value, so a file of unknown size is listed as too
    // large.
    if (fs::file_size(user, ec) <= kMaxCopiedFile && !ec) line.files.emplace_back(user.string(), copy.string());
    else line.too_large.push_back(text);
  }
  return copy_text;
}

}  // namespace

bool take_rehearsal_options(std::vector<std::string>& args, RehearsalOptions* options, std::string* error) {
  // A pass of its own, because --part may stand before --rehearse. Without --rehearse the line
  // stays as it is, --part included.
  for (std::size_t i = 1; i < args.size(); ++i) options->asked |= args[i] == "--rehearse";
  if (!options->asked) return true;
  std::vector<std::string> kept;
  if (!args.empty()) kept.push_back(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--rehearse") continue;
    if (args[i] == "--part") {
      if (i + 1 == args.size()) {
        *error = "--part needs a value";
        return false;
      }
      const std::optional<PartOption> part = parse_part_option(args[++i], error);
      if (!part) return false;
      options->parts.push_back(*part);
      continue;
    }
    kept.push_back(args[i]);
  }
  // Replaced only after the whole line parsed; on an error args still holds the original line.
  args = kept;
  return true;
}

bool may_program(const std::vector<std::string>& args, bool ati) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
    if (a[0] == '/' && a.find('/', 1) != std::string::npos) continue;  // an absolute path
    // Compared with case, so "-PS" still counts as an option with the letter p.
    if (ati && a == "-ps") continue;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
    if (letter == 'p' || letter == 'u') return true;
  }
  return false;
}

CopyLine copy_command_line(const std::vector<std::string>& args, const std::string& cwd, const std::string& work,
                           const std::string& root) {
  CopyLine line;
  const fs::path c(cwd), w(work), r(root);
  // An empty argument is allowed: a[0] is then the terminating null, and take_path returns the
  // text unchanged.
  for (const std::string& a : args) {
    if (a.rfind("--", 0) == 0) {
      const std::size_t eq = a.find('=');
      line.args.push_back(eq == std::string::npos ? a : a.substr(0, eq + 1) + take_path(a.substr(eq + 1), c, w, r, line));
    } else if (a[0] == '-' || (a[0] == '/' && a.find('/', 1) == std::string::npos)) {
      // "-s/tmp/a.rom" becomes "-s" followed by root/tmp/a.rom, while "-s0" keeps its text because
      // "0" is a relative path. A bare two-character option has nothing to rewrite.
      line.args.push_back(a.size() > 2 ? a.substr(0, 2) + take_path(a.substr(2), c, w, r, line) : a);
    } else {
      line.args.push_back(take_path(a, c, w, r, line));
    }
  }
  return line;
}

std::vector<std::vector<std::uint8_t>> images_in_file(const std::vector<std::uint8_t>& file) {
  std::vector<std::vector<std::uint8_t>> images;
  const auto size = static_cast<DWORD>(file.size());
  // A length of 0 adds no image, and a length beyond the space left is cut to it, so the copy
  // never reads past end.
  auto image_at = [&](DWORD offset, DWORD end) {
    const DWORD length = image_length(file.data() + offset, end - offset);
    if (length != 0) images.emplace_back(file.begin() + offset, file.begin() + offset + std::min(length, end - offset));
  };
  if (size >= 2 && file[0] == kRomSignature0 && file[1] == kRomSignature1) {
    image_at(0, size);
    return images;
  }
  if (size < sizeof(FILEHEADER) || std::memcmp(file.data(), kVendorFileId, 4) != 0) {
    if (size != 0) images.push_back(file);  // neither: written whole, if at all
    return images;
  }
  // Offsets are little-endian from byte 4 on: 00 80 00 00 gives 8000h. The header size check above
  // comes before these reads.
  DWORD offsets[kVendorSlots];
  for (int s = 0; s < kVendorSlots; ++s)
    offsets[s] = static_cast<DWORD>(file[4 + 4 * s]) | static_cast<DWORD>(file[5 + 4 * s]) << 8 |
                 static_cast<DWORD>(file[6 + 4 * s]) << 16 | static_cast<DWORD>(file[7 + 4 * s]) << 24;
  for (DWORD offset : offsets) {
    if (offset == 0 || offset >= size) continue;
    // Slots may be in any order, so the end is the nearest larger offset of all slots. With 200h
    // and 8200h in a file of 10000h bytes, the images end at 8200h and 10000h.
    DWORD end = size;
    for (DWORD other : offsets)
      if (other > offset && other < end) end = other;
    image_at(offset, end);
  }
  return images;
}

// Compares from the first flash byte only. The size test keeps std::equal inside the flash, and an
// empty image is passed over because it would match any contents.
bool holds_one_of(const std::vector<std::uint8_t>& flash, const std::vector<std::vector<std::uint8_t>>& images) {
  for (const std::vector<std::uint8_t>& image : images)
    if (!image.empty() && image.size() <= flash.size() && std::equal(image.begin(), image.end(), flash.begin()))
      return true;
  return false;
}

std::string rehearsal_line(int status, const std::string& summary, const std::string& verdict) {
  return "tarnex: rehearsal on a copy of the card: status " + std::to_string(status) +
         (summary.empty() ? "" : " [" + summary + "]") + "; " + verdict + "\n";
}

// An ID of 5B01h means manufacturer 01h and device 5Bh. The definitions' name wins only if a
// catalogue row with the same ID bears it; otherwise the first matching row does.
std::string catalogue_part(std::uint16_t id) {
  const auto manufacturer = static_cast<std::uint8_t>(id & 0xFF), device = static_cast<std::uint8_t>(id >> 8);
  const std::string defined = RomSize(id) != 0 ? RomType(id) : "";
  std::string first;
  for (const sim::ParallelPartRow& row : sim::parallel_catalogue()) {
    if (row.manufacturer != manufacturer || row.device != device) continue;
    if (row.name == defined) return defined;
    if (first.empty()) first = row.name;
  }
  return first;
}

}  // namespace tarnex::capture
