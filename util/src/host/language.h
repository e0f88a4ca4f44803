#pragma once
// The user's preferred language as one of the suite's supported language-region tags.
//
// All three may run on any thread; failures give "" and one log line.

#include <string>

namespace kelv::util::platform {

// The first preferred language with its third character made a hyphen ("en_US" gives "en-US");
// "" on failure.
std::string get_current_system_language();

// Language, hyphen and a supported region for a tag such as "en-us", "zh-Hant-HK" or "pt-AO";
// "" when the tag is malformed or its language is not supported.
std::string fixup_language_region(const std::string& tag);

// fixup_language_region(get_current_system_language()).
std::string get_default_system_language();

}  // namespace kelv::util::platform
