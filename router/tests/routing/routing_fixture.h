#pragma once
// Test fixture of the routing tests: a started router facade, a log sink that may be read while
// other threads log, and small helpers to build messages, collect answers and hold handlers.

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../answers.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/message_queue_impl.h"
#include "router/request.h"
#include "router/router.h"
#include "support/wait.h"

namespace routing_test {

namespace router = kelv::router;
namespace codes = kelv::protocol;
using router::request;

// Every record of the default logger as "<level>|<message>", readable at any time; the previous
// default logger comes back at the end.
class line_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(m_lines_mutex);
    return m_text;
  }
  // How many records are exactly `record`.
  int count(const std::string& record) {
    std::lock_guard lock(m_lines_mutex);
    int found = 0;
    for (const auto& line : m_records) found += line == record ? 1 : 0;
    return found;
  }
  std::vector<std::string> records() {
    std::lock_guard lock(m_lines_mutex);
    return m_records;
  }
  void clear() {
    std::lock_guard lock(m_lines_mutex);
    m_records.clear();
    m_text.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::lock_guard lock(m_lines_mutex);
    m_records.emplace_back(formatted.data(), formatted.size());
    m_text += m_records.back();
  }
  void flush_() override {}

 private:
  std::mutex m_lines_mutex;
  std::vector<std::string> m_records;
  std::string m_text;
};

class captured_log {
 public:
  explicit captured_log(spdlog::level::level_enum level = spdlog::level::trace)
      : m_previous(spdlog::default_logger()), m_sink(std::make_shared<line_sink>()) {
    m_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l|%v", spdlog::pattern_time_type::local, std::string()));
    auto logger = std::make_shared<spdlog::logger>("", m_sink);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
  }
  ~captured_log() { spdlog::set_default_logger(m_previous); }
  captured_log(const captured_log&) = delete;
  captured_log& operator=(const captured_log&) = delete;
  line_sink* operator->() { return m_sink.get(); }

 private:
  std::shared_ptr<spdlog::logger> m_previous;
  std::shared_ptr<line_sink> m_sink;
};

inline codes::Message message(codes::Message_Verb verb, const std::string& path) {
  codes::Message made;
  made.set_verb(verb);
  made.set_path(path);
  return made;
}

using router_testing::answers;

// Holds handlers until opened.
class gate {
 public:
  void wait() {
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
    --m_waiting;
  }
  void open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  int waiting() {
    std::lock_guard lock(m_mutex);
    return m_waiting;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  int m_waiting = 0;
};

// A router facade named "routing", started; shut down and destroyed at the end.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    kelv::util::singleton<router::router>::create_singleton("routing");
    routing().perform_startup();
  }
  void TearDown() override {
    routing().perform_shutdown();
    router::router::s_instance.reset();
  }

  router::router& routing() { return *router::router::s_instance; }
  std::shared_ptr<router::message_queue_impl> make_queue(const std::string& name) {
    return std::dynamic_pointer_cast<router::message_queue_impl>(
        routing().create_message_queue(name));
  }
};

}  // namespace routing_test
