#pragma once
// Localised resources of a bundle: which of its ".lproj" folders serves the user, the string
// tables in them, and resource lookup.
//
// A string table is "Resources/<localization>.lproj/<table>.strings" in the platform's strings
// format: lines of `"key" = "value";` with /* */ and // comments, the escapes \" \\ \n \t and
// \Uxxxx (a UTF-16 code unit; a surrogate pair is two of them), in UTF-8 or in UTF-16 with a
// byte-order mark. Keys may also be written unquoted ([A-Za-z0-9_.$:/-]).
//
// Nothing is cached: each call reads the user's defaults and the bundle afresh, so a lookup sees
// a language changed by another process at once. None of these throws. Any thread.

#include <map>
#include <optional>
#include <string>

namespace kelv::compat::foundation {

using strings_table = std::map<std::string, std::string>;

// The entries of a strings file's bytes; nothing when they do not parse (bad syntax, an
// unterminated text or comment, UTF-16 with a broken surrogate pair, a missing ";"). A key given
// twice keeps its last value.
std::optional<strings_table> parse_strings_table(const std::string& bytes);

// parse_strings_table of the file's content; nothing when it cannot be read.
std::optional<strings_table> load_strings_table(const std::string& path);

// The localisation the bundle serves the user: the first preferred language ("AppleLanguages")
// for which the bundle has "<tag>.lproj", tried by its exact tag and then by its language part
// ("de-AT" then "de"); else the bundle's "CFBundleDevelopmentRegion"; else "en".
std::string preferred_localization(const std::string& bundle_path);

// The text of `key` in `table` of the preferred localisation. A missing key, a missing table or
// one that does not parse gives `value` when it is not empty, else the key itself.
std::string localized_string(const std::string& bundle_path, const std::string& key,
                             const std::string& value = {},
                             const std::string& table = "Localizable");

// The path of the resource "<name>.<type>" ("<name>" when the type is empty): first in
// "Contents/Resources", then in the preferred localisation's ".lproj"; "" when neither holds a
// file or folder of that name.
std::string path_for_resource(const std::string& bundle_path, const std::string& name,
                              const std::string& type);

}  // namespace kelv::compat::foundation
