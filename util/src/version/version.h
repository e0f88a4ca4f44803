#pragma once
// Version texts: up to four dot-separated numeric components (0 to 65535 each), optionally
// followed by "-" and a pre-release text and by "+" and a build text.
//
//   kelv::util::version::sanitize("1.2.3-Beta.1+Build.5")         // "1.2.3.0-beta.1+build.5"
//   kelv::util::version::compare("12.1", "12.1.0.0")              // 0
//   kelv::util::version::compare(os, condition::greater_or_equal, minimum)
//
// Missing components count as 0. There is no version object: every operation works on texts, keeps
// no state and may run on any thread.
//
// Ordering is not Semantic Versioning's precedence: after the four components, the lower-cased
// pre-release texts and then the lower-cased build texts are compared as plain byte strings, and a
// missing text is lower than any other ("1.0" < "1.0-alpha", "1.0-alpha.10" < "1.0-alpha.9",
// "1.0+b2" > "1.0+b10").
//
// Errors: sanitize and both compare forms throw std::invalid_argument for an invalid text
// ("Invalid version format (<text>)") or a component above 65535
// ("Invalid version format (<component>), component outside acceptable range!").

#include <cstdint>
#include <string>

namespace kelv::util::version {

// Which outcomes of a comparison count as true. Any combination of flags may be given.
enum condition : std::uint8_t {
  less = 1,
  equal = 2,
  greater = 4,
  less_or_equal = less | equal,
  greater_or_equal = greater | equal,
};

// "0.0.0.0".
std::string min_version();
// "65535.65535.65535.65535".
std::string max_version();

// The normal form: four decimal components without leading zeros, then "-" and the lower-cased
// pre-release text and "+" and the lower-cased build text when they are present. The empty text
// gives min_version(). Throws std::invalid_argument for an invalid text.
std::string sanitize(const std::string& version);

// Whether the text is a well-formed version with every component in range. The empty text is not.
bool is_valid(const std::string& version);

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`. Throws std::invalid_argument when
// either text is invalid.
int compare(const std::string& a, const std::string& b);

// Whether the outcome of compare(a, b) is one of the flags of `c`. Throws as compare(a, b) does.
bool compare(const std::string& a, condition c, const std::string& b);

}  // namespace kelv::util::version
