#pragma once
// An engine over its own storage folder under a fresh host root, with a downloader that is not
// started, a reporting handler and a status callback that record what they are given.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/downloader.h"
#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "pipeline_impl/pipeline_impl_builder.h"
#include "storage/pipeline_storage.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/wait.h"

namespace kelv::pipeline {

// Reaches the engine's deferred query for the tests.
class pipeline_impl_test_access {
 public:
  static void request_depot_query(pipeline_impl& engine) {
    utils::threading::WriterLockGuard guard(engine);
    engine.m_depot_query.request();
  }
  static periodic_update_timer& timer(pipeline_impl& engine) { return engine.m_periodic_timer; }
  static bool depot_requests_polling(pipeline_impl& engine) {
    utils::threading::ReaderLockGuard guard(engine);
    return engine.m_depot_query.pending();
  }
  static void set_update_enabled(pipeline_impl& engine, bool enabled) {
    utils::threading::WriterLockGuard guard(engine);
    engine.m_update_enabled = enabled;
  }
  static void process_feature_config(pipeline_impl& engine) {
    utils::threading::WriterLockGuard guard(engine);
    engine._process_feature_config_depot(kelv::protocol::updates::Depot_Usage_NEXT);
  }
  // Before the engine's first offline load.
  static void set_offline_keys_wait(pipeline_impl& engine, std::chrono::nanoseconds wait) {
    engine.m_offline_keys_wait = wait;
  }
  static void lock_undisclosed(pipeline_impl& engine) {
    utils::threading::WriterLockGuard guard(engine);
    engine._lock_depots_with_undisclosed_keys(kelv::protocol::updates::Depot_Usage_NEXT);
  }
};

}  // namespace kelv::pipeline

namespace kelv::pipeline::testing {

namespace updates = kelv::protocol::updates;

// Records every error report as "tag|format|code|message".
class recording_handler : public ireporting_handler {
 public:
  void report_info(const char*, const char*, ...) override {}
  void report_error(const char* tag, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    const int code = va_arg(args, int);
    const char* message = va_arg(args, const char*);
    va_end(args);
    std::lock_guard lock(m_mutex);
    m_reports.push_back(std::string(tag) + "|" + format + "|" + std::to_string(code) + "|" +
                        message);
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(m_mutex);
    return m_reports;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_reports;
};

// Copies of every status the callback is given. The callback shares what it records: an engine
// whose last reference goes on a download thread reports its stop from its destructor, which may
// still run after the test (and this recorder) has ended.
class status_recorder {
 public:
  pipeline_impl::status_callback_t callback() {
    return [seen = m_seen](const updates::Status& status) {
      std::lock_guard lock(seen->mutex);
      seen->statuses.push_back(status);
    };
  }
  std::vector<updates::Status> seen() {
    std::lock_guard lock(m_seen->mutex);
    return m_seen->statuses;
  }

 private:
  struct shared {
    std::mutex mutex;
    std::vector<updates::Status> statuses;
  };
  std::shared_ptr<shared> m_seen = std::make_shared<shared>();
};

inline unsigned mode_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Threads of this process whose kernel name is `name` (the kernel keeps 15 bytes of it).
inline int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    count += text == name.substr(0, 15);
  }
  ::closedir(tasks);
  return count;
}

// Engines a test made. A download still in flight keeps its engine alive past the test body: a
// fixture waits for every engine it made to be released before its host root goes.
class engine_tracker {
 public:
  const std::shared_ptr<pipeline_impl>& track(const std::shared_ptr<pipeline_impl>& engine) {
    m_engines.push_back(engine);
    return engine;
  }
  bool wait_released() const {
    return kelv::testing::wait_for(
        [&] {
          return std::all_of(m_engines.begin(), m_engines.end(),
                             [](const auto& engine) { return engine.expired(); });
        },
        std::chrono::seconds(60));
  }

 private:
  std::vector<std::weak_ptr<pipeline_impl>> m_engines;
};

class engine_test : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(engines.wait_released()); }

  std::shared_ptr<pipeline_configuration> configuration(
      pipeline_feature_flags flags = {},
      std::shared_ptr<kelv::downloader::Downloader> preset = nullptr) {
    return std::make_shared<pipeline_configuration>(
        folder, "app", "https://default.example", "public", "default-password", "12.0.0", "", "",
        std::vector<std::string>{"https://default.example", "https://allowed.example"}, flags,
        handler, false, preset ? preset : downloader);
  }
  std::shared_ptr<pipeline_impl> engine(pipeline_feature_flags flags = {}) {
    auto made = pipeline_impl_builder::create(configuration(flags));
    made->set_status_callback(recorder.callback());
    return engines.track(made);
  }
  std::string path(const std::string& name) const { return folder + "/" + name; }
  void put(const std::string& name, const std::string& text) const {
    kelv::testing::write_file(path(name), text);
  }

  kelv::testing::host_root root;
  const std::string folder = root.path() + "/var/root/store";
  std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
  std::shared_ptr<kelv::downloader::Downloader> downloader =
      kelv::downloader::Downloader::createDownloader({}, false);
  status_recorder recorder;
  engine_tracker engines;
};

}  // namespace kelv::pipeline::testing
