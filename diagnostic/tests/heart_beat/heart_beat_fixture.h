/*
 * Gives each test a listener whose surroundings it can steer and observe. A test hands probes to
 * the listener, either registered by name or as a list built by entries(); the listener asks them,
 * and a gate inside an answer can hold that question open. What the listener decides comes back as
 * log records in line_sink, where events() picks out the crash reports. Timings, listener, flags
 * and crash reporter are process-wide, so SetUp and TearDown must set and clear them around each
 * test.
 */
#pragma once
// Test fixture of the heart-beat listener tests: scaled timings, a crash reporter that logs its
// events, a log sink that may be read while other threads log, and sources that answer as told.

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "diagnostic/heart_beat_listener.h"
#include "feature_flags/features.h"
#include "sentry/src/sentry.h"
#include "support/host_root.h"
#include "support/wait.h"

namespace heart_beat_test {

namespace diagnostic = kelv::diagnostic;
using namespace std::chrono_literals;
using features = kelv::util::feature_flags::features;

// Every record as "<level>|<message>", readable while other threads log.
class line_sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under the lock, so callers can search it while other threads go on
  // logging.
  std::vector<std::string> records() {
    std::lock_guard lock(m_records_mutex);
    return m_records;
  }
  // How many records contain `text`.
  int count(const std::string& text) {
    // Counts records, not occurrences: a record holding the text twice adds 1.
    int found = 0;
    for (const auto& record : records()) found += record.find(text) != std::string::npos ? 1 : 0;
    return found;
  }
  // The events the crash reporter was given, as it logs them.
  std::vector<std::string> events() {
    std::vector<std::string> found;
    for (const auto& record : records()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (record.rfind("info|Sentry ", 0) == 0) found.push_back(record);
    }
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::lock_guard lock(m_records_mutex);
    m_records.emplace_back(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::mutex m_records_mutex;
  std::vector<std::string> m_records;
};

// Holds the questions that reach it until opened.
class gate {
 public:
  // Counts the arrival before blocking, so a test can see that a question is stuck. The wait
  // releases the mutex, which lets open() and arrived() in meanwhile.
  void pass() {
    std::unique_lock lock(m_mutex);
    ++m_arrived;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  void open() {
    std::lock_guard lock(m_mutex);
    // The flag stays set, so a pass() that comes after open() returns at once.
    m_open = true;
    m_changed.notify_all();
  }
  int arrived() {
    std::lock_guard lock(m_mutex);
    return m_arrived;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  int m_arrived = 0;
};

// A source answering with `answer()` (true unless set), counting its questions.
class probe final : public diagnostic::heart_beat_source {
 public:
  // Counts the question before answering, so one that hangs or throws is counted too.
  bool heart_beat(diagnostic::heart_beat_check_type) override {
    ++asked;
    std::function<bool()> current;
    {
      std::lock_guard lock(m_mutex);
      // Copied under the lock but called outside it: an answer blocked in a gate would otherwise
      // block answer() as well.
      current = m_answer;
    }
    return current ? current() : true;
  }
  void answer(std::function<bool()> answer) {
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
  }
  void answer_always(bool healthy) {
    answer([healthy] { return healthy; });
  }

  // Atomic because the tests read it while the listener's thread may be adding to it.
  std::atomic<int> asked{0};

 private:
  std::mutex m_mutex;
  std::function<bool()> m_answer;
};

class listener_test : public ::testing::Test {
 protected:
  listener_test() : m_previous(spdlog::default_logger()), m_sink(std::make_shared<line_sink>()) {
    m_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l|%v", spdlog::pattern_time_type::local, std::string()));
    auto logger = std::make_shared<spdlog::logger>("", m_sink);
    // The tests also look for debug records, which a higher level would drop.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Runs after TearDown, so what the listener logs while it is destroyed still lands in the sink.
  ~listener_test() override { spdlog::set_default_logger(m_previous); }

  void SetUp() override {
    // A client that is never started keeps its events and logs each one.
    kelv::crash_reporting::sentry::create_singleton(
        "https://0123456789abcdef0123456789abcdef@127.0.0.1:9/1");
    diagnostic::heart_beat_timings scaled;
    scaled.initial_delay = 100ms;
    // With 60 s between sweeps, a short test sees just the one after the initial delay.
    scaled.check_period = 60s;
    scaled.test_check_period = 60s;
    scaled.answer_timeout = 20s;
    scaled.test_answer_timeout = 20s;
    scaled.power_event_wait = 1s;
    diagnostic::heart_beat_listener::set_timings(scaled);
  }
  void TearDown() override {
    // The listener goes first, while the flags and the crash reporter that its checks use still
    // exist.
    diagnostic::heart_beat_listener::s_instance.reset();
    features::s_instance.reset();
    kelv::crash_reporting::sentry::s_instance.reset();
    diagnostic::heart_beat_listener::set_timings({});
  }

  // Changes the current values in place, so fields the test leaves alone keep their scaled
  // setting. Call it before creating the listener.
  static void set_timings(const std::function<void(diagnostic::heart_beat_timings&)>& change) {
    auto timings = diagnostic::heart_beat_listener::timings();
    change(timings);
    diagnostic::heart_beat_listener::set_timings(timings);
  }
  static void set_flag(const std::string& name, bool value) {
    features::create_singleton();
    features::s_instance->add_feature_definition(name, value);
  }
  static diagnostic::heart_beat_listener& started_listener() {
    diagnostic::heart_beat_listener::create_singleton("backend");
    diagnostic::start_heart_beat_listener();
    return *diagnostic::heart_beat_listener::s_instance;
  }
  static std::vector<diagnostic::heart_beat_source_entry> entries(
      const std::vector<std::pair<std::string, std::shared_ptr<probe>>>& sources) {
    std::vector<diagnostic::heart_beat_source_entry> made;
    for (const auto& [name, source] : sources) {
      // The power event flag is copied here; setting it on the probe later does not change this
      // entry.
      made.push_back({name, source, source->check_on_power_event});
    }
    return made;
  }
  static std::vector<std::filesystem::path> dumps() {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(kelv::configuration::paths::dump_folder(), error)) {
      found.push_back(entry.path().filename());
    }
    return found;
  }

  line_sink* log() { return m_sink.get(); }

  kelv::testing::host_root root;

 private:
  std::shared_ptr<spdlog::logger> m_previous;
  std::shared_ptr<line_sink> m_sink;
};

}  // namespace heart_beat_test
