#pragma once
// Standard folders and home folders on the macOS layout under the host root.
//
// Homes are "<root>/Users/<name>" and root's "<root>/var/root", whatever $HOME or the password
// database say; the password database only tells which names exist. Folders are answered by
// kind and domain mask with the Mac's search-path values; only the user and local domains exist
// here, and the system domain for Applications ("<root>/System/Applications"); the network domain
// gives nothing. Nothing is created or checked on disk.

#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::foundation {

// Folder kinds (the search-path directory values) this layer knows.
inline constexpr unsigned long kApplicationDirectory = 1;
inline constexpr unsigned long kLibraryDirectory = 5;
inline constexpr unsigned long kUserDirectory = 7;  // the folder holding the homes
inline constexpr unsigned long kDesktopDirectory = 12;
inline constexpr unsigned long kCachesDirectory = 13;
inline constexpr unsigned long kApplicationSupportDirectory = 14;

// Domain masks.
inline constexpr unsigned long kUserDomainMask = 1;
inline constexpr unsigned long kLocalDomainMask = 2;
inline constexpr unsigned long kNetworkDomainMask = 4;
inline constexpr unsigned long kSystemDomainMask = 8;
inline constexpr unsigned long kAllDomainsMask = 0xffff;

// The folders of `kind` in the domains of `mask`, user domain first; the user domain is the
// calling process's (effective) user's home. Empty for an unknown kind or no matching domain.
std::vector<std::string> urls_for_directory(unsigned long kind, unsigned long mask);

// The home of the process's effective user ("<root>/var/empty" for a user id the password
// database does not know).
std::string home_directory_for_current_user();

// The home of a named user; nothing for an empty name or one the password database lacks.
std::optional<std::string> home_directory_for_user(const std::string& name);

}  // namespace kelv::compat::foundation
