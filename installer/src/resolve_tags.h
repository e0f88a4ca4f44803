#pragma once
// Finding the placeholder of a text that decides whether the text can be used, and filling it in.
//
// The placeholder of a text runs from the last "{" that a "}" follows to the last "}" of the
// text; a text holding a line feed or a carriage return has none. This is exactly what the
// pattern ".*(\{.*\}).*" (ECMAScript, whole text) captures, found in one pass without recursion,
// so texts of any length are safe. Pure functions: no state, any thread, nothing thrown but
// allocation failures.

#include <optional>
#include <string>
#include <string_view>

namespace kelv::installer {

// The placeholder with its braces, or nothing when the text has none.
std::optional<std::string_view> last_placeholder(std::string_view text);

}  // namespace kelv::installer
