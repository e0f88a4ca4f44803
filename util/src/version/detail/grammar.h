#pragma once
// The grammar of version texts, for the version functions and their tests only.
//
// It accepts exactly the texts of this regular expression (ECMAScript), matched against the whole
// text, and yields the same groups:
//
//   ^(\d*)\.?(\d*)\.?(\d*)\.?(\d*)
//    (?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?
//    (?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$
//
// It is matched by hand in one pass: std::regex backtracks over the ways of splitting a digit run
// into four components (seconds for a few hundred digits) and recurses once per character, which
// overflows the stack on long texts.

#include <array>
#include <optional>
#include <string_view>

namespace kelv::util::version::detail {

struct grammar_match {
  // The four numeric components; empty when not given.
  std::array<std::string_view, 4> components;
  std::string_view pre_release;
  std::string_view build;
};

// The groups of the whole-text match, or nothing when the text does not match. The views refer
// into `text`.
std::optional<grammar_match> match_grammar(std::string_view text) noexcept;

}  // namespace kelv::util::version::detail
