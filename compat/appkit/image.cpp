/*
 * Collects a bundle's icon pictures by reading the PNG files of its icon folder whole and keeping
 * those whose header gives a usable size. icon_for_file finds the folder and sorts the result;
 * png_size vets each file and supplies its dimensions through big_endian_32.
 */
#include "compat/appkit/image.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "compat/foundation/bundle.h"

namespace kelv::compat::appkit {
namespace {

namespace fs = std::filesystem;

// The caller makes sure that four bytes follow `at`. 00 00 01 00 gives 256; a value too large for
// an int gives -1, which png_size rejects along with zero.
int big_endian_32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value > 0x7fffffffu ? -1 : static_cast<int>(value);
}

}  // namespace

bool png_size(const std::string& png, int* width, int* height) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  const int w = big_endian_32(png, 16);
  const int h = big_endian_32(png, 20);
  // The outputs are written only after both values pass, so a failure leaves them as they were.
  if (w <= 0 || h <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

Image icon_for_file(const std::string& path) {
  Image image;
  const std::string name = foundation::bundle_info_string(path, "CFBundleIconFile");
  // The name must be a single path component, so that the folder stays directly under Resources.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return image;
  }
  const fs::path folder = fs::path(path) / "Contents" / "Resources" / (name + ".iconset");
  std::error_code ec;
  // A missing folder sets ec and the loop does not run, which leaves the image empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".png" || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ImageRep rep;
    rep.png = bytes.str();
    if (png_size(rep.png, &rep.pixels_wide, &rep.pixels_high)) {
      image.representations.push_back(std::move(rep));
    }
  }
  std::stable_sort(
      image.representations.begin(), image.representations.end(),
      [](const ImageRep& a, const ImageRep& b) { return a.pixels_wide < b.pixels_wide; });
  return image;
}

}  // namespace kelv::compat::appkit
