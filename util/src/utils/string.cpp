#include "utils/string.h"

#include <cstdarg>
#include <cstdio>

namespace utils::string {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char stack_buffer[512];
  const int needed = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, args);
  va_end(args);
  std::string result;
  if (needed < 0) {
    va_end(copy);
    return result;
  }
  if (static_cast<size_t>(needed) < sizeof stack_buffer) {
    result.assign(stack_buffer, static_cast<size_t>(needed));
  } else {
    result.resize(static_cast<size_t>(needed));
    std::vsnprintf(result.data(), result.size() + 1, format, copy);
  }
  va_end(copy);
  return result;
}

}  // namespace utils::string
