#pragma once
// Removal of personal data from the message text of a report, before it enters the report.
//
// Six replacements, each on the result of the one before: secrets (from "password", "token" or
// "username", in any case, to the end of that line), the machine name after a log-line prefix,
// markup tags, drive-letter paths (each becomes "path#<CityHash64 in hex>", so equal paths stay
// groupable), the user name of home-folder paths, and e-mail addresses. The patterns are compiled
// once per process and matched without recursion, so a long line cannot overflow the stack; when
// matching gives up (the engine's complexity limit), the whole text becomes kScrubFailed rather
// than leaving anything unscrubbed. Safe from any thread; throws only std::bad_alloc.

#include <string>

namespace kelv::crash_reporting {

inline constexpr char kScrubFailed[] = "[message removed: scrubbing failed]";
// What every e-mail address becomes: a fixed address under a domain that never resolves.
inline constexpr char kEmailPlaceholder[] = "user@example.invalid";

std::string scrub_string(const std::string& text);

}  // namespace kelv::crash_reporting
