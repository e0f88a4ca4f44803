#pragma once
// A crash-report ingest stand-in on 127.0.0.1: envelope_recorder.py (beside this header) run by
// python3 in a scratch folder, for the life of the object. The constructor waits up to 10 s for
// the server to listen; `running()` tells whether it does.
//
//   kelv::testing::envelope_recorder server;
//   ... options.dsn = server.dsn(); ... capture, flush ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   auto request = server.requests()[0];  // {"path", "headers", "status", "envelope": {...}}
//
// `answer(500)` changes the status of later answers. A recorder made with a port listens there
// (to bring a server up on a port that was down). With `tls`, it speaks HTTPS with the test
// authority's server certificate (test_ca.h): clients must trust test_ca::get().pem("ca").

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"
#include "support/test_ca.h"
#include "support/wait.h"

#ifndef KELV_SOURCE_DIR
#error "support/envelope_recorder.h needs KELV_SOURCE_DIR (set for every test program)"
#endif

extern char** environ;

namespace kelv::testing {

class envelope_recorder {
 public:
  // The key every recorder's data source name carries.
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  explicit envelope_recorder(int port = 0, bool tls = false) : m_scheme(tls ? "https" : "http") {
    const std::string script =
        std::string(KELV_SOURCE_DIR) + "/testing/support/envelope_recorder.py";
    const std::string port_text = std::to_string(port);
    std::string certificate;
    std::string key;
    if (tls) {
      const test_ca& ca = test_ca::get().server();
      certificate = ca.pem("server");
      key = ca.key("server");
    }
    const char* argv[] = {"python3",
                          script.c_str(),
                          m_dir.path().c_str(),
                          port_text.c_str(),
                          tls ? certificate.c_str() : nullptr,
                          key.c_str(),
                          nullptr};
    if (::posix_spawnp(&m_pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      m_pid = -1;
      return;
    }
    // Python's start-up (TLS modules included) can take many seconds on a loaded machine; a
    // recorder that exited stops the wait at once.
    bool exited = false;
    wait_for(
        [&] {
          if (!read_file(m_dir / "port").empty()) return true;
          int status = 0;
          exited = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
          return exited;
        },
        std::chrono::seconds(60));
    if (exited) m_pid = -1;
    const std::string text = read_file(m_dir / "port");
    m_port = text.empty() ? 0 : std::stoi(text);
  }
  ~envelope_recorder() { stop(); }
  envelope_recorder(const envelope_recorder&) = delete;
  envelope_recorder& operator=(const envelope_recorder&) = delete;

  // A port nothing listens on right now (bound once by the OS, then released).
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool running() const { return m_pid > 0 && m_port > 0; }
  int port() const { return m_port; }
  std::string dsn(const std::string& project = "42") const {
    return m_scheme + "://" + kKey + "@127.0.0.1:" + std::to_string(m_port) + "/" + project;
  }
  static std::string dsn_for(int port, const std::string& project = "42") {
    return std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(port) + "/" + project;
  }

  void answer(int status) const { write_file(m_dir / "status", std::to_string(status)); }

  int connections() const {
    const std::string text = read_file(m_dir / "connections");
    return text.empty() ? 0 : std::stoi(text);
  }

  // Every recorded request, in arrival order.
  std::vector<nlohmann::json> requests() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir / "requests", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<nlohmann::json> result;
    for (const auto& name : names) {
      result.push_back(
          nlohmann::json::parse(read_file(m_dir / ("requests/" + name)), nullptr, false));
    }
    return result;
  }

  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    return wait_for([&] { return requests().size() >= count; }, deadline);
  }

  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  scratch_dir m_dir;
  std::string m_scheme;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace kelv::testing
