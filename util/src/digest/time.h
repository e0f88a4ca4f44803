#pragma once
// UTC time texts: the compact stamp used in file names, ISO 8601 stamps and their difference.
// All functions may run on any thread at once.

#include <string>

namespace kelv::util::time {

// The current UTC time as "%Y%m%dT%H%M%S", e.g. "20240131T235959".
std::string now();

// The current UTC time as "2024-01-31T23:59:59Z" (whole seconds).
std::string get_iso_current_timestamp();

// The current UTC time as "2024-01-31T23:59:59.123Z": always three fraction digits, truncated.
std::string get_iso_current_timestamp_milliseconds();

// `second` minus `first`, both in the compact form of now() (a fraction of seconds is allowed),
// as "HH:MM:SS[.fraction]" with a leading "-" when `second` is earlier.
// Throws std::exception (from the date library) for a text it cannot parse.
std::string duration(const std::string& first, const std::string& second);

}  // namespace kelv::util::time
