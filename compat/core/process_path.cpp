/*
 * Resolves or opens a process's executable through its /proc link. The path queries read the
 * link's text, while the open calls follow the link itself and so do not depend on that text. The
 * forms that take a pid refuse zero and below before touching /proc; those for the caller use a
 * fixed link.
 */
#include "compat/core/process_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kelv::compat {
namespace {

std::string exe_link(pid_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

constexpr const char* kCurrentExeLink = "/proc/self/exe";

std::string read_exe_link(const std::string& link, deleted_mark mark) {
  // readlink truncates silently: an answer that fills the buffer is read again with more room.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    // Doubling from 256 reaches 65536 after eight rounds; an answer that fills even that gives "".
    if (target.size() >= 65536) return {};
    target.resize(target.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  // The mark is ten characters long: "/opt/a (deleted)" shrinks from 16 to 6 and leaves "/opt/a".
  // A text that is nothing but the mark stays whole.
  if (mark == deleted_mark::dropped && target.size() > kDeleted.size() &&
      target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

}  // namespace

std::string executable_path(pid_t pid, deleted_mark mark) {
  if (pid <= 0) return {};
  return read_exe_link(exe_link(pid), mark);
}

std::string current_executable_path(deleted_mark mark) {
  return read_exe_link(kCurrentExeLink, mark);
}

unique_fd open_executable(pid_t pid, int flags) {
  if (pid <= 0) {
    errno = ESRCH;
    return unique_fd();
  }
  return unique_fd(::open(exe_link(pid).c_str(), flags | O_CLOEXEC));
}

unique_fd open_current_executable(int flags) {
  return unique_fd(::open(kCurrentExeLink, flags | O_CLOEXEC));
}

}  // namespace kelv::compat
