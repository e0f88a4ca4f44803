#pragma once
// The online displays and their current modes, as CoreGraphics reports them.
//
// There is no window server here, so the displays come from the host facts' "displays" member,
// an array of {"width": 1512, "height": 982, "refresh_rate": 59.94,
// "pixel_encoding": "--------RRRRRRRRGGGGGGGGBBBBBBBB"}; every member may be left out (0, or no
// pixel encoding). Without the member there is no display, as in a process without window-server
// access. A display of another form is left out with a warning. Display identifiers are the
// positions in that array, from 1.
//
// A copied mode and a copied pixel encoding are the caller's, released with CGDisplayModeRelease
// and CFRelease. Safe from any thread; nothing throws except for exhausted memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "compat/corefoundation/values.h"

namespace kelv::compat::cg {

using CGDirectDisplayID = std::uint32_t;
using CGError = std::int32_t;
inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorIllegalArgument = 1001;

inline constexpr unsigned long kDisplayModeType = 257;

class DisplayMode final : public cf::Object {
 public:
  DisplayMode(std::size_t width, std::size_t height, double refresh_rate, std::string encoding)
      : Object(kDisplayModeType),
        width_(width),
        height_(height),
        refresh_rate_(refresh_rate),
        encoding_(std::move(encoding)) {}
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  double refresh_rate() const { return refresh_rate_; }
  const std::string& encoding() const { return encoding_; }

 private:
  std::size_t width_;
  std::size_t height_;
  double refresh_rate_;
  std::string encoding_;  // empty: the mode has none
};
using CGDisplayModeRef = const DisplayMode*;

// With `displays` null, *count becomes the number of online displays; otherwise up to `max`
// identifiers are written and *count is how many.
CGError CGGetOnlineDisplayList(std::uint32_t max, CGDirectDisplayID* displays,
                               std::uint32_t* count);
// The display's current mode, or null for an unknown display.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
// The mode's pixel encoding (one character per bit of a pixel), or null when it has none.
cf::CFStringRef CGDisplayModeCopyPixelEncoding(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode);
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode);
void CGDisplayModeRelease(CGDisplayModeRef mode);

}  // namespace kelv::compat::cg
