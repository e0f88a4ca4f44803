/*
 * Answers display queries from the JSON host facts. The list and mode queries each parse the
 * document anew and keep only the entries of a usable form, so no state is shared between calls
 * and an identifier means the same display only while the document stays the same. A copied mode
 * carries its own values, and its getters never go back to the facts.
 */
#include "compat/coregraphics/displays.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "compat/core/host_facts.h"
#include "log/log.h"

namespace kelv::compat::cg {
namespace {

struct Display {
  std::size_t width = 0;
  std::size_t height = 0;
  double refresh_rate = 0;
  std::string encoding;
};

// A missing key succeeds and leaves `out` as it was; only a value that is present but not a
// non-negative integer fails. A display without "width" keeps 0, while -5 or 12.5 makes it
// unusable.
bool read_size(const nlohmann::json& item, const char* key, std::size_t& out) {
  auto it = item.find(key);
  if (it == item.end()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::size_t>();
  return true;
}

std::vector<Display> online_displays() {
  std::vector<Display> displays;
  // With exceptions turned off, a malformed document comes back as a discarded value. That is not
  // an object, so the next test turns it into an empty list.
  const nlohmann::json doc = nlohmann::json::parse(host_facts().document, nullptr, false);
  if (!doc.is_object()) return displays;
  auto items = doc.find("displays");
  if (items == doc.end()) return displays;
  if (!items->is_array()) {
    KELV_LOG_WARN("Displays: \"displays\" of the host facts is not an array\n");
    return displays;
  }
  for (const auto& item : *items) {
    Display display;
    bool usable = item.is_object() && read_size(item, "width", display.width) &&
                  read_size(item, "height", display.height);
    if (usable) {
      if (auto rate = item.find("refresh_rate"); rate != item.end()) {
        usable = rate->is_number();
        if (usable) display.refresh_rate = rate->get<double>();
      }
      // `usable` is tested again here so that a good encoding cannot make up for a bad refresh
      // rate.
      if (auto encoding = item.find("pixel_encoding"); usable && encoding != item.end()) {
        usable = encoding->is_string() && cf::is_utf8(encoding->get<std::string>());
        if (usable) display.encoding = encoding->get<std::string>();
      }
    }
    if (!usable) {
      KELV_LOG_WARN("Displays: a display of the host facts is of no known form, left out\n");
      continue;
    }
    displays.push_back(std::move(display));
  }
  return displays;
}

}  // namespace

CGError CGGetOnlineDisplayList(std::uint32_t max, CGDirectDisplayID* displays,
                               std::uint32_t* count) {
  if (count == nullptr) return kCGErrorIllegalArgument;
  const auto online = online_displays();
  if (displays == nullptr) {
    *count = static_cast<std::uint32_t>(online.size());
    return kCGErrorSuccess;
  }
  std::uint32_t written = 0;
  // Identifiers count the displays that were kept: if the second of three entries is left out, the
  // third gets 2. With max 1 and two displays only identifier 1 is written and the count is 1.
  for (; written < max && written < online.size(); ++written) displays[written] = written + 1;
  *count = written;
  return kCGErrorSuccess;
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display) {
  const auto online = online_displays();
  // Zero needs its own test, because `display - 1` would wrap around to a huge index.
  if (display == 0 || display > online.size()) return nullptr;
  const Display& d = online[display - 1];
  return new DisplayMode(d.width, d.height, d.refresh_rate, d.encoding);
}

cf::CFStringRef CGDisplayModeCopyPixelEncoding(CGDisplayModeRef mode) {
  if (mode == nullptr || mode->encoding().empty()) return nullptr;
  // The new text starts with one reference, which passes to the caller.
  return new cf::String(mode->encoding());
}

std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode) { return mode ? mode->width() : 0; }
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode) { return mode ? mode->height() : 0; }
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode) {
  return mode ? mode->refresh_rate() : 0;
}
void CGDisplayModeRelease(CGDisplayModeRef mode) { cf::CFRelease(mode); }

}  // namespace kelv::compat::cg
