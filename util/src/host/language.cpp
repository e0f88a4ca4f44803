/*
 * Turns the user's first preferred language into a language-region tag taken from a fixed table.
 * The raw text first gets a hyphen in third place; it is then matched against a tag pattern, and
 * its language part is looked up in the table. The region is settled in order of preference: the
 * one asked for, else the one paired with the given script, else the first listed for the
 * language. An empty text stands for failure at both stages, and the second stage refuses it like
 * any other malformed tag.
 */
#include "host/language.h"

#include <cstring>
#include <locale>
#include <map>
#include <regex>
#include <utility>
#include <vector>

#include "compat/foundation/locale.h"
#include "log/log.h"

namespace kelv::util::platform {
namespace {

// (script, region) pairs per language; the first pair's region is the language's default.
using Regions = std::vector<std::pair<std::string, std::string>>;

// Built on the first call and shared from then on. The keys are lower case and looked up exactly,
// so "EN-us" passes the tag pattern but finds no language.
const std::map<std::string, Regions>& supported_languages() {
  static const std::map<std::string, Regions> table = {
      {"da", {{"", "DK"}}}, {"de", {{"", "DE"}}},
      {"en", {{"", "US"}}}, {"el", {{"", "GR"}}},
      {"es", {{"", "ES"}}}, {"fi", {{"", "FI"}}},
      {"fr", {{"", "FR"}}}, {"it", {{"", "IT"}}},
      {"ja", {{"", "JP"}}}, {"ko", {{"", "KR"}}},
      {"nb", {{"", "NO"}}}, {"nl", {{"", "NL"}}},
      {"pl", {{"", "PL"}}}, {"pt", {{"", "PT"}, {"", "BR"}}},
      {"ru", {{"", "RU"}}}, {"sr", {{"", "SP"}}},
      {"sv", {{"", "SE"}}}, {"zh", {{"Hans", "CN"}, {"Hant", "TW"}}},
  };
  return table;
}

// The longest text the tag pattern accepts ("zh-Hans-CN").
constexpr std::size_t kLongestTag = 10;

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  const std::locale locale;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) return false;
  }
  return true;
}

}  // namespace

std::string get_current_system_language() {
  const auto languages = kelv::compat::foundation::preferred_languages();
  if (!languages) {
    KELV_LOG_ERROR("Failed to query preferred languages.\n");
    return {};
  }
  if (languages->empty()) {
    KELV_LOG_ERROR("An empty preferred languages array.\n");
    return {};
  }
  // Zero-filled, so a copied text of up to 63 characters is already terminated, and a longer one
  // leaves the buffer empty and the result "".
  char buffer[64] = {};
  const std::string& first = languages->front();
  // The text and its terminating zero must fit; otherwise nothing is copied.
  if (first.size() < sizeof buffer) {
    std::memcpy(buffer, first.data(), first.size());
  } else {
    KELV_LOG_ERROR("Failed to copy language string.\n");
  }
  // A two-letter text has its zero here and stays as it is. A three-letter code loses a letter:
  // "fil-PH" becomes "fi--PH", which the (?!-) in fixup_language_region's pattern refuses; without
  // that the tag would pass as Finnish.
  if (buffer[2] != '\0' && buffer[2] != '-') buffer[2] = '-';
  return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

std::string fixup_language_region(const std::string& tag) {
  const auto& table = supported_languages();
  std::smatch match;
  // A longer text cannot match; it is refused before the pattern engine sees it.
  if (tag.size() > kLongestTag ||
      !std::regex_match(tag, match,
                        std::regex("^([a-zA-Z]{2})-(?!-)([a-zA-Z]{4})?-?([a-zA-Z]{2})$"))) {
    KELV_LOG_ERROR("Language string is incorrect: \"%s\"\n", tag.c_str());
    return {};
  }
  const std::string language = match[1].str();
  const auto found = table.find(language);
  if (found == table.end()) {
    KELV_LOG_ERROR("Unsupported language provided: \"%s\"\n", language.c_str());
    return {};
  }
  const std::string region = match[3].str();
  std::string chosen;
  bool supported = false;
  // A listed region wins even over a script that points elsewhere: "zh-Hant-CN" gives "zh-CN".
  // Until one matches, chosen holds the first pair's region, so "pt-AO" ends with "PT".
  for (const auto& [script, table_region] : found->second) {
    if (equal_ignoring_case(region, table_region)) {
      chosen = table_region;
      supported = true;
      break;
    }
    if (chosen.empty()) chosen = table_region;
  }
  if (!supported) {
    // The script is compared exactly: "zh-Hant-HK" moves from "CN" to "TW", while "zh-hant-HK"
    // keeps "CN".
    if (match[2].matched) {
      for (const auto& [script, table_region] : found->second) {
        if (script == match[2].str()) {
          chosen = table_region;
          break;
        }
      }
    }
    KELV_LOG_DEBUG("Unsupported region \"%s\" for specified language, use \"%s\" instead\n",
                   region.c_str(), chosen.c_str());
  }
  return language + "-" + chosen;
}

std::string get_default_system_language() {
  return fixup_language_region(get_current_system_language());
}

}  // namespace kelv::util::platform
