#pragma once
// Running a program with administrator rights after the authorization service has allowed it.
//
// The call blocks until the child has ended (or the wait failed), so it must not run on a thread
// that has to stay responsive. It holds its authorization only for the duration of the call. The
// child starts in the application bundle's resource folder; the caller's own working folder never
// changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelv::util::platform {

// Called (true, status) when authorization or the launch failed, (true, 0) when the child has
// started and (false, raw wait status) when it has ended (0 when the wait itself failed).
// Required: an empty callback is a caller error.
using launch_callback = std::function<void(bool, int)>;

// Obtains "system.privilege.admin" for `path` (the user may be asked) and runs it with
// `arguments`. Returns 0 when the program ran, the authorization service's status when it
// refused or failed (also given to the callback), or -1 without calling back when no
// privileged-execution service exists.
std::int32_t launch_program_privileged_and_wait(const std::string& path,
                                                const std::vector<std::string>& arguments,
                                                const launch_callback& callback);

// The pause between two polls of the running child (one second unless replaced); returns the
// previous one. Process-wide.
std::chrono::milliseconds set_privileged_poll_interval(std::chrono::milliseconds interval);

}  // namespace kelv::util::platform
