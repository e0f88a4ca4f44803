#pragma once
// Images as the workspace hands out icons: an ordered list of representations, each one PNG
// picture of its own pixel width.
//
// A bundle's icon is named by "CFBundleIconFile" in its Info.plist: the PNG files of
// "Contents/Resources/<name>.iconset/" are its representations, ordered from narrow to wide. A
// file that is not a PNG (no signature, no header) is left out. Anything without such an icon
// (a plain file, a bundle without the key or folder) has no representation: no icon, no bytes.
// Values only; any thread; nothing throws but allocation.

#include <string>
#include <vector>

namespace kelv::compat::appkit {

struct ImageRep {
  int pixels_wide = 0;
  int pixels_high = 0;
  // The whole PNG file.
  std::string png;
};

struct Image {
  std::vector<ImageRep> representations;
};

// The icon of a file or bundle.
Image icon_for_file(const std::string& path);

// The width and height from a PNG's header; false when the bytes are no PNG.
bool png_size(const std::string& png, int* width, int* height);

}  // namespace kelv::compat::appkit
