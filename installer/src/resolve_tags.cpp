/*
 * Fills in one placeholder per call: last_placeholder picks it, and _resolve_tags looks it up in
 * the map with its braces.
 */
#include "installer/src/resolve_tags.h"

#include "installer/src/engine.h"

namespace kelv::installer {

std::optional<std::string_view> last_placeholder(std::string_view text) {
  if (text.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  const std::size_t close = text.rfind('}');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  // In "x{a{b}" close is 5 and open is 3, which gives "{b}".
  const std::size_t open = text.rfind('{', close - 1);
  if (open == std::string_view::npos) return std::nullopt;
  return text.substr(open, close - open + 1);
}

std::string installer::_resolve_tags(std::string text, std::map<std::string, std::string> tags) {
  const auto placeholder = last_placeholder(text);
  if (!placeholder) return text;
  const std::string tag(*placeholder);
  const auto found = tags.find(tag);
  // An unknown tag or an empty value empties the whole text.
  if (found == tags.end() || found->second.empty()) return {};
  text.replace(text.find(tag), tag.size(), found->second);
  return text;
}

}  // namespace kelv::installer
