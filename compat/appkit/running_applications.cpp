/*
 * Finds running applications by walking the process list and judging each process by its
 * executable's path. A path has to lie below the host root and inside an application bundle before
 * the process record is read for its start time. A process that fails a step is skipped without an
 * error.
 */
#include "compat/appkit/running_applications.h"

#include <filesystem>
#include <system_error>

#include "compat/core/host.h"
#include "compat/core/process_path.h"
#include "compat/libsystem/processes.h"

namespace kelv::compat::appkit {

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The host root as the kernel spells executable paths (links resolved), with a trailing separator;
// "" when the root is "/".
std::string resolved_root_prefix() {
  const std::string root = host_root();
  if (root.empty()) return {};
  std::error_code error;
  const auto resolved = std::filesystem::weakly_canonical(root, error);
  // If the root cannot be resolved it is used as given. The trailing separator keeps /srv/host
  // from matching /srv/host2/X.app.
  std::string prefix = error ? root : resolved.string();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

}  // namespace

std::string bundle_path_of_executable(const std::string& executable_path) {
  const std::size_t slash = executable_path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == executable_path.size()) return {};
  const std::string folder = executable_path.substr(0, slash);
  const std::string tail = "/Contents/MacOS";
  // The leading slash in tail makes it match whole folder names.
  // /Applications/X.app/Contents/MacOS/X gives /Applications/X.app, while an executable in a
  // folder further down gives "".
  if (!ends_with(folder, tail)) return {};
  const std::string bundle = folder.substr(0, folder.size() - tail.size());
  const std::size_t name = bundle.find_last_of('/');
  if (name == std::string::npos) return {};
  // "X.app": a name before the extension.
  const std::string element = bundle.substr(name + 1);
  if (element.size() <= 4 || !ends_with(element, ".app")) return {};
  return bundle;
}

std::vector<RunningApplication> running_applications() {
  std::vector<RunningApplication> found;
  const std::string root = resolved_root_prefix();
  for (const pid_t pid : libsystem::list_all_pids()) {
    std::string path = executable_path(pid);
    if (path.empty()) continue;
    if (!root.empty() && path.compare(0, root.size(), root) != 0) continue;
    std::string bundle = bundle_path_of_executable(path);
    if (bundle.empty()) continue;
    const auto record = libsystem::process_record(pid);
    // The process may have ended since its path was read; without a start time it is not listed.
    if (!record) continue;
    found.push_back({pid, std::move(path), std::move(bundle), record->start_time});
  }
  return found;
}

}  // namespace kelv::compat::appkit
