#pragma once
// kelv-launchd with its jobs, serving the current host root's socket inside the test process for
// the object's lifetime (the program links kelv_compat_launchd). Needs root: guard the test with
// KELV_REQUIRE(needs::root()) before making one. At the end the daemon stops, waits until every
// client has left (free every authorization first) and ends its jobs (SIGTERM, SIGKILL after
// `grace`).
//
//   kelv::testing::job_daemon daemon{std::chrono::milliseconds(300)};
//   ASSERT_TRUE(daemon.listening());

#include <chrono>
#include <thread>

#include "compat/launchd/channel.h"
#include "compat/launchd/daemon.h"
#include "compat/launchd/jobs.h"

namespace kelv::testing {

class job_daemon {
 public:
  explicit job_daemon(std::chrono::milliseconds grace) : m_jobs(grace) {
    m_jobs.add_operations(m_daemon);
    m_listening = m_daemon.listen(compat::launchd::socket_path());
    if (m_listening) m_server = std::thread([this] { m_daemon.serve(); });
  }
  ~job_daemon() {
    m_daemon.stop();
    if (m_server.joinable()) m_server.join();
    m_daemon.wait_for_connections();
    m_jobs.stop_all();
  }
  job_daemon(const job_daemon&) = delete;
  job_daemon& operator=(const job_daemon&) = delete;

  bool listening() const { return m_listening; }

 private:
  compat::launchd::Daemon m_daemon;
  compat::launchd::Jobs m_jobs;
  bool m_listening = false;
  std::thread m_server;
};

}  // namespace kelv::testing
