#include "compat/core/process_path.h"

#include <unistd.h>

#include <string_view>

namespace kelv::compat {
namespace {

std::string read_exe_link(const std::string& link) {
  // readlink truncates silently: an answer that fills the buffer is read again with more room.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() >= 65536) return {};
    target.resize(target.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

}  // namespace

std::string executable_path(pid_t pid) {
  if (pid <= 0) return {};
  return read_exe_link("/proc/" + std::to_string(pid) + "/exe");
}

std::string current_executable_path() { return read_exe_link("/proc/self/exe"); }

}  // namespace kelv::compat
