#pragma once
// The operating-system facts a Mac's process information gives: the version from the host facts
// (never the Linux kernel's) and the at-least test; and the host's display name.

#include <string>

#include "compat/core/host_facts.h"

namespace kelv::compat::foundation {

OperatingSystemVersion operating_system_version();

// Whether the version is at least `version`, comparing major, then minor, then patch.
bool is_operating_system_at_least_version(const OperatingSystemVersion& version);

// The computer's name for people: this machine's host name ("" when it has none).
std::string host_localized_name();

}  // namespace kelv::compat::foundation
