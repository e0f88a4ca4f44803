/*
 * Finds language and locale names in the user defaults or, failing that, in the environment, and
 * cuts the region out of an identifier. Both lookups share one environment reader; the locale is
 * simply the first name it yields.
 */
#include "compat/foundation/locale.h"

#include <algorithm>
#include <cstdlib>

#include "compat/foundation/user_defaults.h"

namespace kelv::compat::foundation {
namespace {

// Without a suffix the search gives npos and substr keeps the whole name; "C.UTF-8" shrinks to "C"
// and then to nothing.
std::string without_encoding(std::string name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return {};
  return name;
}

// The value of the first locale variable that is set and not empty, split at colons (only
// LANGUAGE holds several); empty when none is set or it names the C locale.
std::vector<std::string> from_environment() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::vector<std::string> names;
    std::string text = value;
    std::size_t start = 0;
    // For "de:en" start goes 0, 3, 6 and the loop ends past size 5; empty pieces are dropped.
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(':', start), text.size());
      if (std::string name = without_encoding(text.substr(start, end - start)); !name.empty()) {
        names.push_back(std::move(name));
      }
      start = end + 1;
    }
    // Returns even when names is empty, so LC_ALL=C hides a LANG that names a language.
    return names;
  }
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> preferred_languages() {
  const UserDefaults defaults = UserDefaults::standard();
  // A present key decides alone: a value of the wrong kind does not fall back to the environment.
  if (defaults.contains("AppleLanguages")) return defaults.string_array_for_key("AppleLanguages");
  return from_environment();
}

std::string current_locale_identifier() {
  if (auto locale = UserDefaults::standard().string_for_key("AppleLocale")) {
    return without_encoding(*locale);
  }
  std::vector<std::string> names = from_environment();
  return names.empty() ? std::string() : names.front();
}

std::optional<std::string> locale_country_code(const std::string& identifier) {
  const std::string name = identifier.substr(0, identifier.find_first_of(".@"));
  const std::size_t separator = name.find_last_of("_-");
  if (separator == std::string::npos) return std::nullopt;
  const std::string region = name.substr(separator + 1);
  const auto all = [&](auto test) {
    for (const char c : region) {
      if (!test(c)) return false;
    }
    return true;
  };
  // The size tests also reject the empty region of "en_", for which all() is true. "es_419" gives
  // "419", "sr-Latn" nothing.
  if ((region.size() == 2 && all([](char c) { return c >= 'A' && c <= 'Z'; })) ||
      (region.size() == 3 && all([](char c) { return c >= '0' && c <= '9'; }))) {
    return region;
  }
  return std::nullopt;
}

}  // namespace kelv::compat::foundation
