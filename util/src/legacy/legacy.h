#pragma once
// Older applications of the same maker: the older device-settings application and the presenter
// application with its lite variant — whether they are installed or running, and their versions.
//
// No state: every call asks the system again. Any thread. Missing applications, files and keys
// end in "0", false or a log line; nothing throws but allocation. is_pellam_handles_presenters
// blocks its caller while the maker's separate installer runs: up to 31 wait steps (a second
// each, unless set_wait_step replaced the step).
//
// Versions compare numeric-aware: runs of digits by their value, everything else character by
// character, so 2.00.99 is below 2.00.130.

#include <cstdint>
#include <functional>
#include <string>

namespace kelv::util::legacy {

// True when "Kelv Tessov.app" in the local Applications folder has a bundle version of at least
// three dot-separated parts, which are then written to the outputs; they stay 0 otherwise.
bool is_tessov_installed(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build);

// The short version (else the bundle version) of the application the system finds for the
// identifier; "0" when there is none.
std::string get_version_by_info_plist_path(const std::string& bundle_id);

// The version of the running presenter-lite application; "0" when it does not run.
std::string get_pellam_lite_version();

// Whether the version is strictly above 2.00.130.
bool is_newer_version_of_Pellam(const std::string& version);

// The presenter check is enabled and the installed presenter application, or the running lite
// variant, has a version other than "0" that is not above 2.00.130. While the separate installer
// runs, waits for it and reads the presenter version again when it has quit.
bool is_pellam_handles_presenters();

// Numeric-aware comparison: negative, 0 or positive.
int compare_numeric(const std::string& a, const std::string& b);

// Replaces the one-second pause between checks for the separate installer; returns the previous
// step. Process-wide; for tests and tools that must not wait real seconds.
std::function<void()> set_wait_step(std::function<void()> step);

}  // namespace kelv::util::legacy
