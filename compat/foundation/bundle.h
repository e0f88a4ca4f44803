#pragma once
// Bundles as Foundation answers for them: the running program's main bundle and the values of a
// bundle's information property list.
//
// A bundle is a folder "X.app/Contents/{MacOS,Resources,Info.plist}"; Info.plist is an XML
// property list. Nothing is cached: each call reads the file system afresh. None of these throws;
// every failure (no bundle, no list, a list that does not parse) gives "". Any thread.

#include <map>
#include <optional>
#include <string>

namespace kelv::compat::foundation {

// The main bundle's folder: the "X.app" whose "Contents/MacOS" holds the running executable (as
// the kernel reports it, never argv[0]); for a program outside a bundle, the executable's own
// folder, as Foundation answers for a bare tool. "" when the kernel does not tell the executable.
std::string main_bundle_path();

// The main bundle's resource folder: "<bundle>/Contents/Resources", or for a bare tool its own
// folder, as Foundation answers; "" when the main bundle is unknown.
std::string main_bundle_resource_path();

// The text value of `key` in the top-level dictionary of "<bundle>/Contents/Info.plist"; "" when
// the file is missing or does not parse, the key is absent or its value is not a <string>.
std::string bundle_info_string(const std::string& bundle_path, const std::string& key);

// The <string> values of the top-level dictionary of "<bundle>/Contents/Info.plist" (values of
// other types are left out); nothing when the file is missing, unreadable or not a property list
// with a dictionary.
std::optional<std::map<std::string, std::string>> info_dictionary(const std::string& bundle_path);

// "CFBundleIdentifier" of the bundle at `bundle_path`, or "".
std::string bundle_identifier(const std::string& bundle_path);

}  // namespace kelv::compat::foundation
