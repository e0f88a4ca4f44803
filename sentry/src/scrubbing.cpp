#include "sentry/src/scrubbing.h"

#include <boost/regex.hpp>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "sentry/src/city_hash.h"

namespace kelv::crash_reporting {
namespace {

constexpr auto kGrammar = boost::regex::ECMAScript;
// The dot stops at a line's end, as in the ECMAScript grammar.
const auto kMatch = boost::match_default | boost::format_default | boost::match_not_dot_newline;

struct patterns {
  boost::regex secret{"((?:password)|(?:token)|(?:username)).*", kGrammar | boost::regex::icase};
  boost::regex machine{R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+))",
                       kGrammar};
  boost::regex tag{"<[^>]*>", kGrammar};
  boost::regex drive_path{R"([a-zA-Z]:\\+[\\\w .()]+[\w])", kGrammar};
  boost::regex home{R"(\/Users\/[^\/]+\/?)", kGrammar};
  boost::regex email{R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)", kGrammar};
};

const patterns& compiled() {
  static const patterns instance;
  return instance;
}

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each drive path, searched from the start of the current text every time, becomes
// "path#<hash>". A replacement can only start a new match where it touches its neighbours: a
// preceding "X:\\" (which then runs into "path") or a final hex letter followed by ":". Only
// then does the search start over on the whole text; otherwise it goes on after the replacement,
// which finds the same next match in linear time instead of quadratic.
std::string replace_drive_paths(std::string source, const boost::regex& pattern) {
  std::string done;
  std::size_t from = 0;
  boost::smatch match;
  for (;;) {
    const auto flags = from == 0 ? kMatch : kMatch | boost::match_prev_avail;
    if (!boost::regex_search(source.cbegin() + static_cast<std::ptrdiff_t>(from), source.cend(),
                             match, pattern, flags)) {
      done.append(source, from, std::string::npos);
      return done;
    }
    const auto start = static_cast<std::size_t>(match[0].first - source.cbegin());
    const auto end = static_cast<std::size_t>(match[0].second - source.cbegin());
    char hash[24];
    std::snprintf(hash, sizeof hash, "%" PRIx64, city_hash64(match.str(0)));
    const std::string replacement = std::string("path#") + hash;

    // The character `back` places before the match in the current text, or -1.
    const auto before = [&](std::size_t back) -> int {
      if (back <= start - from) return static_cast<unsigned char>(source[start - back]);
      back -= start - from;
      return back <= done.size() ? static_cast<unsigned char>(done[done.size() - back]) : -1;
    };
    std::size_t back = 1;
    while (before(back) == '\\') ++back;
    const bool joins_before = back > 1 && before(back) == ':' && is_letter(before(back + 1));
    const bool joins_after =
        is_letter(replacement.back()) && end < source.size() && source[end] == ':';
    if (!joins_before && !joins_after) {
      done.append(source, from, start - from);
      done += replacement;
      from = end;
      continue;
    }
    std::string text = std::move(done);
    text.append(source, from, start - from);
    text += replacement;
    text.append(source, end, std::string::npos);
    source = std::move(text);
    done.clear();
    from = 0;
  }
}

}  // namespace

std::string scrub_string(const std::string& text) {
  const patterns& p = compiled();
  try {
    std::string result = boost::regex_replace(text, p.secret, "[line clipped after '$1']", kMatch);
    result = boost::regex_replace(result, p.machine, "$1[machine-name]", kMatch);
    result = boost::regex_replace(result, p.tag, "<html_tag_removed>", kMatch);
    result = replace_drive_paths(std::move(result), p.drive_path);
    result = boost::regex_replace(result, p.home, "/Users/<name>/", kMatch);
    return boost::regex_replace(result, p.email, kEmailPlaceholder, kMatch);
  } catch (const std::runtime_error&) {  // boost::regex_error: too complex, or out of stack
    return kScrubFailed;
  }
}

}  // namespace kelv::crash_reporting
