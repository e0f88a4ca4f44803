#pragma once
// What the websocket client's tests share: a client whose callbacks record what happened and on
// which thread, and a capture of the default logger that other threads may write to while the
// test reads it.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/threading.h"
#include "websocket/websocket_client.h"

namespace kelv::testing {

// The reconnect delay of the tests' clients.
inline constexpr std::chrono::milliseconds kDelay{50};

// Every record of the default logger as "<level>|<message>" while it lives; the previous default
// logger comes back at the end. Safe to read while other threads log.
class threaded_log_capture {
 public:
  threaded_log_capture() : m_previous(spdlog::default_logger()) {
    m_sink = std::make_shared<sink>();
    auto logger = std::make_shared<spdlog::logger>("", m_sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~threaded_log_capture() { spdlog::set_default_logger(m_previous); }
  threaded_log_capture(const threaded_log_capture&) = delete;
  threaded_log_capture& operator=(const threaded_log_capture&) = delete;

  std::vector<std::string> lines() const { return m_sink->lines(); }
  std::size_t count_containing(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  class sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return m_lines;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      const auto level = spdlog::level::to_string_view(message.level);
      m_lines.push_back(std::string(level.data(), level.size()) + "|" +
                        std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> m_lines;
  };

  std::shared_ptr<spdlog::logger> m_previous;
  std::shared_ptr<sink> m_sink;
};

// A client whose callbacks record "open", "close", "fail" and "message:<payload>" with the time
// and the calling thread's name.
class recorded_client {
 public:
  struct event {
    std::string what;
    std::chrono::steady_clock::time_point when;
    std::string thread;
  };

  explicit recorded_client(std::chrono::milliseconds delay = kDelay)
      : m_client(std::make_unique<util::websocket_client>(
            [this] { record("open"); }, [this](const std::string& p) { on_message(p); },
            [this] { record("close"); }, [this] { record("fail"); }, delay)) {}

  util::websocket_client& operator*() { return *m_client; }
  util::websocket_client* operator->() { return m_client.get(); }
  void destroy() { m_client.reset(); }

  // Called on the worker under the client's shared hold, after the message is recorded.
  void on_message_also(std::function<void(const std::string&)> extra) {
    m_extra = std::move(extra);
  }

  std::vector<event> events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::size_t count(const std::string& what) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.what == what;
    return n;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& e : events()) {
      if (e.what.rfind("message:", 0) == 0) result.push_back(e.what.substr(8));
    }
    return result;
  }

 private:
  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({what, std::chrono::steady_clock::now(), utils::threading::GetThreadName()});
  }
  void on_message(const std::string& payload) {
    record("message:" + payload);
    if (m_extra) m_extra(payload);
  }

  mutable std::mutex m_mutex;
  std::vector<event> m_events;
  std::function<void(const std::string&)> m_extra;
  std::unique_ptr<util::websocket_client> m_client;
};

}  // namespace kelv::testing
