// The rehearsal's reading of a BIOS file the command line names: the images
// a plain file or a vendor file holds, and whether a flash holds one. Each
// image found is a run of the file's own bytes no longer than its byte 2
// says (a plain file's begins with 55h AAh); nothing is read past the file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capture/rehearse.h"
#include "common.h"

namespace {

[[noreturn]] void fail(const std::string& what) { tarnex::fuzz::violated(what, ""); }

// Where the image stands in the file: an offset whose bytes are the image's.
bool is_part_of(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& file) {
  return std::search(file.begin(), file.end(), image.begin(), image.end()) != file.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  const std::vector<std::vector<std::uint8_t>> images = tarnex::capture::images_in_file(file);
  if (images.size() > 8) fail("more images than a vendor file has slots");
  const bool plain = size >= 2 && data[0] == 0x55 && data[1] == 0xAA;
  const bool vendor = size >= 36 && std::memcmp(data, "$QK0", 4) == 0;
  if (!plain && !vendor && size != 0 && (images.size() != 1 || images[0] != file)) fail("another file is not taken whole");
  for (const std::vector<std::uint8_t>& image : images) {
    if (!plain && !vendor) break;
    if (image.size() < 3) fail("an image shorter than its header");
    if (plain && (image[0] != 0x55 || image[1] != 0xAA)) fail("a plain file's image without its signature");
    if (image.size() > image[2] * 512u) fail("an image longer than its byte 2 says");
    if (!is_part_of(image, file)) fail("an image that is not the file's bytes");
  }
  for (const std::vector<std::uint8_t>& image : images) {
    // a flash that begins with the image holds it, one byte short does not
    std::vector<std::uint8_t> flash = image;
    flash.resize(image.size() + (size & 0xFF), 0xFF);
    if (!tarnex::capture::holds_one_of(flash, {image})) fail("a flash that begins with the image does not hold it");
    flash.resize(image.size() - 1);
    if (tarnex::capture::holds_one_of(flash, {image})) fail("a flash shorter than the image holds it");
  }
  return 0;
}
