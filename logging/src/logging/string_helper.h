#pragma once
// printf-style formatting for log lines of the logging package's users.

#include <string>

#include "utils/string.h"

namespace kelv::logging::string_helper {

// Forwards to utils::string::Format. Never pass outside text as the format: write
// format("%s", text).
template <typename... Args>
std::string format(const char* format, Args... args) {
  return utils::string::Format(format, args...);
}

}  // namespace kelv::logging::string_helper
