#pragma once
// Report levels. The numbering is the native crash-reporting client's, so a level passes to it
// unchanged.

#include <cstdint>

namespace kelv::crash_reporting {

enum level_t : std::int32_t {
  debug = -1,
  info = 0,
  warning = 1,
  error = 2,
  fatal = 3,
};

}  // namespace kelv::crash_reporting
