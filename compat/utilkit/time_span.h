#pragma once
// A span of time in whole seconds and nanoseconds, as the utility kit hands waiting limits
// around.
//
//   kelv::compat::utilkit::TimeSpan limit(300);        // 300 s
//   kelv::compat::utilkit::TimeSpan half(0, 500000000); // 0.5 s
//
// A plain value: no state, nothing throws. Nanoseconds are meant to stay below one second, and
// neither part is meant to be negative; the type does not normalise or check them.

#include <cstdint>

namespace kelv::compat::utilkit {

struct TimeSpan {
  constexpr TimeSpan() = default;
  constexpr explicit TimeSpan(std::int64_t whole_seconds, std::int32_t extra_nanoseconds = 0)
      : seconds(whole_seconds), nanoseconds(extra_nanoseconds) {}

  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};

}  // namespace kelv::compat::utilkit
