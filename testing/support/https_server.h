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
// The server runs in a child process killed with the object. support/test_server.h starts the
// same server with several listeners, faults and a request log.

#include <string>

#include "support/server_process.h"
#include "support/test_ca.h"

#ifndef KELV_SOURCE_DIR
#error "support/https_server.h needs KELV_SOURCE_DIR (set for every test program)"
#endif

namespace kelv::testing {

class https_server {
 public:
  explicit https_server(const std::string& folder)
      : m_process("/usr/bin/python3",
                  {"python3", KELV_SOURCE_DIR "/testing/support/https_server.py", folder,
                   test_ca::get().server().pem("server"), test_ca::get().server().key("server")}) {
    try {
      m_port = std::stoi(m_process.first_line());
    } catch (...) {
      m_port = 0;
    }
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
  server_process m_process;
  int m_port = 0;
};

}  // namespace kelv::testing
