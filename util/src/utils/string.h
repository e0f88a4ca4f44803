#pragma once
// Byte-string toolbox of the `utils` package: printf-style formatting and friends.

#include <string>

namespace utils::string {

// printf-style formatting into a new string; never truncates. Never pass outside text as the
// format: write Format("%s", text).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace utils::string
