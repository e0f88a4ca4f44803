/*
 * Starts, signals and inspects application processes, and answers desktop requests that are only
 * logged. Launches and workspace_open go through spawn_as, which forks, takes on another account's
 * identity when given one, and learns of a failed exec through a pipe; open_with_tool uses
 * posix_spawn and keeps the caller's identity. Before a signal is sent, is_terminated compares the
 * process's start time with the one in the application record. Hide, activate and window requests
 * send the process nothing: they use one mutex-guarded state shared by all threads.
 */
#include "compat/appkit/workspace.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "compat/core/host.h"
#include "compat/core/host_facts.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/file_manager.h"
#include "compat/libsystem/processes.h"

extern char** environ;

namespace kelv::compat::appkit {
namespace {

// The mutex guards both other fields. It is not recursive, so code holding it must not call
// record() or answers(), which lock it themselves.
struct WorkspaceState {
  std::mutex mutex;
  Answers answers;
  std::vector<std::string> requests;
};

WorkspaceState& workspace_state() {
  static WorkspaceState instance;
  return instance;
}

void record(std::string request) {
  std::lock_guard lock(workspace_state().mutex);
  workspace_state().requests.push_back(std::move(request));
}

bool alive(const RunningApplication& application) { return !is_terminated(application); }

// Who a launched child becomes.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
};

// Yields nothing both for a failed lookup and for an unknown account, so that callers running as
// root can refuse to launch instead of starting the child as root.
std::optional<Identity> identity_of(const std::string& user) {
  std::vector<char> buffer(65536);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name gives a return value of 0 with a null result, hence both tests. The entry's
  // strings lie in the local buffer, so they are copied into the identity before returning.
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  Identity identity;
  identity.uid = found->pw_uid;
  identity.gid = found->pw_gid;
  identity.name = found->pw_name;
  identity.home = foundation::home_directory_for_user(user).value_or("/");
  int count = 64;
  identity.groups.resize(static_cast<std::size_t>(count));
  // When the array is too short the call returns -1 and stores the needed size in count: with 70
  // groups, count goes from 64 to 70, the array grows and the second call fills it.
  if (::getgrouplist(found->pw_name, found->pw_gid, identity.groups.data(), &count) < 0) {
    identity.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(found->pw_name, found->pw_gid, identity.groups.data(), &count);
  }
  // Cuts the array to the groups found. With 3 groups, the 61 unused zero entries would otherwise
  // reach setgroups as gid 0, root's group.
  identity.groups.resize(static_cast<std::size_t>(count));
  return identity;
}

std::vector<std::string> environment_for(const std::optional<Identity>& identity) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    // The inherited entries are dropped before the identity's own are added; otherwise the block
    // would hold two HOME= entries and a lookup could find the caller's. Other variables, such as
    // PATH, pass through unchanged.
    if (identity &&
        (text.starts_with("HOME=") || text.starts_with("USER=") || text.starts_with("LOGNAME="))) {
      continue;
    }
    environment.push_back(text);
  }
  if (identity) {
    environment.push_back("HOME=" + identity->home);
    environment.push_back("USER=" + identity->name);
    environment.push_back("LOGNAME=" + identity->name);
  }
  return environment;
}

