#include "compat/appkit/running_applications.h"

#include "compat/core/process_path.h"
#include "compat/libsystem/processes.h"

namespace kelv::compat::appkit {

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string bundle_path_of_executable(const std::string& executable_path) {
  const std::size_t slash = executable_path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == executable_path.size()) return {};
  const std::string folder = executable_path.substr(0, slash);
  const std::string tail = "/Contents/MacOS";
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
  for (const pid_t pid : libsystem::list_all_pids()) {
    std::string path = executable_path(pid);
    if (path.empty()) continue;
    std::string bundle = bundle_path_of_executable(path);
    if (bundle.empty()) continue;
    const auto record = libsystem::process_record(pid);
    if (!record) continue;
    found.push_back({pid, std::move(path), std::move(bundle), record->start_time});
  }
  return found;
}

}  // namespace kelv::compat::appkit
