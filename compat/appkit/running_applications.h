#pragma once
// The running applications of the machine, as a workspace lists them: every process whose
// executable lies in the "Contents/MacOS" folder of an "X.app" bundle. Under a host root other than
// "/" only the applications installed below that root belong to the host: processes of other roots
// (another sandbox on the same machine) are not listed, so nothing here can signal them.
//
// A fresh scan of /proc on each call; processes whose executable the caller may not read (other
// users' processes, for a caller without root rights) and processes that end during the scan are
// left out. Safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelv::compat::appkit {

struct RunningApplication {
  pid_t pid = 0;
  // The executable's path as the kernel reports it, without a " (deleted)" mark.
  std::string executable_path;
  // The "X.app" folder holding the executable.
  std::string bundle_path;
  // When the process started (clock ticks after boot): tells a reused pid from this process.
  std::uint64_t start_time = 0;
};

std::vector<RunningApplication> running_applications();

// The bundle folder of an executable at ".../X.app/Contents/MacOS/<name>"; "" for any other path.
std::string bundle_path_of_executable(const std::string& executable_path);

}  // namespace kelv::compat::appkit
