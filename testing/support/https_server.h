#pragma once
// A real HTTPS server on 127.0.0.1 for tests: the test server program (kelv_test_server, one TLS
// listener) with the test authority's server certificate (support/test_ca.h), serving the files
// below a folder. Clients trust it by naming test_ca::get().pem("ca") as their CA file; a client
// that trusts only the system's roots refuses it.
//
//   kelv::testing::https_server server(folder);
//   ASSERT_TRUE(server.running());
//   const std::string url = server.url("/update.json");   // https://127.0.0.1:<port>/update.json
//
// The server runs in a child process killed with the object. support/test_server.h starts the
// same server with several listeners, faults and a request log. Test programs that include this
// header list kelv_test_server among their DEPS.

#include <string>

#include "support/server_process.h"
#include "support/test_ca.h"

#ifndef KELV_TEST_SERVER
#error "support/https_server.h needs KELV_TEST_SERVER: add kelv_test_server to the test's DEPS"
#endif

namespace kelv::testing {

class https_server {
 public:
  explicit https_server(const std::string& folder)
      : m_process(KELV_TEST_SERVER,
                  {KELV_TEST_SERVER, folder, test_ca::get().server().pem("server"),
                   test_ca::get().server().key("server")}) {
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
