#pragma once
// The test server with several listeners, a fault script and a request log (the kelv_test_server
// program, testing/server/main.cpp): a child process killed with the object. Test programs that
// include this header list kelv_test_server among their DEPS.
//
//   kelv::testing::test_server server(folder, {{"main", "tls13", "127.0.0.1"},
//                                              {"proxy", "connect", "127.0.0.1"}},
//                                     R"({"/big": [{"close_after": 1024}]})");
//   server.url("main", "/big");   // https://127.0.0.1:<port>/big
//   server.requests();            // one parsed JSON object per request, in order of completion
//
// Kinds: tls, tls13, tls12, plain, connect, noaccept. TLS listeners use the test authority's
// server certificate (support/test_ca.h; trust test_ca::get().pem("ca")).

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"
#include "support/server_process.h"
#include "support/test_ca.h"

#ifndef KELV_TEST_SERVER
#error "support/test_server.h needs KELV_TEST_SERVER: add kelv_test_server to the test's DEPS"
#endif

namespace kelv::testing {

class test_server {
 public:
  struct listener {
    std::string name;
    std::string kind;
    std::string address;
  };

  test_server(const std::string& folder, const std::vector<listener>& listeners,
              const std::string& script = "{}") {
    const test_ca& ca = test_ca::get().server();
    write_file(m_dir / "script.json", script);
    std::vector<std::string> args = {KELV_TEST_SERVER, folder,     ca.pem("server"),
                                     ca.key("server"), "--script", m_dir / "script.json",
                                     "--log",          log_path()};
    for (const auto& l : listeners) {
      args.push_back("--listen");
      args.push_back(l.name + "=" + l.kind + "@" + l.address);
      m_addresses[l.name] = l.address;
    }
    m_process = std::make_unique<server_process>(KELV_TEST_SERVER, std::move(args));
    const auto ports = nlohmann::json::parse(m_process->first_line(), nullptr, false);
    if (ports.is_object()) {
      for (const auto& [name, port] : ports.items()) m_ports[name] = port.get<int>();
    }
  }
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  bool running() const { return !m_ports.empty(); }
  int port(const std::string& name) const { return m_ports.at(name); }
  // "<address>:<port>" of a listener.
  std::string authority(const std::string& name) const {
    return m_addresses.at(name) + ":" + std::to_string(port(name));
  }
  std::string url(const std::string& name, const std::string& path = "/",
                  const std::string& scheme = "https") const {
    return scheme + "://" + authority(name) + path;
  }
  std::string log_path() const { return m_dir / "requests.log"; }
  // The requests logged so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> all;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_discarded()) all.push_back(std::move(entry));
    }
    return all;
  }

 private:
  scratch_dir m_dir;
  std::unique_ptr<server_process> m_process;
  std::map<std::string, int> m_ports;
  std::map<std::string, std::string> m_addresses;
};

}  // namespace kelv::testing