// The result points into the strings of texts and ends with the null that exec requires. The
// vector must outlive the result and stay unmodified while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts `program` with `argv_texts` in a session of its own, as `identity` when given; the
// child's id, or -1.
pid_t spawn_as(const std::string& program, std::vector<std::string> argv_texts,
               const std::optional<Identity>& identity) {
  // Everything that allocates is prepared before the fork: in the child, another thread's copy of
  // the heap lock could stay locked forever.
  std::vector<std::string> environment = environment_for(identity);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(environment);

  // The child reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  // pipe2 sets the flag atomically, so a program started by another thread at that moment cannot
  // inherit the write end and keep the read below waiting.
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    int failure = 0;
    if (::setsid() < 0) failure = errno;
    if (!failure && identity) {
      // The order matters: after setuid to an ordinary user the process may no longer change its
      // groups or gid, so the uid goes last.
      if (::setgroups(identity->groups.size(), identity->groups.data()) != 0 ||
          ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0) {
        failure = errno;
      }
    }
    if (!failure) {
      ::execve(program.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    [[maybe_unused]] const ssize_t written = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  int failure = 0;
  ssize_t n;
  do {
    // Blocks until exec closes the write end (n is 0) or the child sends its errno (n is above 0).
    // The parent has closed its own write end first, or end of file would never come.
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The failed child is reaped here, so that no zombie remains behind a result of -1.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // The child is running and not yet reaped; workspace_open waits for it, while launch_application
  // hands the pid to its caller.
  return pid;
}

}  // namespace

std::string bundle_identifier(const RunningApplication& application) {
  return foundation::bundle_identifier(application.bundle_path);
}

std::vector<RunningApplication> running_applications_with_bundle_identifier(
    const std::string& identifier) {
  std::vector<RunningApplication> found;
  // Without this, an empty identifier would match bundles whose own identifier reads as empty.
  if (identifier.empty()) return found;
  for (RunningApplication& application : running_applications()) {
    if (bundle_identifier(application) == identifier) found.push_back(std::move(application));
  }
  return found;
}

bool terminate(const RunningApplication& application) {
  // The alive() test also keeps a pid of 0 or below away from kill, which would signal a whole
  // process group or more.
  return alive(application) && !libsystem::process_ignores_signal(application.pid, SIGTERM) &&
         ::kill(application.pid, SIGTERM) == 0;
}

bool force_terminate(const RunningApplication& application) {
  return alive(application) && ::kill(application.pid, SIGKILL) == 0;
}

bool is_terminated(const RunningApplication& application) {
  if (application.pid <= 0) return true;
  const auto record = libsystem::process_record(application.pid);
  // A differing start time means the kernel has given the pid to a newer process.
  return !record || record->state == 'Z' || record->state == 'X' ||
         record->start_time != application.start_time;
}

pid_t launch_application(const std::string& bundle_path, const std::vector<std::string>& arguments,
                         const std::string& user) {
  const std::string name = foundation::bundle_info_string(bundle_path, "CFBundleExecutable");
  // A slash could lead the path out of Contents/MacOS, so such a name is refused.
  if (name.empty() || name.find('/') != std::string::npos) return -1;
  std::string program = bundle_path + "/Contents/MacOS/" + name;
  std::optional<Identity> identity;
  // For a caller that is not root the user is ignored and the child keeps the caller's identity.
  if (!user.empty() && ::geteuid() == 0) {
    identity = identity_of(user);
    if (!identity) return -1;
  }
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  return spawn_as(program, argv_texts, identity);
}

int open_with_tool(const std::vector<std::string>& arguments) {
  const std::string tool = tool_path("/usr/bin/open");
  std::vector<std::string> argv_texts{"/usr/bin/open"};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(argv_texts);
  pid_t pid = -1;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // This is the raw wait status, so an exit code of 1 arrives as 256 on Linux; decode it with
  // WIFEXITED and WEXITSTATUS as open_url does.
  return waited == pid ? status : -1;
}

bool open_url(const std::string& url) {
  const int status = open_with_tool({url});
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool workspace_open(const std::string& target) {
  std::optional<Identity> identity;
  if (::geteuid() == 0) {
    const auto user = host_facts().console_user;
    if (!user || user->empty()) {
      spdlog::warn("Not opening {}: nobody is logged in at the console", target);
      return false;
    }
    identity = identity_of(*user);
    if (!identity) {
      spdlog::warn("Not opening {}: no account for console user {}", target, *user);
      return false;
    }
  }
  const pid_t pid = spawn_as(tool_path("/usr/bin/open"), {"/usr/bin/open", target}, identity);
  if (pid < 0) return false;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void set_answers(const Answers& answers) {
  std::lock_guard lock(workspace_state().mutex);
  workspace_state().answers = answers;
}

Answers answers() {
  std::lock_guard lock(workspace_state().mutex);
  return workspace_state().answers;
}

std::vector<std::string> requests() {
  std::lock_guard lock(workspace_state().mutex);
  return workspace_state().requests;
}

void clear_requests() {
  std::lock_guard lock(workspace_state().mutex);
  workspace_state().requests.clear();
}

bool hide(const RunningApplication& application) {
  record("hide " + std::to_string(application.pid));
  return alive(application) && answers().hide;
}

bool unhide(const RunningApplication& application) {
  record("unhide " + std::to_string(application.pid));
  return alive(application) && answers().unhide;
}

bool activate(const RunningApplication& application, unsigned options) {
  record("activate " + std::to_string(application.pid) + " " + std::to_string(options));
  return alive(application) && answers().activate;
}

int copy_windows(const RunningApplication& application, int* count) {
  record("windows " + std::to_string(application.pid));
  // One copy supplies both status and count, so a concurrent set_answers cannot mix two sets. When
  // the status is not 0, count is left untouched.
  const Answers current = answers();
  if (current.windows_status == 0 && count) *count = current.window_count;
  return current.windows_status;
}

int copy_window_attribute_names(const RunningApplication&, int, bool* minimizable) {
  const int status = answers().attribute_names_status;
  if (minimizable) *minimizable = status == 0;
  return status;
}

void unminimize_window(const RunningApplication& application, int window) {
  record("unminimize " + std::to_string(application.pid) + " " + std::to_string(window));
}

int open_application(const std::string& bundle_path) {
  record("open " + bundle_path);
  const std::string name = foundation::bundle_info_string(bundle_path, "CFBundleExecutable");
  if (name.empty() || name.find('/') != std::string::npos) return ENOENT;
  const std::string program = bundle_path + "/Contents/MacOS/" + name;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return errno;
  // A directory can pass the X_OK test, so the file type is checked as well.
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

}  // namespace kelv::compat::appkit
