/*
 * Accepts clients on a Unix socket, identifies each by its kernel credentials and serves it on a
 * detached thread that looks up every request's operation in m_operations and sends back the
 * result. Rights granted by copy_rights() are kept in the Connection, and execute() looks for the
 * admin right there before it starts a tool as the daemon's user. The table is read without a
 * lock, so operations must be added before serve(), and listen() must have succeeded by then too.
 * To shut down, stop() ends the accept loop and wait_for_connections() then waits for the handler
 * threads, which use the Daemon until they finish.
 */
#include "compat/launchd/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/process_path.h"

namespace kelv::compat::launchd {
namespace {

using nlohmann::json;

void note(const std::string& text) { std::fprintf(stderr, "kelv-launchd: %s\n", text.c_str()); }

std::string describe(const Peer& peer) {
  return "uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) + ", " +
         (peer.executable.empty() ? std::string("unknown executable") : peer.executable);
}

json status(int value) { return json{{"status", value}}; }

// Asks on the daemon's terminal; one question at a time.
int ask_on_terminal(const Peer& peer, const std::vector<std::string>& rights) {
  static std::mutex terminal;
  std::lock_guard lock(terminal);
  // O_NOCTTY keeps the open from making this terminal the daemon's controlling one.
  unique_fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return kAuthorizationInteractionNotAllowed;
  std::string list;
  for (const auto& right : rights) list += (list.empty() ? "" : ", ") + right;
  const std::string question =
      "kelv-launchd: allow " + describe(peer) + " the rights " + list + "? [y/N] ";
  if (::write(tty.get(), question.data(), question.size()) < 0) {
    return kAuthorizationInteractionNotAllowed;
  }
  std::string answer;
  char c;
  ssize_t n;
  while ((n = ::read(tty.get(), &c, 1)) == 1 && c != '\n') answer.push_back(c);
  // End of input before any character is a cancellation (-60006). A bare Enter also leaves the
  // answer empty, but with n == 1, and so counts as a denial (-60005).
  if (n <= 0 && answer.empty()) return kAuthorizationCanceled;
  return answer == "y" || answer == "Y" || answer == "yes" ? kAuthorizationSuccess
                                                           : kAuthorizationDenied;
}

json copy_rights(Connection& connection, const json& request) {
  const auto rights = request.find("rights");
  if (rights == request.end() || !rights->is_array()) return status(kAuthorizationInvalidSet);
  // Every name is checked before the policy is consulted, so one bad entry refuses the whole set
  // and nothing is granted in part.
  std::vector<std::string> names;
  for (const auto& right : *rights) {
    if (!right.is_string() || right.get<std::string>().empty()) {
      return status(kAuthorizationInvalidSet);
    }
    names.push_back(right.get<std::string>());
  }
  const auto flags_value = request.find("flags");
  // Flags that are missing, negative or not an integer count as 0, which under the ask policy
  // means no interaction and a refusal.
  const unsigned flags = flags_value != request.end() && flags_value->is_number_unsigned()
                             ? flags_value->get<unsigned>()
                             : 0u;
  int result = kAuthorizationDenied;
  switch (authorization_policy()) {
    case Policy::grant:
      result = kAuthorizationSuccess;
      break;
    case Policy::deny:
      result = kAuthorizationDenied;
      break;
    case Policy::ask:
      result = (flags & kInteractionAllowed) ? ask_on_terminal(connection.peer(), names)
                                             : kAuthorizationInteractionNotAllowed;
      break;
  }
  note("rights for " + describe(connection.peer()) + ": " + std::to_string(result));
  if (result == kAuthorizationSuccess) {
    for (const auto& name : names) connection.grant(name);
  }
  return status(result);
}

json execute(Connection& connection, const json& request) {
  // The right belongs to this connection, so the client must have obtained it with copy_rights on
  // the same one.
  if (!connection.has_right(kAdminRight)) return status(kAuthorizationDenied);
  const auto tool = request.find("tool");
  const auto arguments = request.find("arguments");
  if (tool == request.end() || !tool->is_string() || tool->get<std::string>().empty() ||
      tool->get<std::string>().front() != '/') {
    return status(kAuthorizationToolExecuteFailure);
  }
  // The tool's path becomes argv[0] and the request's arguments follow it.
  std::vector<std::string> argv_texts{tool->get<std::string>()};
  if (arguments != request.end()) {
    if (!arguments->is_array()) return status(kAuthorizationToolExecuteFailure);
    for (const auto& argument : *arguments) {
      if (!argument.is_string()) return status(kAuthorizationToolExecuteFailure);
      argv_texts.push_back(argument.get<std::string>());
    }
  }
  std::string folder = "/";
  if (const auto dir = request.find("working_directory");
      dir != request.end() && dir->is_string()) {
    // The error_code overload reports an unreadable path as "not a directory" instead of throwing,
    // and the folder stays "/".
    std::error_code ec;
    if (std::filesystem::is_directory(dir->get<std::string>(), ec)) folder = *dir;
  }

  int pair[2];
  // Both ends are close-on-exec. The dup2 actions give the child plain copies as 0 and 1, so it
  // does not inherit the client's end, which would keep it from ever seeing end of input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return status(kAuthorizationInternal);
  }
  unique_fd ours(pair[0]);
  unique_fd theirs(pair[1]);
  std::vector<std::string> environment = minimal_environment();
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_texts and environment, so neither vector may
  // change until posix_spawn has returned.
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  init_child_attributes(&attributes);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child now has its own copies. If the daemon kept this end open, the client would not see
  // end of file when the tool exits.
  theirs.reset();
  if (spawned != 0) {
    note("cannot start " + argv_texts[0] + " for " + describe(connection.peer()) + ": " +
         std::strerror(spawned));
    return status(kAuthorizationToolExecuteFailure);
  }
  note("started " + argv_texts[0] + " (pid " + std::to_string(pid) + ") for " +
       describe(connection.peer()));
  // The reply goes out first, so that the exit event always follows it.
  connection.send(json{{"status", kAuthorizationSuccess}, {"pid", pid}}, ours.get());
  // The client's end has been passed on with the reply. Dropping the daemon's copy lets the tool
  // see end of input once the client closes its own.
  ours.reset();
  // The shared pointer keeps the Connection alive until the child is reaped, even if its handler
  // has ended; with the client gone, send() just returns false.
  std::thread([pid, keep = connection.shared_from_this()] {
    int wait_status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, &wait_status, 0);
    } while (reaped < 0 && errno == EINTR);
    keep->send(
        json{{"event", "exit"}, {"pid", pid}, {"wait_status", reaped == pid ? wait_status : 0}});
  }).detach();
  return json();  // already answered
}

}  // namespace

