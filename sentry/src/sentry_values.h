#pragma once
// Conversions between the suite's report data and the native client's values and levels.

#include <nlohmann/json_fwd.hpp>

#include "compat/crashclient/sentry.h"
#include "sentry/src/level.h"

namespace kelv::crash_reporting {

// JSON data as a client value with one reference, owned by the caller. Objects and arrays keep
// their structure; integers are narrowed to their low 32 bits; null, binary and discarded values
// become the text "unsupported type '<kind>': <compact JSON>".
sentry_value_t json_to_sentry_value(const nlohmann::json& value);

// The client's level with the same number (also for numbers outside the table).
sentry_level_t level_to_sentry_level(level_t level);

// "debug", "info", "warning", "error", "fatal"; "unknown" for any other number.
const char* level_to_cstr(level_t level);

}  // namespace kelv::crash_reporting
