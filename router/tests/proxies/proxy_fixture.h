#pragma once
// Fixtures of the proxy tests: a router facade with the background queue, an endpoint whose routes
// a proxy harvests, the fake updater (a signed copy of python3 running fake_updater.py) and a log
// sink that holds the thread logging a chosen line until the test lets it go.

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../routing/routing_fixture.h"
#include "concurrent/dp_queue.h"
#include "router/endpoint_updater_proxy.h"
#include "router/endpoint_websocket_proxy.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/server_process.h"
#include "support/signing.h"
#include "support/wait.h"

namespace proxy_test {

using namespace routing_test;  // NOLINT
using std::chrono::milliseconds;
namespace fs = std::filesystem;

inline request::status succeed(std::shared_ptr<request> r) { return r->complete_with_success(); }

// Registers GET and SET "/u/a" (GET with a RegistrationTokens template), GET "/u/b" and BROADCAST
// "/u/ev"; the second kind GET "/u/a" again and GET "/u/b".
class served : public router::endpoint_base {
 public:
  explicit served(bool second = false) : endpoint_base("served", nullptr), m_second(second) {}
  void on_register() override {
    if (m_second) {
      // A later registration of a harvested verb and path: the first template stays.
      register_get_handler("/u/a", succeed, std::make_shared<codes::Routes>());
      register_get_handler("/u/b", succeed, nullptr);
      return;
    }
    register_get_handler("/u/a", succeed, std::make_shared<codes::RegistrationTokens>());
    register_set_handler("/u/a", succeed, nullptr);
    register_broadcast("/u/ev", nullptr);
  }

 private:
  bool m_second;
};

inline std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The background queue and a router facade named "routing"; shut down and destroyed at the end.
class proxy_router : public ::testing::Test {
 protected:
  void SetUp() override {
    kelv::concurrent::dpInitialize();
    kelv::util::singleton<router::router>::create_singleton("routing");
    routing().set_endpoint_waits(milliseconds(5000), milliseconds(2000));
  }
  void TearDown() override {
    if (routing().get_state() == "active") routing().perform_shutdown();
    router::router::s_instance.reset();
    kelv::concurrent::dpShutdown(false);
  }
  router::router& routing() { return *router::router::s_instance; }
};

class UpdaterProxy : public proxy_router {
 protected:
  static std::unique_ptr<router::endpoint_updater_proxy> harvested(
      const std::string& name, router::updater_proxy_settings settings = {}) {
    auto proxy = router::endpoint_updater_proxy::create(name, settings);
    proxy->proxy_endpoint(std::make_unique<served>());
    proxy->proxy_endpoint(std::make_unique<served>(true));
    return proxy;
  }
};

// A fake updater on "<host root>/tmp/<name>", run by a python3 copy signed as the link requires.
class fake_updater {
 public:
  fake_updater(kelv::testing::signing_fixture& f, const std::string& folder, bool sign = true) {
    m_folder = folder;
    fs::create_directories(folder);
    m_python = folder + "/python3";
    fs::copy_file(fs::canonical("/usr/bin/python3"), m_python);
    ::chmod(m_python.c_str(), 0755);
    if (sign) f.codesign(m_python, "kelvora");
    m_script = folder + "/fake_updater.py";
    fs::copy_file(KELV_FAKE_UPDATER, m_script);
  }
  // `answers`: "pairs" or "triples" (see fake_updater.py).
  void start(const std::string& socket, const std::string& answers = "pairs") {
    fs::remove(socket);
    m_process = std::make_unique<kelv::testing::server_process>(
        m_python, std::vector<std::string>{"python3", m_script, socket, m_folder, answers});
    ASSERT_EQ(m_process->first_line(), "listening");
  }
  void kill() { m_process.reset(); }
  void say_hello() { touch("hello"); }
  void keep_quiet() { fs::remove(m_folder + "/hello"); }
  // Creates the file the fake acts on: "hello", "rest", "huge".
  void touch(const std::string& name) { kelv::testing::write_file(m_folder + "/" + name, ""); }
  std::vector<std::string> received() { return lines_of(m_folder + "/received"); }

 private:
  std::string m_folder, m_python, m_script;
  std::unique_ptr<kelv::testing::server_process> m_process;
};

class UpdaterLink : public UpdaterProxy {
 protected:
  void SetUp() override {
    UpdaterProxy::SetUp();
    ::mkdir((f.root + "/tmp").c_str(), 01777);
    f.make_leaf("kelvora", "Developer: Kelvora Test (T1)");
  }
  std::string socket(const std::string& name) { return f.root + "/tmp/" + name; }
  // Starts `fake` on the socket `name`, hello at once; registers a proxy for it (60 s hold, 100 ms
  // reconnect delay), starts the router and waits until the proxy took the hello.
  bool link_up(fake_updater& fake, const std::string& name, line_sink* log,
               const std::string& answers = "pairs") {
    fake.start(socket(name), answers);
    fake.say_hello();
    routing().register_endpoint(harvested(name, {milliseconds(60000), milliseconds(100)}));
    routing().perform_startup();
    return kelv::testing::wait_for(
        [&] { return log->count("info|We are now clear to send messages...\n") == 1; });
  }