void init_child_attributes(posix_spawnattr_t* attributes) {
  posix_spawnattr_init(attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &all);
  // The two signal sets take effect only through these flags. setflags replaces the whole value,
  // so a caller that wants another flag must read the present ones and add to them.
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::vector<std::string> minimal_environment() {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "USER=root",
                                          "LOGNAME=root", "SHELL=/bin/sh",
                                          "HOME=" + host_path("/var/root")};
  // The daemon's own host root (never the client's), so stand-in tools see the same machine.
  if (const char* root = std::getenv("KELV_HOST_ROOT")) {
    environment.push_back(std::string("KELV_HOST_ROOT=") + root);
  }
  return environment;
}

Connection::Connection(unique_fd socket, Peer peer)
    : m_channel(std::move(socket)), m_peer(std::move(peer)) {}

bool Connection::has_right(const std::string& right) const {
  // m_mutex guards the set of rights alone; writing has its own lock, so a slow client does not
  // hold up a rights check.
  std::lock_guard lock(m_mutex);
  return m_rights.count(right) != 0;
}

void Connection::grant(const std::string& right) {
  std::lock_guard lock(m_mutex);
  m_rights.insert(right);
}

bool Connection::send(const nlohmann::json& body, int attached) {
  // The handler thread and the reapers of execute() may write at the same moment. The lock keeps a
  // line whole even when the channel needs several writes for it.
  std::lock_guard lock(m_write);
  return m_channel.send(body, attached);
}

