#include "version/version.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "version/detail/grammar.h"

namespace kelv::util::version {
namespace {

constexpr std::uint16_t k_highest_component = 65535;

[[noreturn]] void throw_invalid_format(std::string_view text) {
  throw std::invalid_argument("Invalid version format (" + std::string(text) + ")");
}

// A component's number; the empty text stands for 0. Leading zeros count for nothing, so the
// number of digits alone never makes a component too large, and no digit count overflows.
std::uint16_t construct_component(std::string_view text) {
  std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  std::uint32_t value = 0;
  if (digits.size() <= 5) {
    for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (digits.size() > 5 || value > k_highest_component) {
    throw std::invalid_argument("Invalid version format (" + std::string(text) +
                                "), component outside acceptable range!");
  }
  return static_cast<std::uint16_t>(value);
}

// Components are given from the first one on, without gaps, and each is in range (else throws).
bool is_valid(const std::optional<detail::grammar_match>& match) {
  if (!match) return false;
  bool seen_empty = false;
  for (std::string_view component : match->components) {
    if (component.empty()) {
      seen_empty = true;
    } else if (seen_empty) {
      return false;
    } else {
      construct_component(component);
    }
  }
  return !match->components[0].empty();
}

std::string lower_copy(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

struct parsed_version {
  std::uint16_t components[4] = {0, 0, 0, 0};
  std::string pre_release;  // lower case
  std::string build;        // lower case
};

// The parts of a non-empty version text; throws std::invalid_argument when it is invalid.
parsed_version parse(const std::string& text) {
  const auto match = detail::match_grammar(text);
  if (!is_valid(match)) throw_invalid_format(text);
  parsed_version result;
  for (std::size_t i = 0; i < 4; ++i)
    result.components[i] = construct_component(match->components[i]);
  result.pre_release = lower_copy(match->pre_release);
  result.build = lower_copy(match->build);
  return result;
}

parsed_version parse_or_lowest(const std::string& text) {
  return text.empty() ? parsed_version{} : parse(text);
}

int sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

std::string min_version() { return "0.0.0.0"; }

std::string max_version() { return "65535.65535.65535.65535"; }

std::string sanitize(const std::string& version) {
  if (version.empty()) return min_version();
  const parsed_version parts = parse(version);
  std::string result;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) result += '.';
    result += std::to_string(parts.components[i]);
  }
  if (!parts.pre_release.empty()) result += "-" + parts.pre_release;
  if (!parts.build.empty()) result += "+" + parts.build;
  return result;
}

bool is_valid(const std::string& version) {
  try {
    return is_valid(detail::match_grammar(version));
  } catch (const std::invalid_argument&) {
    return false;
  }
}

int compare(const std::string& a, const std::string& b) {
  const parsed_version left = parse_or_lowest(a);
  const parsed_version right = parse_or_lowest(b);
  for (std::size_t i = 0; i < 4; ++i) {
    if (left.components[i] != right.components[i]) {
      return left.components[i] < right.components[i] ? -1 : 1;
    }
  }
  // std::string compares bytes as unsigned values, and a prefix is lower than the longer text.
  if (const int outcome = left.pre_release.compare(right.pre_release); outcome != 0) {
    return sign(outcome);
  }
  return sign(left.build.compare(right.build));
}

bool compare(const std::string& a, condition c, const std::string& b) {
  const int outcome = compare(a, b);
  const int flag = outcome < 0 ? less : outcome == 0 ? equal : greater;
  return (c & flag) != 0;
}

}  // namespace kelv::util::version
