#pragma once
// Launch Services: which application bundles the system knows, and which bundle handles a URL
// scheme.
//
// The database is one JSON file, "<host root>/var/db/kelv/launchservices.json":
//   {"bundles": [{"path": "/x/A.app", "identifier": "com.a"}], "handlers": {"kelvt": "com.a"}}
// A change reads it, edits it and renames a fresh copy into place while holding an exclusive
// flock on "launchservices.json.lock" beside it, so concurrent writers (threads or processes)
// never lose each other's changes and readers always see a whole file. A missing or unreadable
// file is an empty database; a writer then starts a new one. Any thread; nothing throws but
// allocation.

#include <optional>
#include <string>

namespace kelv::compat::coreservices {

// Status values as the Mac's Launch Services returns them.
inline constexpr int kNoErr = 0;
inline constexpr int kFileNotFoundErr = -43;
inline constexpr int kLSUnknownErr = -10810;
inline constexpr int kLSApplicationNotFoundErr = -10814;

// The handler value that removes a scheme's default handler.
inline constexpr const char* kNoHandler = "None";

// Registers (or, with `update`, refreshes) the bundle folder at `bundle_path` under the
// identifier its Info.plist declares (possibly none). kFileNotFoundErr when there is no folder
// there, kLSUnknownErr when the database cannot be written. Without `update`, a bundle already
// registered keeps its recorded identifier.
int register_bundle(const std::string& bundle_path, bool update);

// Makes the bundle with `identifier` the default handler of `scheme` (compared without regard to
// letter case); kNoHandler removes the scheme's handler. kLSUnknownErr for an empty scheme or
// identifier, or a database that cannot be written.
int set_default_handler_for_scheme(const std::string& scheme, const std::string& identifier);

// The identifier of the scheme's default handler; nothing when none is set.
std::optional<std::string> default_handler_for_scheme(const std::string& scheme);

// The bundle with `identifier`: a registered bundle whose folder still exists, else the first
// "*.app" folder directly inside the Applications folders of the user, local and system domains
// ("<home>/Applications", "<root>/Applications", "<root>/System/Applications") whose Info.plist
// declares it. "" when none does or the identifier is empty.
std::string application_path_for_identifier(const std::string& identifier);

// The database file of the current host root.
std::string database_path();

}  // namespace kelv::compat::coreservices
