#pragma once
// "poster://" URLs naming local folders.

#include <string>

namespace kelv::api {

// The scheme prefix "poster://".
extern const std::string s_poster;

// "poster://" followed by the weakly canonical form of `path` with forward slashes: made absolute
// against the current folder, "." and ".." resolved, existing links followed. Throws
// kelv::filesystem::filesystem_error when the existing part cannot be resolved.
std::string get_poster_url(const std::string& path);

// The text without its first 9 characters, whatever they are; std::out_of_range for a text
// shorter than 9 characters.
std::string get_poster_path(const std::string& url);

}  // namespace kelv::api
