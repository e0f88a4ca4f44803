#pragma once
// Shared by the library's own files; not for callers.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "xlog/xlog.h"

// The library's own messages: tag "xlog", only while logging is on.
#define XLOG_SELF(level, ...)                                            \
  do {                                                                   \
    if (::xlog::GetLoggingEnabled()) {                                   \
      ::xlog::xTrace2a("xlog", level, __PRETTY_FUNCTION__, __VA_ARGS__); \
    }                                                                    \
  } while (0)

namespace xlog::detail {

// The monotonic and wall clocks in microseconds.
std::int64_t monotonic_us();
std::int64_t wall_us();
std::uint32_t thread_id();

// The tag mutex around fork: held across it, fresh in the child.
void fork_prepare_tags();
void fork_parent_tags();
void fork_child_tags();
// The account-name mutex, fresh in a forked child.
void fork_child_username();

}  // namespace xlog::detail
