#pragma once
// The user's preferred languages and current locale.
//
// Preferred languages: the standard user defaults' "AppleLanguages" when present; otherwise the
// first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set and not empty, without its
// encoding and modifier ("de_DE.UTF-8" gives "de_DE"; LANGUAGE may list several, separated by
// colons); "C" and "POSIX" name no language. The current locale: the user's "AppleLocale", else
// the same variables. Read afresh on every call; safe from any thread.

#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::foundation {

// The list, possibly empty; nothing when "AppleLanguages" is present but is not a list of texts.
std::optional<std::vector<std::string>> preferred_languages();

// The current locale's identifier ("fr_CA", "de_DE"); "" for the root locale (C, POSIX, unset).
std::string current_locale_identifier();

// The region of a locale identifier: the last of at least two parts separated by "_" or "-" when
// it is two capital letters or three digits ("fr_CA" gives "CA", "zh_Hans_TW" "TW"); nothing
// for "en", "" or "C". An "@" or "." suffix is ignored.
std::optional<std::string> locale_country_code(const std::string& identifier);

}  // namespace kelv::compat::foundation