  kelv::testing::signing_fixture f{KELV_CODESIGN};
};

// GET "/u/a", "/u/b" and "/u/c", BROADCAST "/u/ev"; or GET "/w/a" only.
class ws_served : public router::endpoint_base {
 public:
  explicit ws_served(bool other = false) : endpoint_base("served", nullptr), m_other(other) {}
  void on_register() override {
    if (m_other) {
      register_get_handler("/w/a", succeed, nullptr);
      return;
    }
    for (const char* path : {"/u/a", "/u/b", "/u/c"}) register_get_handler(path, succeed, nullptr);
    register_broadcast("/u/ev", nullptr);
  }

 private:
  bool m_other;
};

// A websocket peer (websocket_peer.py) on 127.0.0.1 and proxies for the range around its port.
class WebsocketProxy : public proxy_router {
 protected:
  void SetUp() override {
    proxy_router::SetUp();
    const std::string said = m_peer.first_line();
    ASSERT_EQ(said.rfind("listening ", 0), 0u) << said;
    port = static_cast<std::uint16_t>(std::stoi(said.substr(10)));
  }
  // A proxy for the ports around the peer's (the peer on the middle one), with ws_served routes.
  std::unique_ptr<router::endpoint_websocket_proxy> harvested(
      router::websocket_proxy_settings settings, bool other = false) {
    auto proxy = router::endpoint_websocket_proxy::create(
        static_cast<std::uint16_t>(port - 1), static_cast<std::uint16_t>(port + 1), settings);
    proxy->proxy_endpoint(std::make_unique<ws_served>(other));
    return proxy;
  }
  std::vector<std::string> received() { return lines_of(folder + "/received"); }
  // Creates the file the peer acts on: "hello", "close".
  void touch(const std::string& name) { kelv::testing::write_file(folder + "/" + name, ""); }

  kelv::testing::scratch_dir scratch;
  const std::string folder = scratch.path();

 private:
  kelv::testing::server_process m_peer{"/usr/bin/python3",
                                       {"python3", KELV_WEBSOCKET_PEER, folder}};

 protected:
  std::uint16_t port = 0;
};

// Added to the default logger (after a captured_log): the first thread that logs a record
// starting with `prefix` waits there until release() (or 20 s). The sink has no lock of its own, so
// other threads log on meanwhile.
class pausing_sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit pausing_sink(std::string prefix) : m_prefix(std::move(prefix)) {}
  ~pausing_sink() override { release(); }

  bool wait_until_paused() {
    return kelv::testing::wait_for([this] {
      std::lock_guard lock(m_mutex);
      return m_paused;
    });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  static std::shared_ptr<pausing_sink> install(const std::string& prefix) {
    auto sink = std::make_shared<pausing_sink>(prefix);
    spdlog::default_logger()->sinks().push_back(sink);
    return sink;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).rfind(m_prefix, 0) != 0) return;
    std::unique_lock lock(m_mutex);
    if (m_paused) return;
    m_paused = true;
    m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
  }
  void flush_() override {}

 private:
  const std::string m_prefix;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_paused = false;
  bool m_released = false;
};

// How many records contain `part`.
inline int count_containing(line_sink* sink, const std::string& part) {
  int found = 0;
  for (const auto& record : sink->records()) found += record.find(part) != std::string::npos;
  return found;
}

// The requests completed UNREACHABLE by a proxy, in the order it completed them: the descriptions
// of its "UNREACHABLE: [...]" lines, each written on the completing thread just before the
// completion (callbacks and waiters may see them in any order).
inline std::vector<std::string> unreachable_in_order(line_sink* sink) {
  const std::string marker = "UNREACHABLE: [";
  std::vector<std::string> completed;
  for (const auto& record : sink->records()) {
    const auto at = record.find(marker);
    if (at == std::string::npos) continue;
    const auto from = at + marker.size() - 1;
    completed.push_back(record.substr(from, record.find(']', from) + 1 - from));
  }
  return completed;
}

// The descriptions of the requests answering `posted`, which must all have been answered.
inline std::vector<std::string> descriptions(
    const std::vector<std::shared_ptr<router::future_result>>& posted) {
  std::vector<std::string> described;
  for (const auto& answer : posted) described.push_back(answer->result()->description());
  return described;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace proxy_test
