#include "compat/appkit/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <spdlog/spdlog.h>

#include "compat/core/host.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/corefoundation/run_loop_clock.h"

namespace kelv::compat::appkit {
namespace {

const std::set<std::string>& known_commands() {
  static const std::set<std::string> known{"click",       "type",     "paste", "close",
                                           "follow-link", "move",     "clock", "advance",
                                           "wait",        "snapshot", "record"};
  return known;
}

}  // namespace

void Driver::set_command(const std::string& name, Command command) {
  commands_[name] = std::move(command);
}

bool Driver::run_line(const std::string& line, const std::string& where) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty() || words[0][0] == '#') return true;
  const std::string name = words[0];
  words.erase(words.begin());
  if (!known_commands().count(name)) {
    spdlog::error("{}: unknown command '{}'", where, name);
    return false;
  }
  auto it = commands_.find(name);
  if (it == commands_.end() || !it->second) {
    spdlog::error("{}: command '{}' is not available", where, name);
    return false;
  }
  if (!it->second(words)) {
    spdlog::error("{}: command '{}' failed", where, name);
    return false;
  }
  return true;
}

int Driver::run_script(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT)
      spdlog::warn("Ignoring UI driver script {}: {}", path, std::strerror(errno));
    return 0;
  }
  struct stat st {};
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else if (st.st_uid != 0) {
    reason = "not owned by root";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    reason = "writable by group or others";
  }
  std::string text;
  if (reason.empty()) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) reason = std::strerror(errno);
  }
  ::close(fd);
  if (!reason.empty()) {
    spdlog::warn("Ignoring UI driver script {}: {}", path, reason);
    return 0;
  }
  std::istringstream lines(text);
  int number = 0;
  int done = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!run_line(line, path + " line " + std::to_string(number))) break;
    ++done;
  }
  return done;
}

void Driver::add_clock_commands() {
  auto manual = std::make_shared<std::shared_ptr<cf::ManualClock>>();
  set_command("clock", [manual](const std::vector<std::string>& words) {
    if (words != std::vector<std::string>{"manual"}) return false;
    *manual = std::make_shared<cf::ManualClock>(cf::run_loop_clock()->now());
    cf::set_run_loop_clock(*manual);
    return true;
  });
  set_command("advance", [manual](const std::vector<std::string>& words) {
    if (!*manual || words.size() != 1) return false;
    char* end = nullptr;
    const long long ms = std::strtoll(words[0].c_str(), &end, 10);
    if (end == words[0].c_str() || *end != '\0' || ms < 0) return false;
    (*manual)->advance(std::chrono::milliseconds(ms));
    cf::RunLoop::current()->run_in_mode(cf::kDefaultMode, cf::RunLoopClock::duration::zero(),
                                        false);
    return true;
  });
}

int Driver::run_user_script() {
  return run_script(host_path("/etc/kelv/ui-driver/" + std::to_string(::getuid()) + ".script"));
}

}  // namespace kelv::compat::appkit
