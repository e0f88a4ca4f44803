#pragma once
// Runs a system tool and collects its standard output. Internal to the platform's report.

#include <optional>
#include <string>
#include <vector>

namespace kelv::mac {

// Starts `tool` (a macOS tool path, mapped to its stand-in) with `arguments` and the caller's
// environment, its standard output on a pipe that is read to the end while the tool runs, then
// reaps it. The exit status is not looked at. Nothing when the tool cannot be started.
std::optional<std::string> tool_output(const char* tool, const std::vector<std::string>& arguments);

}  // namespace kelv::mac