// Reads the file anew at each call, so an edited policy applies to the next request. Whatever
// stops the policy from being read or understood leads to `ask`, not to `grant`.
Policy authorization_policy() {
  const std::string path = host_path("/etc/kelv/host.json");
  unique_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return Policy::ask;
  struct stat info {};
  // The checks use the open descriptor, so they concern the very file that is read below. Mask 022
  // covers writing by group and others: 0644 passes, while 0664 leaves 020 and is ignored.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & 022) != 0) {
    note("ignoring " + path + ": not a root-owned file that only root may write");
    return Policy::ask;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(file.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object()) return Policy::ask;
  const auto policy = document.find("authorization");
  if (policy == document.end()) return Policy::ask;
  if (*policy == "grant") return Policy::grant;
  if (*policy == "deny") return Policy::deny;
  // A value that is not text compares unequal to all three names and ends up here as well.
  if (*policy != "ask") note("unknown authorization policy in " + path + "; asking");
  return Policy::ask;
}

Daemon::Daemon() {
  m_operations["copy_rights"] = copy_rights;
  m_operations["execute"] = execute;
}

Daemon::~Daemon() { stop(); }

void Daemon::add_operation(const std::string& name, Operation operation) {
  // Assignment replaces an entry of the same name, the built-in ones included.
  m_operations[name] = std::move(operation);
}

bool Daemon::listen(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Only a stale socket is replaced; any other file there stays and the daemon does not start.
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path counts as another kind of file
  // and is refused.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return false;
    ::unlink(path.c_str());
  }
  unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return false;
  // bind() creates the socket file under the umask, so its mode is set explicitly. This comes
  // before listen(), until which no client can connect.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener.get(), 16) != 0) {
    return false;
  }
  // The members are set only after full success; thus stop() removes no socket file that this
  // object failed to set up.
  m_listener = std::move(listener);
  m_path = path;
  return true;
}

void Daemon::serve() {
  while (!m_stopping) {
    unique_fd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      // An interrupted call or a client that left before being accepted must not end the loop.
      // Other errors do, including the one that follows the shutdown in stop().
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) continue;
    Peer peer{credentials.uid, credentials.pid, executable_path(credentials.pid)};
    auto connection = std::make_shared<Connection>(std::move(client), std::move(peer));
    {
      // The count goes up before the thread exists; otherwise wait_for_connections() could see
      // zero while an accepted client is about to be served.
      std::lock_guard lock(m_handlers_mutex);
      ++m_handlers;
    }
    std::thread([this, connection] {
      handle(connection);
      // Notifying with the lock held keeps the waiter from returning, and the Daemon from being
      // destroyed, before notify_all() is done with the condition variable.
      std::lock_guard lock(m_handlers_mutex);
      --m_handlers;
      m_handlers_done.notify_all();
    }).detach();
  }
}

void Daemon::stop() {
  // The exchange lets the first call alone do the work, so the destructor may follow an explicit
  // stop().
  if (m_stopping.exchange(true)) return;
  // shutdown() wakes a blocked accept while the descriptor stays open, so its number cannot be
  // reused under the accepting thread.
  if (m_listener) ::shutdown(m_listener.get(), SHUT_RDWR);
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

void Daemon::wait_for_connections() {
  // Call this after serve() has returned, since a running accept loop can raise the count again.
  std::unique_lock lock(m_handlers_mutex);
  m_handlers_done.wait(lock, [this] { return m_handlers == 0; });
}

void Daemon::handle(std::shared_ptr<Connection> connection) {
  // Requests of one connection are handled strictly in turn. The loop ends when the client leaves,
  // on a read error or on a line that is no JSON object.
  while (auto message = connection->receive()) {
    const std::string op = message->body.value("op", "");
    const auto found = m_operations.find(op);
    if (found == m_operations.end()) {
      // An unknown operation is answered and the connection stays usable.
      connection->send(json{{"error", "unknown operation"}});
      continue;
    }
    json reply = found->second(*connection, message->body);
    // A null result means that the operation has sent its own reply, as execute() does when a tool
    // starts.
    if (!reply.is_null()) connection->send(reply);
  }
}

}  // namespace kelv::compat::launchd
