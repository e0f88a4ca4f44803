#pragma once
// Shared pieces of the download tests: an engine stand-in that records what groups and jobs tell
// it, a group that records its hooks and results, a test root whose host facts trust the test
// authority, and the document paths of the test server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../fixtures/text_handler.h"
#include "download/download_group.h"
#include "download/json_download_jobs.h"
#include "download/pipeline_download_context.h"
#include "downloader/downloader.h"
#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "null_context.h"
#include "pipeline_configuration.h"
#include "support/host_root.h"
#include "support/test_ca.h"
#include "utils/string.h"

namespace kelv::pipeline::testing {

using recording_handler = text_handler;

// Records the errors and reports it is given; the channel's password can be changed.
class recording_context : public null_download_context {
 public:
  explicit recording_context(const std::string& host = "https://updates.example.invalid",
                             const std::vector<std::string>& allowed = {})
      : null_download_context(host, allowed) {}

  kelv::protocol::updates::Channel channel() override {
    std::lock_guard lock(mutex);
    return stored_channel;
  }
  void set_error(int code, const std::string& message) override {
    std::lock_guard lock(mutex);
    errors.emplace_back(code, message);
  }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return handler; }

  std::vector<std::pair<int, std::string>> taken_errors() {
    std::lock_guard lock(mutex);
    return errors;
  }
  void set_password(const std::string& password) {
    std::lock_guard lock(mutex);
    stored_channel.set_password(password);
  }

  std::mutex mutex;
  std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
  std::vector<std::pair<int, std::string>> errors;
};

// A group that records its hooks ("download", "uncompress") and what its document jobs hand it.
class recording_group : public download_group,
                        public check_result_receiver,
                        public details_result_receiver {
 public:
  using download_group::download_group;
  using download_group::has_running_job_of_type;

  void on_next_build_id(const std::string& build_id) override {
    std::lock_guard lock(mutex);
    build_ids.push_back(build_id);
  }
  void on_next_depository(const update_details& next) override {
    std::lock_guard lock(mutex);
    details.push_back(next);
  }
  std::vector<std::string> hooks() {
    std::lock_guard lock(mutex);
    return hook_calls;
  }
  // Waits until `count` download completions were seen.
  bool wait_completions(std::size_t count,
                        std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return completions >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> hook_calls;
  std::size_t completions = 0;
  std::vector<std::string> build_ids;
  std::vector<update_details> details;

 protected:
  void on_download_complete() override {
    std::lock_guard lock(mutex);
    hook_calls.push_back("download");
    ++completions;
    changed.notify_all();
  }
  void on_uncompress_complete() override {
    std::lock_guard lock(mutex);
    hook_calls.push_back("uncompress");
  }
};

inline std::string ca_facts() {
  return R"({"tls_ca_file": ")" + kelv::testing::test_ca::get().server().pem("ca") + "\"}";
}

// Shortens the pipeline's countdown step for the test's lifetime.
class short_countdowns {
 public:
  short_countdowns() : m_saved(download_countdown_step()) {
    set_download_countdown_step(std::chrono::milliseconds(1));
  }
  ~short_countdowns() { set_download_countdown_step(m_saved); }

 private:
  std::chrono::milliseconds m_saved;
};

}  // namespace kelv::pipeline::testing
