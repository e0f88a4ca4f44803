#pragma once
// Where the suite's macOS locations live on this machine.
//
// Every absolute macOS path the suite names ("/Library/...", "/Users/...", "/tmp/...") is mapped
// under the host root, taken from the environment variable KELV_HOST_ROOT (default "/"). Tests and
// the demo point it at a scratch folder so that nothing outside it is touched.
//
// The root is read from the environment on every call, so a test may change it between cases.

#include <string>
#include <string_view>

namespace kelv::compat {

// The host root without a trailing separator; "" when the root is "/".
std::string host_root();

// `mac_path` mapped under the host root. Relative paths come back unchanged.
// host_path("/Library/x") is "<root>/Library/x", or "/Library/x" without a root.
std::string host_path(std::string_view mac_path);

// The program to run for a tool the suite starts by absolute path ("/bin/launchctl",
// "/usr/bin/sample", ...). Tools with a stand-in of ours resolve to it; every other path,
// "/usr/bin/unzip" among them, comes back unchanged.
std::string tool_path(std::string_view mac_tool);

// Registers (or replaces) the stand-in program for a tool path. Programs that ship a stand-in tool
// register it at start-up; tests may point a tool at a script of their own.
void register_tool(std::string_view mac_tool, std::string_view program);

}  // namespace kelv::compat
