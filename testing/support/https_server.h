#pragma once
// A real HTTPS server on 127.0.0.1 for tests: Python's file server over TLS with the test
// authority's server certificate (support/test_ca.h), serving the files below a folder. Clients
// trust it by naming test_ca::get().pem("ca") as their CA file; a client that trusts only the
// system's roots refuses it.
//
//   kelv::testing::https_server server(folder);
//   ASSERT_TRUE(server.running());
//   const std::string url = server.url("/update.json");   // https://127.0.0.1:<port>/update.json
//
// The server runs in a child process killed with the object.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_ca.h"

#ifndef KELV_SOURCE_DIR
#error "support/https_server.h needs KELV_SOURCE_DIR (set for every test program)"
#endif

namespace kelv::testing {

class https_server {
 public:
  explicit https_server(const std::string& folder) {
    const test_ca& ca = test_ca::get().server();
    int output[2];
    if (::pipe(output) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(output[1], 1);
      ::close(output[0]);
      ::close(output[1]);
      const std::string script = KELV_SOURCE_DIR "/testing/support/https_server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(),
              ca.pem("server").c_str(), ca.key("server").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    if (m_pid < 0) {
      ::close(output[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(output[0]);
    try {
      m_port = std::stoi(line);
    } catch (...) {
      m_port = 0;
    }
  }
  ~https_server() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  https_server(const https_server&) = delete;
  https_server& operator=(const https_server&) = delete;

  bool running() const { return m_port > 0; }
  int port() const { return m_port; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace kelv::testing
