#include "version/detail/grammar.h"

namespace kelv::util::version::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) { return is_digit(c) || is_letter(c) || c == '-'; }

// "0", a number without a leading zero, or a run of letters, digits and "-" holding at least one
// letter or "-".
bool is_pre_release_identifier(std::string_view id) {
  if (id.empty()) return false;
  bool all_digits = true;
  for (char c : id) {
    if (!is_identifier_char(c)) return false;
    if (!is_digit(c)) all_digits = false;
  }
  return !all_digits || id == "0" || id.front() != '0';
}

bool is_build_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

// Dot-separated identifiers, each accepted by `accepts`; the empty text is not such a list.
template <typename Accepts>
bool is_dotted_list(std::string_view text, Accepts accepts) {
  for (;;) {
    const auto dot = text.find('.');
    if (!accepts(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<grammar_match> match_grammar(std::string_view text) noexcept {
  grammar_match result;

  // The numeric part is the longest run of digits and dots at the start: nothing after it may
  // begin with either. Its dots end the components, and there is room for three of them.
  std::size_t pos = 0;
  std::size_t component = 0;
  std::size_t start = 0;
  for (; pos < text.size() && (is_digit(text[pos]) || text[pos] == '.'); ++pos) {
    if (text[pos] == '.') {
      if (component == 3) return std::nullopt;
      result.components[component++] = text.substr(start, pos - start);
      start = pos + 1;
    }
  }
  result.components[component] = text.substr(start, pos - start);

  std::string_view rest = text.substr(pos);
  if (!rest.empty() && rest.front() == '-') {
    const auto plus = rest.find('+');
    result.pre_release = rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
    if (!is_dotted_list(result.pre_release, is_pre_release_identifier)) return std::nullopt;
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
  }
  if (!rest.empty() && rest.front() == '+') {
    result.build = rest.substr(1);
    if (!is_dotted_list(result.build, is_build_identifier)) return std::nullopt;
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;
  return result;
}

}  // namespace kelv::util::version::detail
