#pragma once
// Jobs of kelv-launchd: launchd property lists loaded into the system domain or a console
// user's "gui/<uid>" domain, started, listed, stopped and removed on request.
//
// Requests (added to the daemon's operation table by add_operations; replies {"status": 0, ...}
// or {"error": text, "status": n}):
//   {"op": "load", "plist": path}               system domain; starts RunAtLoad jobs
//   {"op": "unload", "plist": path}             system domain; stops and forgets the job
//   {"op": "list"} / {"op": "list", "label": l} system domain: {"jobs": [{label, pid, status}]}
//                                               or {"job": {...the job's dictionary...}}
//   {"op": "remove", "label": l}                system domain; stops and forgets the job, and
//                                               replies once it has ended
//   {"op": "submit", "job": {"Label", "Program", "ProgramArguments", "RunAtLoad",
//                            "EnvironmentVariables"}}
//                                               system domain; a label already there is refused
//   {"op": "bootstrap", "domain": d, "plist": path}
//   {"op": "bootout", "domain": d, "plist": path}
//   {"op": "enable", "target": "system/<label>" | "gui/<uid>/<label>"}
//   {"op": "kickstart", "target": t, "kill": bool}  starts the job; with kill a running job is
//                                                   stopped and started again
//   {"op": "kextload", "path": p} / {"op": "kextunload", "path": p}
//     Kernel extensions cannot be loaded on this system: a root peer's request is journaled with
//     the extension's "CFBundleIdentifier" and "CFBundleVersion" (from p/Contents/Info.plist, a
//     machine path) and refused: "kernel extensions cannot be loaded on this system" or "not
//     loaded"; any other peer gets "Operation not permitted".
// A property list is a machine path. It is opened without following a final link and must be a
// regular file of at most 1 MiB owned by root (in a gui domain: root or that user) that group
// and others cannot write. A job is its "Label", "Program" or "ProgramArguments" (macOS paths,
// the program mapped under the daemon's host root), "RunAtLoad", "EnvironmentVariables" and
// "WorkingDirectory" (mapped too); every other key is kept in the job's dictionary and not acted
// on ("KeepAlive" among them: a job that exits stays loaded, not running).
// A submitted job's Program is a path of this machine, taken as it is (not mapped under the host
// root); it runs as root in a session of its own, and its variables never replace
// KELV_HOST_ROOT, which stays the daemon's.
// The system domain changes only for a peer of uid 0, except that "remove" and "submit" also
// serve a peer whose connection holds "com.apple.ServiceManagement.daemons.modify"; "gui/<uid>"
// only for root or that uid, and exists only while that uid is the console user of host.json.
// Listing is open to every peer. System jobs run as root, gui jobs as that user with its groups;
// their environment is the daemon's minimal one with the plist's variables over it; standard
// streams are /dev/null. Stopping a job sends SIGTERM, then SIGKILL after the grace period, and
// returns once it ended.
//
// Every request is journaled as one JSON line in "<host root>/var/log/kelv-launchd.log": time,
// op, arguments, peer (uid, pid, executable) and outcome ("ok" or the refusal).
//
// Thread-safe: requests arrive on the daemon's connection threads; each started job has a reaper
// thread. The Jobs object must outlive the daemon's serving; its destructor stops every job.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace kelv::compat::launchd {

class Daemon;
struct Peer;

class Jobs {
 public:
  explicit Jobs(std::chrono::milliseconds grace = std::chrono::seconds(20));
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  void add_operations(Daemon& daemon);
  // Stops every running job (SIGTERM, SIGKILL after the grace) and forgets them all.
  void stop_all();

  struct Job;

 private:
  nlohmann::json load(const Peer& peer, const std::string& domain, const nlohmann::json& request);
  nlohmann::json unload(const Peer& peer, const std::string& domain, const nlohmann::json& request);
  nlohmann::json list(const nlohmann::json& request);
  nlohmann::json remove(const nlohmann::json& request);
  nlohmann::json submit(const nlohmann::json& request);
  nlohmann::json enable(const Peer& peer, const nlohmann::json& request);
  nlohmann::json kickstart(const Peer& peer, const nlohmann::json& request);
  nlohmann::json kext(const Peer& peer, nlohmann::json& request, bool load);
  // Takes the job out of its domain and stops it.
  nlohmann::json forget(const std::shared_ptr<Job>& job);
  // Starts the job unless it runs; "" or why it could not start.
  std::string start(const std::shared_ptr<Job>& job);
  void stop(const std::shared_ptr<Job>& job);
  void journal(const Peer& peer, const nlohmann::json& request, const nlohmann::json& reply);

  std::chrono::milliseconds m_grace;
  std::mutex m_mutex;
  std::condition_variable m_ended;
  // Keyed by domain, then label.
  std::map<std::string, std::map<std::string, std::shared_ptr<Job>>> m_jobs;
  std::map<std::string, bool> m_enabled;
  int m_reapers = 0;
  std::mutex m_journal;
};

}  // namespace kelv::compat::launchd
