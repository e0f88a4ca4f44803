// The engine with other threads: the periodic check against the engine's lock, and the builder's
// own downloader against a real server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "downloader/download_job.h"
#include "downloader/downloader.h"
#include "downloader/downloader_config.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace kelv::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using kelv::downloader::ResultCode;

class EngineThreads : public engine_test {};

// A status callback holds the engine's lock while a due tick waits for it and another thread
// stops the engine: every round ends.
TEST_F(EngineThreads, StopEndsWhileADueTickWaitsForTheLockACallbackHolds) {
  // Declared before the engine so that it also covers the engine's teardown; the text is taken
  // only after the engine is gone.
  kelv::testing::log_capture log;
  auto made = engine();
  // Set only during the contended part of a round, so callbacks caused by start() return at once.
  // Atomic because the callback may run on another thread.
  std::atomic<bool> hold{false};
  made->set_status_callback([&](const updates::Status&) {
    if (hold) std::this_thread::sleep_for(40ms);
  });
  auto& timer = pipeline_impl_test_access::timer(*made);
  timer.set_tick_unit(1ms);  // a tick every 60 ms
  made->start();
  for (int round = 0; round < 50; ++round) {
    auto due = timer.get_configuration();
    due.set_next_check_due_timestamp("0");
    timer.set_configuration(due);
    hold = true;
    auto holder = std::async(std::launch::async, [&] {
      // Both states are the same: the call serves only to run the status callback, which then
      // sleeps 40 ms.
      made->modify_state(updates::Status_State_NO_UPDATES, updates::Status_State_NO_UPDATES);
    });
    // The delay cycles through 5, 25, 45 and 65 ms (round 6: 6 % 4 = 2, so 45), which puts the
    // stop request both within the 40 ms sleep and after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 4 * 20));
    auto stopper = std::async(std::launch::async, [&] { made->stop(); });
    ASSERT_EQ(std::future_status::ready, holder.wait_for(60s)) << round;
    ASSERT_EQ(std::future_status::ready, stopper.wait_for(60s)) << round;
    // Cleared before the restart, so start() isn't slowed. After the last round the engine is
    // running again, so reset() destroys a started engine.
    hold = false;
    made->start();
  }
  made.reset();
  const std::string text = log.take();
  // The tick did meet the held lock and gave up on the stop request.
  EXPECT_NE(std::string::npos, text.find("the periodic timer is stopping, scheduled update check "
                                         "skipped"));
}

// A one-shot job: onComplete() hands the result through a promise to the test thread blocked in
// wait().
class recording_job : public kelv::downloader::DownloadJob {
 public:
  explicit recording_job(const std::string& url)
      : DownloadJob([] {
          // The base constructor needs the finished config, so a lambda fills it inside the
          // initializer list.
          kelv::downloader::DownloadJobConfig config;
          config.retryCooldowns = {0};
          config.maxRetries = 0;
          config.countdownStep = 10ms;
          config.progressReportInterval = 50ms;
          return config;
        }()) {
    setUrl(url);
  }
  void onComplete(ResultCode result) override {
    // The body is stored before the promise is fulfilled, so a test that got its result from
    // wait() can read body() without a lock.
    m_body = m_memoryBuffer.str();
    m_done.set_value(result);
  }
  ResultCode wait() {
    // get_future() throws on a second call, so wait() works once per job. A timeout is reported as
    // Failed and can't pass for Success.
    auto future = m_done.get_future();
    return future.wait_for(60s) == std::future_status::ready ? future.get() : ResultCode::Failed;
  }
  std::string body() const { return m_body; }

 private:
  std::promise<ResultCode> m_done;
  std::string m_body;
};

TEST_F(EngineThreads, BuiltDownloaderIsStartedAndKeepsRedirectsToTheAllowedHosts) {
  root.write_facts(R"({"tls_ca_file": ")" + kelv::testing::test_ca::get().server().pem("ca") +
                   "\"}");
  kelv::testing::scratch_dir www;
  kelv::testing::write_file(www / "file", "served");
  kelv::testing::test_server server(
      www.path(), {{"main", "tls13", "127.0.0.1"}, {"other", "tls13", "127.0.0.2"}},
      R"({"/hop": [{"status": 302, "location": "https://127.0.0.1:{main}/file"}],
          "/far": [{"status": 302, "location": "https://127.0.0.2:{other}/file"}]})");
  ASSERT_TRUE(server.running());
  auto config = configuration();
  // With no downloader in the configuration the builder has to make its own; the check below
  // confirms it isn't the fixture's.
  config->downloader = nullptr;
  config->allowed_hosts = {"https://" + server.authority("main")};
  pipeline_impl_builder builder(config);
  const auto built = builder.get_downloader();
  ASSERT_NE(nullptr, built);
  EXPECT_NE(downloader, built);

  // Starts on a host that isn't on the allowed list and is redirected to one that is. It succeeds,
  // so the list restricts redirect targets, not the job's first URL.
  auto there = std::make_shared<recording_job>(server.url("other", "/hop"));
  built->downloadToMemory(there);
  EXPECT_EQ(ResultCode::Success, there->wait());
  EXPECT_EQ("served", there->body());

  auto away = std::make_shared<recording_job>(server.url("main", "/far"));
  built->downloadToMemory(away);
  EXPECT_NE(ResultCode::Success, away->wait());
  EXPECT_EQ("", away->body());
  int on_other = 0;
  // Each comparison adds 0 or 1. Had the "/far" redirect been followed, "/file" on this listener
  // would make the count 2.
  for (const auto& request : server.requests()) on_other += request["listener"] == "other";
  EXPECT_EQ(1, on_other);  // the first request's own "/hop" only

  builder.set_downloader(downloader);
  EXPECT_EQ(downloader, builder.get_downloader());
}

TEST(BuilderDownloaderConfig, AccelerationPairOnlyWithAnAllowedAcceleratedHost) {
  auto config = std::make_shared<pipeline_configuration>(
      "/nowhere", "app", "https://a.example", "public", "", "12.0.0", "", "",
      std::vector<std::string>{"https://a.example", "https://fast.example"},
      pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>{}, false, nullptr);
  struct row {
    const char* accelerated;
    const char* source;
    bool used;
  };
  // The last row passes although the source host isn't on the allowed list: only the accelerated
  // host is looked up there. With either half empty, or the accelerated host not listed, both
  // fields stay empty.
  for (const auto& r : {row{"", "", false}, row{"https://fast.example", "", false},
                        row{"", "https://bucket.example", false},
                        row{"https://slow.example", "https://bucket.example", false},
                        row{"https://fast.example", "https://bucket.example", true}}) {
    kelv::testing::log_capture log;
    const auto made = pipeline_impl_builder::downloader_config(*config, r.accelerated, r.source);
    EXPECT_EQ(config->allowed_hosts, made.allowedHosts);
    EXPECT_EQ(r.used ? r.accelerated : "", made.acceleratedHost) << r.accelerated;
    EXPECT_EQ(r.used ? r.source : "", made.sourceHost) << r.accelerated;
    // Converted to std::string because == on two const char* would compare addresses. Only this
    // row may log the refusal; a half-filled pair is dropped without that message.
    const bool refused = std::string(r.accelerated) == "https://slow.example";
    EXPECT_EQ(refused, log.take().find("is not an allowed pipeline host") != std::string::npos);
  }
}

}  // namespace
}  // namespace kelv::pipeline::testing
