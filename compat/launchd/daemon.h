#pragma once
// kelv-launchd: the root daemon that stands in for launchd and the authorization service.
//
// It listens on "<host root>/var/run/kelv-launchd.sock" (mode 0666: any user may connect) and
// serves each connection on a thread of its own. The peer of a connection is known by SO_PEERCRED
// (uid, pid) and its executable read from /proc/<pid>/exe at accept time. Requests are JSON
// lines with an "op" (see channel.h); the operations are a table that further services add to
// with add_operation (jobs, submissions and the launchctl tool's requests belong there).
//
// Built-in operations:
//   {"op": "copy_rights", "rights": [names], "flags": n}  -> {"status": s}
//     An authorization is one connection: rights granted here belong to it and end with it.
//     The policy comes from host.json's "authorization" ("grant", "deny" or "ask"; default "ask"),
//     and host.json counts only when it is a regular file owned by root that group and others
//     cannot write. "ask" asks on the daemon's terminal (/dev/tty); without a terminal, or without
//     the interaction flag (1) in `flags`, it refuses. Status: 0, -60005 denied, -60006 cancelled,
//     -60007 interaction not allowed, -60001 a malformed set of rights.
//   {"op": "execute", "tool": path, "arguments": [texts], "working_directory": dir}
//     Needs "system.privilege.admin" on this connection (else -60005). The tool must be an
//     absolute path (else -60031). The tool is started as the daemon's user (root) with exactly
//     these arguments, a fixed minimal environment (never the client's) and the working folder
//     when it is an existing folder (else "/"). Its standard input and output are one end of a
//     socket pair; the other end comes with the reply {"status": 0, "pid": pid} by SCM_RIGHTS.
//     When the child has been reaped, the event {"event": "exit", "pid": pid, "wait_status": s}
//     (the raw wait status) follows on the connection.
//
// Threads: serve() runs the accept loop on the caller's thread until stop(); connections and
// reapers run on threads of their own and end with their connection or child. Nothing throws
// out of the daemon but allocation.

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "compat/launchd/channel.h"

namespace kelv::compat::launchd {

// Status values of the authorization service.
inline constexpr int kAuthorizationSuccess = 0;
inline constexpr int kAuthorizationInvalidSet = -60001;
inline constexpr int kAuthorizationDenied = -60005;
inline constexpr int kAuthorizationCanceled = -60006;
inline constexpr int kAuthorizationInteractionNotAllowed = -60007;
inline constexpr int kAuthorizationInternal = -60008;
inline constexpr int kAuthorizationToolExecuteFailure = -60031;

// Authorization flags a client passes.
inline constexpr unsigned kInteractionAllowed = 1;

inline constexpr char kAdminRight[] = "system.privilege.admin";
inline constexpr char kModifyDaemonsRight[] = "com.apple.ServiceManagement.daemons.modify";

struct Peer {
  uid_t uid = 0;
  pid_t pid = 0;
  std::string executable;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(unique_fd socket, Peer peer);
  const Peer& peer() const { return m_peer; }
  bool has_right(const std::string& right) const;
  void grant(const std::string& right);
  // Sends one line (with a descriptor, when given); safe from any thread.
  bool send(const nlohmann::json& body, int attached = -1);
  // The next request; only the connection's own thread reads.
  std::optional<Message> receive() { return m_channel.receive(); }

 private:
  Channel m_channel;
  Peer m_peer;
  std::mutex m_write;
  mutable std::mutex m_mutex;
  std::set<std::string> m_rights;
};

// An operation answers one request; its result is the reply line.
using Operation = std::function<nlohmann::json(Connection&, const nlohmann::json& request)>;

// The environment of every child the daemon starts: PATH, USER, LOGNAME, SHELL, HOME (root's)
// and the daemon's own KELV_HOST_ROOT, never a client's.
std::vector<std::string> minimal_environment();

// Initialises spawn attributes for a child of the daemon: no blocked signal, every disposition at
// its default (the daemon blocks its stop signals in every thread). The caller destroys them.
void init_child_attributes(posix_spawnattr_t* attributes);

// What the policy says about a request for rights.
enum class Policy { grant, deny, ask };
// The policy of the current host root's host.json (see above).
Policy authorization_policy();

class Daemon {
 public:
  Daemon();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Adds or replaces an operation; before serve().
  void add_operation(const std::string& name, Operation operation);

  // Creates the socket (replacing a stale one), mode 0666; false when that fails.
  bool listen(const std::string& path);
  // Accepts connections until stop(); returns then.
  void serve();
  // Ends serve(); connections already accepted carry on until their clients leave.
  void stop();
  // Returns once every accepted connection has been served to its end (its client left), so
  // that what the operations use may go.
  void wait_for_connections();

 private:
  void handle(std::shared_ptr<Connection> connection);

  std::map<std::string, Operation> m_operations;
  unique_fd m_listener;
  std::string m_path;
  std::atomic<bool> m_stopping{false};
  std::mutex m_handlers_mutex;
  std::condition_variable m_handlers_done;
  int m_handlers = 0;
};

}  // namespace kelv::compat::launchd
