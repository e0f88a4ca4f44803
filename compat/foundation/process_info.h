#pragma once
// The operating-system facts a Mac's process information gives: the version from the host facts
// (never the Linux kernel's) and the at-least test; the host's display name; the process's name
// and its user's account name.

#include <string>

#include "compat/core/host_facts.h"

namespace kelv::compat::foundation {

OperatingSystemVersion operating_system_version();

// Whether the version is at least `version`, comparing major, then minor, then patch.
bool is_operating_system_at_least_version(const OperatingSystemVersion& version);

// The computer's name for people: this machine's host name ("" when it has none).
std::string host_localized_name();

// The file name of the running executable (from /proc/self/exe, never argv[0]); "" when it
// cannot be read.
std::string process_name();

// The account name of the process's effective user; "" when the password database has none.
std::string user_name();

}  // namespace kelv::compat::foundation
