#pragma once
// Bundles running the fixture application, and the open tool registered for the tests' lifetime.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "compat/appkit/workspace.h"
#include "compat/core/host.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/wait.h"

namespace kelv::testing {

// A bundle whose executable is the fixture application; it ignores SIGTERM when asked to.
inline std::string fixture_bundle(const std::string& bundle, const std::string& identifier,
                                  bool ignore_term = false) {
  make_bundle(bundle, {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", "fixture"}});
  make_folders(bundle + "/Contents/MacOS");
  std::filesystem::copy_file(KELV_FIXTURE_APP, bundle + "/Contents/MacOS/fixture");
  if (ignore_term) write_file(bundle + "/Contents/Resources/ignore-term", "");
  return bundle;
}

// The pids the fixture application wrote for this bundle, in start order.
inline std::vector<pid_t> fixture_pids(const std::string& bundle) {
  std::istringstream in(read_file(bundle + "/Contents/Resources/pids"));
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Launches the bundle and waits until the fixture has recorded itself; its pid, or -1.
inline pid_t start_fixture(const std::string& bundle) {
  const std::size_t before = fixture_pids(bundle).size();
  const pid_t pid = kelv::compat::appkit::launch_application(bundle, {});
  if (pid <= 0 || !wait_for([&] { return fixture_pids(bundle).size() > before; })) return -1;
  return pid;
}

// Kills and reaps every fixture process of the bundle (they are children of the test).
inline void stop_fixtures(const std::string& bundle) {
  for (const pid_t pid : fixture_pids(bundle)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

struct open_tool_registration {
  open_tool_registration() { kelv::compat::register_tool("/usr/bin/open", KELV_OPEN_TOOL); }
  ~open_tool_registration() { kelv::compat::register_tool("/usr/bin/open", "/usr/bin/open"); }
};

}  // namespace kelv::testing
