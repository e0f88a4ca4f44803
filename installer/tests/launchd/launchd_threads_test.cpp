/*
 * Puts one daemon under parallel load to show that simultaneous connections neither mix up replies
 * nor lose journal entries. The property lists are written before the clients start, and a client
 * then keeps one channel open and sends its requests in turn, waiting for each reply. Failures are
 * added up in an atomic counter, which is checked with the journal after all clients have been
 * joined.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "compat/launchd/channel.h"
#include "daemon_fixture.h"
#include "support/require.h"

namespace {

using kelv::testing::host_root;
using kelv::testing::launchd_daemon;
using nlohmann::json;

// Eight clients load, list and unload jobs of their own in rounds against one daemon.
TEST(LaunchdThreads, ConcurrentRoundsOnDistinctLabels) {
  KELV_REQUIRE(kelv::testing::needs::root());
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  host_root root;
  launchd_daemon daemon(root);
  ASSERT_TRUE(daemon.listening());
  // A job that only waits, so that the rounds measure the daemon and not the job.
  root.write("opt/t/idle", "#!/bin/sh\nexec /bin/sleep 600\n");
  ::chmod((root / "opt/t/idle").c_str(), 0755);
  for (int t = 0; t < kThreads; ++t) {
    const std::string label = "com.kelv.t" + std::to_string(t);
    kelv::testing::write_plist(root, "Library/LaunchDaemons/" + label + ".plist", label,
                               "/opt/t/idle");
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. The counter is shared by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, t] {
      const std::string label = "com.kelv.t" + std::to_string(t);
      const std::string plist = root / ("Library/LaunchDaemons/" + label + ".plist");
      auto channel = kelv::compat::launchd::Channel::connect();
      if (!channel) {
        // A client that cannot connect counts all its 50 rounds as wrong, so the final check fails
        // while the others finish normally.
        wrong += kRounds;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        const auto loaded = channel->request({{"op", "load"}, {"plist", plist}});
        const auto listed = channel->request({{"op", "list"}, {"label", label}});
        const auto unloaded = channel->request({{"op", "unload"}, {"plist", plist}});
        // The && chain tests a reply before looking inside it, and the defaults "" and -1 make a
        // missing field count as wrong.
        const bool right = loaded && loaded->body.value("label", "") == label && listed &&
                           listed->body.contains("job") &&
                           listed->body["job"].value("Label", "") == label && unloaded &&
                           unloaded->body.value("status", -1) == 0;
        if (!right) ++wrong;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto journal = daemon.journal();
  // 8 threads * 50 rounds * 3 requests = 1200 entries.
  EXPECT_EQ(journal.size(), static_cast<std::size_t>(kThreads * kRounds * 3));
  std::size_t ok = 0;
  for (const auto& line : journal) ok += line.find(" ok") != std::string::npos ? 1 : 0;
  EXPECT_EQ(ok, journal.size());
}

}  // namespace
