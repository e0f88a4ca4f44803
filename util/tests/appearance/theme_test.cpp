/*
 * Checks how the appearance is read from the user's global defaults and how a change reaches a
 * callback. Each test has a scratch host root, so the defaults file written there decides what the
 * code sees. A change is announced by a distributed notification that is delivered while the main
 * loop runs, so the tests post first, then run the loop and look at what was recorded.
 */
#include "appearance/theme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "compat/foundation/file_manager.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/notifications.h"

namespace foundation = kelv::compat::foundation;
using kelv::compat::testing::run_loop_until;
using kelv::util::theme::get_system_theme;
using kelv::util::theme::theme_observer;
using namespace std::chrono_literals;

namespace {

constexpr char kChanged[] = "AppleInterfaceThemeChangedNotification";

// The calling user's global defaults under the scratch root.
void write_global_defaults(const std::string& json) {
  const std::string folder = foundation::home_directory_for_current_user() + "/Library/Preferences";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/.GlobalPreferences.json") << json;
}

// Only the name is filled in, so the new appearance has to come from the defaults file, which must
// be written before this call.
void post_change() {
  foundation::DistributedNotificationCenter::default_center().post(kChanged, "", "");
}

TEST(Theme, OnlyTheExactWordDarkGivesTheDarkAppearance) {
  kelv::testing::host_root root;
  EXPECT_EQ(get_system_theme(), "LIGHT_MODE");
  const struct {
    const char* defaults;
    const char* expected;
  } cases[] = {
      {R"({"AppleInterfaceStyle":"Dark"})", "DARK_MODE"},
      {R"({"AppleInterfaceStyle":"dark"})", "LIGHT_MODE"},
      {R"({"AppleInterfaceStyle":"Light"})", "LIGHT_MODE"},
      {R"({"AppleInterfaceStyle":1})", "LIGHT_MODE"},
      {R"({})", "LIGHT_MODE"},
      {R"({"AppleInterfaceStyle":"Dark"})", "DARK_MODE"},
  };
  // Dark comes again after several light answers, which shows that every call follows the current
  // file and no earlier answer sticks.
  for (const auto& c : cases) {
    write_global_defaults(c.defaults);
    EXPECT_EQ(get_system_theme(), c.expected) << c.defaults;
  }
}

TEST(Theme, EachNotificationCallsTheCallbackOnceWithTheCurrentAppearance) {
  kelv::testing::host_root root;
  std::vector<std::string> seen;
  theme_observer observer;
  // A witness observing the same notification tells when it has gone round.
  int witnessed = 0;
  auto witness = foundation::DistributedNotificationCenter::default_center().add_observer(
      kChanged, "", [&](const auto&) { ++witnessed; });

  post_change();  // before a callback is set: calls nothing
  ASSERT_TRUE(run_loop_until([&] { return witnessed == 1; }));
  // The predicate is never true, so the loop runs for the full 100 ms and the observer gets its
  // turn even if the witness was served first.
  run_loop_until([] { return false; }, 100ms);
  observer.listen_for_event([&](const std::string& theme) { seen.push_back(theme); });

  write_global_defaults(R"({"AppleInterfaceStyle":"Dark"})");
  post_change();
  post_change();
  ASSERT_TRUE(run_loop_until([&] { return seen.size() == 2; }));
  write_global_defaults(R"({"AppleInterfaceStyle":"dark"})");
  post_change();
  // The witness also counts the post made before the callback was set, 1 + 2 + 1 = 4, while seen
  // holds the three after it.
  ASSERT_TRUE(run_loop_until([&] { return seen.size() == 3 && witnessed == 4; }));
  run_loop_until([] { return false; }, 100ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"DARK_MODE", "DARK_MODE", "LIGHT_MODE"}));
}

TEST(Theme, NotificationQueuedWhenTheObserverGoesIsNeverDelivered) {
  kelv::testing::host_root root;
  int calls = 0;
  auto observer = std::make_unique<theme_observer>();
  observer->listen_for_event([&](const std::string&) { ++calls; });
  auto witness = foundation::DistributedNotificationCenter::default_center().add_observer(
      kChanged, "", [](const auto&) {});
  post_change();
  // Received by both, delivered by neither: the main loop has not run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits by sleeping, because running the loop would already deliver the notification.
  while (witness->pending() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The witness having its copy does not prove that the observer has one too, so this gives it a
  // little more time.
  std::this_thread::sleep_for(50ms);
  observer.reset();
  run_loop_until([] { return false; }, 150ms);
  EXPECT_EQ(calls, 0);
}

}  // namespace
