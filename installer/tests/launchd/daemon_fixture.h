#pragma once
// kelv-launchd with its jobs, serving the scratch host root's socket inside the test process,
// and "/bin/launchctl" pointing at the launchctl tool. Needs root (jobs change users).
// Everything comes back at the end: the tool registration, the poll interval, the daemon.

#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/launchd/channel.h"
#include "compat/launchd/daemon.h"
#include "compat/launchd/jobs.h"
#include "installer/src/service_installer.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/shell.h"

namespace kelv::testing {

class launchd_daemon {
 public:
  explicit launchd_daemon(const host_root& root,
                          std::chrono::milliseconds grace = std::chrono::seconds(5))
      : m_root(root),
        m_jobs(grace),
        m_previous_tool(compat::tool_path("/bin/launchctl")),
        m_previous_interval(darwin::set_poll_interval(std::chrono::milliseconds(10))) {
    // Jobs of other users must reach their programs and their output folder.
    ::chmod(root.path().c_str(), 0755);
    m_jobs.add_operations(m_daemon);
    m_listening = m_daemon.listen(compat::launchd::socket_path());
    m_server = std::thread([this] { m_daemon.serve(); });
    compat::register_tool("/bin/launchctl", KELV_LAUNCHCTL);
  }
  ~launchd_daemon() {
    m_daemon.stop();
    m_server.join();
    m_daemon.wait_for_connections();  // connection threads use the daemon until they end
    m_jobs.stop_all();
    compat::register_tool("/bin/launchctl", m_previous_tool);
    darwin::set_poll_interval(m_previous_interval);
  }
  launchd_daemon(const launchd_daemon&) = delete;
  launchd_daemon& operator=(const launchd_daemon&) = delete;

  bool listening() const { return m_listening; }

  // The journal's lines, each as "<op> <outcome>".
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(m_root / "var/log/kelv-launchd.log"));
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      lines.push_back(entry.value("op", "?") + " " + entry.value("outcome", "?"));
    }
    return lines;
  }

 private:
  const host_root& m_root;
  compat::launchd::Daemon m_daemon;
  compat::launchd::Jobs m_jobs;
  std::thread m_server;
  bool m_listening = false;
  std::string m_previous_tool;
  std::chrono::milliseconds m_previous_interval;
};

// A job program at <root>/opt/t/<name> that writes "<root>/out/<name>.<pid>": its uid, its
// arguments and its environment, then "TERM" when it gets SIGTERM (and exits).
inline std::string write_job(const host_root& root, const std::string& name) {
  const std::string out = root / "out";
  make_folders(out);
  ::chmod(out.c_str(), 0777);
  const std::string file = quote(out + "/" + name) + ".$$";
  root.write("opt/t/" + name,
             "#!/bin/sh\n"
             "trap 'echo TERM >> " +
                 file +
                 "; exit 0' TERM\n"
                 "{ echo uid=$(id -u); echo \"args=$*\"; env; } > " +
                 file +
                 "\n"
                 "while :; do sleep 0.02; done\n");
  ::chmod((root / ("opt/t/" + name)).c_str(), 0755);
  return "/opt/t/" + name;
}

// Writes a launchd property list (root-owned by the test's root, mode 0644).
inline void write_plist(const host_root& root, const std::string& relative,
                        const std::string& label, const std::string& program,
                        const std::string& extra = "") {
  root.write(relative,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<plist version=\"1.0\"><dict>\n"
             "<key>Label</key><string>" +
                 label +
                 "</string>\n"
                 "<key>Program</key><string>" +
                 program +
                 "</string>\n"
                 "<key>RunAtLoad</key><true/>\n" +
                 extra + "</dict></plist>\n");
  ::chmod((root / relative).c_str(), 0644);
}

// The output files the job `name` wrote so far, one per run.
inline std::vector<std::string> job_runs(const host_root& root, const std::string& name) {
  std::vector<std::string> runs;
  std::istringstream in(
      shell("ls " + quote(root / "out") + " 2>/dev/null | grep '^" + name + "\\.' || true"));
  for (std::string file; std::getline(in, file);) runs.push_back(read_file(root / ("out/" + file)));
  return runs;
}

}  // namespace kelv::testing
