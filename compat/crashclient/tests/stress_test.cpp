/*
 * Runs eight capturing threads against two threads that keep changing tags, extras and
 * breadcrumbs, then compares the ids the captures returned with the ids found on disk. The order
 * at the end matters: the capturers are joined, the writers stopped, the client shut down, and
 * only then is the spool read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compat/crashclient/sentry.h"
#include "compat/crashclient/tuning.h"
#include "envelope_split.h"
#include "support/host_root.h"

namespace {

// Every capture writes an envelope to the spool: the sanitizers make each one many times slower,
// and eight threads racing through a few hundred captures each still meet the scope writers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCaptures = 150;
#else
constexpr int kCaptures = 1000;
#endif

TEST(NativeClientThreads, ConcurrentCapturesKeepEveryIdOnceWhileTheScopeChanges) {
  constexpr int kThreads = 8;
  kelv::testing::host_root root;
  const std::string database = root / "db";
  auto roomy = kelv::compat::crashclient::current_tuning();
  // Leaves room for all captures, 8 * 1000 = 8000 or 1200 under the sanitizers; a full spool would
  // refuse events and return nil ids.
  roomy.spool_limit = kThreads * kCaptures;
  const auto previous = kelv::compat::crashclient::set_tuning(roomy);
  sentry_options_t* options = sentry_options_new();
  sentry_options_set_database_path(options, database.c_str());
  ASSERT_EQ(sentry_init(options), 0);

  std::atomic<bool> done{false};
  std::vector<std::thread> scope_writers;
  for (int w = 0; w < 2; ++w) {
    scope_writers.emplace_back([&, w] {
      for (int i = 0; !done; ++i) {
        sentry_set_tag(("tag" + std::to_string(i % 5)).c_str(), std::to_string(i).c_str());
        sentry_add_breadcrumb(
            sentry_value_new_breadcrumb("default", ("crumb " + std::to_string(w)).c_str()));
        sentry_value_t extra = sentry_value_new_object();
        sentry_value_set_by_key(extra, "i", sentry_value_new_int32(i));
        // Hands over the only reference to extra, so the loop must neither release it nor touch it
        // again.
        sentry_set_extra("counter", extra);
      }
    });
  }
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::thread> capturers;
  for (int t = 0; t < kThreads; ++t) {
    capturers.emplace_back([&] {
      // Collected per thread and merged once at the end, so that the test's own mutex does not
      // serialise the captures.
      std::vector<std::string> mine;
      for (int i = 0; i < kCaptures; ++i) {
        const sentry_uuid_t id = sentry_capture_event(
            sentry_value_new_message_event(SENTRY_LEVEL_ERROR, "stress", "event"));
        char text[37];
        sentry_uuid_as_string(&id, text);
        std::string hex = text;
        // Stored events carry the id as 32 digits without dashes, while the text form has 36
        // characters.
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        mine.push_back(hex);
      }
      std::lock_guard lock(mutex);
      ids.insert(ids.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : capturers) thread.join();
  // Set only after the capturers are done, so the scope keeps changing until the last capture.
  done = true;
  for (auto& thread : scope_writers) thread.join();
  sentry_shutdown();
  kelv::compat::crashclient::set_tuning(previous);

  const std::set<std::string> returned(ids.begin(), ids.end());
  EXPECT_EQ(returned.size(), ids.size()) << "an id was returned twice";
  // Thirty-two zeros are the nil id, which would mean a capture was refused.
  EXPECT_EQ(returned.count(std::string(32, '0')), 0u);
  std::set<std::string> stored;
  for (const auto& envelope : kelv::testing::spooled_envelopes(database)) {
    ASSERT_TRUE(envelope.complete);
    const auto event = nlohmann::json::parse(envelope.payloads.at(0), nullptr, false);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["event_id"], envelope.header["event_id"]);
    EXPECT_TRUE(stored.insert(event["event_id"].get<std::string>()).second);
  }
  // Equality checks both directions: no returned id is missing on disk, and no stored event has an
  // id that was not returned.
  EXPECT_EQ(stored, returned);
}

}  // namespace
