#pragma once
// Shared pieces of the node tests: a host root whose tmp folder takes sockets, an observer that
// records every event as text (and may hold the loop thread inside one), and the echoing peer
// program (KELV_IPC_PEER) as a child.

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/observer.h"
#include "local_connection/connection_config.h"
#include "support/host_root.h"
#include "support/wait.h"

namespace kelv::ipc::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A host root whose tmp folder everyone may use, as /tmp is.
struct socket_root {
  kelv::testing::host_root root;
  socket_root() {
    const std::string tmp = root / "tmp";
    ::mkdir(tmp.c_str(), 0777);
    ::chmod(tmp.c_str(), 01777);
  }
};

inline kelv::local_connection::ConnectionConfig peer_config(const std::string& name) {
  kelv::local_connection::ConnectionConfig config;
  config.name = name;
  config.securityLevel = kelv::local_connection::AnyPeer;
  return config;
}

// Events as "open <id>", "received <id> <text>", "sent <id>", "close <id>" and
// "log <id> <level> <text>", in the order they came. Hooks run inside the event, after it was
// recorded, on the publishing thread.
class event_record {
 public:
  std::function<void(std::string_view id, const Bytes&)> on_received;
  std::function<void(std::string_view id)> on_sent;
  std::function<void(std::string_view id)> on_close;
  std::function<void(std::string_view id, LogLevel, const std::string&)> on_log;

  std::shared_ptr<LambdaObserver> observer() {
    return std::make_shared<LambdaObserver>(
        [this](std::string_view id) { add("open " + std::string(id)); },
        [this](std::string_view id, const Bytes& data) {
          add("received " + std::string(id) + " " + std::string(data.begin(), data.end()));
          if (on_received) on_received(id, data);
        },
        [this](std::string_view id) {
          add("sent " + std::string(id));
          if (on_sent) on_sent(id);
        },
        [this](std::string_view id) {
          add("close " + std::string(id));
          if (on_close) on_close(id);
        },
        [this](std::string_view id, LogLevel level, const std::string& text) {
          add("log " + std::string(id) + " " + kelv::local_connection::Log::toString(level) + " " +
              text);
          if (on_log) on_log(id, level, text);
        });
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // The events other than log lines.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e.rfind("log ", 0) != 0) out.push_back(std::move(e));
    }
    return out;
  }
  std::size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const auto& e : m_events) n += e == event;
    return n;
  }
  // Index of the first event equal to `event`, or -1.
  long index_of(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < m_events.size(); ++i) {
      if (m_events[i] == event) return static_cast<long>(i);
    }
    return -1;
  }
  // The id of the first event starting with `prefix` ("open ", "close "...), or "".
  std::string first_id(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& e : m_events) {
      if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size(), 36);
    }
    return "";
  }
  bool wait_for(const std::string& event, std::size_t times = 1) {
    return kelv::testing::wait_for([&] { return count(event) >= times; });
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
  }

  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// A gate an event waits at until the test opens it.
class gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_reached = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  bool reached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reached;
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_reached = false;
  bool m_open = false;
};

}  // namespace kelv::ipc::testing
