/*
 * Prefixes absolute paths with a root taken from the environment, and looks tools up in a table
 * shared by the whole process. The table is touched only under its mutex, and a lookup copies its
 * answer out before the lock ends.
 */
#include "compat/core/host.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace kelv::compat {
namespace {

std::mutex& tools_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string, std::less<>>& tools() {
  static auto* table = new std::map<std::string, std::string, std::less<>>();  // never destroyed
  return *table;
}

}  // namespace

std::string host_root() {
  const char* env = std::getenv("KELV_HOST_ROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// With KELV_HOST_ROOT set to "/srv/mac/", host_root gives "/srv/mac", so "/tmp/x" becomes
// "/srv/mac/tmp/x" with a single separator at the join.
std::string host_path(std::string_view mac_path) {
  if (mac_path.empty() || mac_path.front() != '/') return std::string(mac_path);
  return host_root() + std::string(mac_path);
}

std::string tool_path(std::string_view mac_tool) {
  std::lock_guard lock(tools_mutex());
  auto it = tools().find(mac_tool);
  if (it != tools().end()) return it->second;
  return std::string(mac_tool);
}

void register_tool(std::string_view mac_tool, std::string_view program) {
  std::lock_guard lock(tools_mutex());
  tools()[std::string(mac_tool)] = std::string(program);
}

}  // namespace kelv::compat
