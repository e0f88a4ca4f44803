// The application object: launch and termination on the main run loop, the exit status, and a
// termination asked for from another thread.
#include "compat/appkit/application.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/corefoundation/run_loop.h"

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;

namespace {

// Logs each callback with the thread it ran on, and adds a mark if the shared application no
// longer names this delegate, so one string comparison covers all three.
class RecordingDelegate : public appkit::ApplicationDelegate {
 public:
  // The log belongs to the test, because the delegate is already gone when the results are
  // checked.
  explicit RecordingDelegate(std::vector<std::string>* calls) : m_calls(calls) {}

  void applicationDidFinishLaunching() override {
    record("launched");
    // Termination from another thread is carried out on the main thread.
    std::thread([] { appkit::Application::shared().terminate(); }).detach();
  }
  void applicationWillTerminate() override {
    record("terminating");
    // A second notification from this nested call would show up as an extra "terminating" entry in
    // the log.
    appkit::Application::shared().terminate();  // part of the same termination
  }
  // A status other than 0 shows that the value comes from the delegate and is not a default.
  int terminationStatus() const override { return 3; }

 private:
  void record(const std::string& what) {
    m_calls->push_back(what + (cf::RunLoop::is_main_thread() ? " on main" : " elsewhere") +
                       (appkit::Application::shared().delegate() == this ? "" : " (no delegate)"));
  }
  std::vector<std::string>* m_calls;
};

TEST(ApplicationTest, RunsTheDelegateOnTheMainLoopUntilTerminatedAndEndsWithItsStatus) {
  std::vector<int> exits;
  // The exit status goes into a list here, so application_main can return and the test can go on
  // to its second round.
  auto previous =
      appkit::Application::set_exit_function([&](int status) { exits.push_back(status); });
  for (int round = 0; round < 2; ++round) {  // a second run in one process starts afresh
    std::vector<std::string> calls;
    bool made = false;
    const int status = appkit::application_main(0, nullptr, [&] {
      made = true;
      return std::make_unique<RecordingDelegate>(&calls);
    });
    EXPECT_TRUE(made);
    EXPECT_EQ(status, 3);
    // The whole list is compared: one launch and one termination, both on the main thread although
    // terminate was called from another.
    EXPECT_EQ(calls, (std::vector<std::string>{"launched on main", "terminating on main"}));
    EXPECT_FALSE(appkit::Application::shared().is_running());
    EXPECT_EQ(appkit::Application::shared().delegate(), nullptr);
  }
  // One exit call per round, each with the delegate's status.
  EXPECT_EQ(exits, (std::vector<int>{3, 3}));
  appkit::Application::set_exit_function(previous);
}

TEST(ApplicationTest, RecordsTheActivationPolicy) {
  auto& application = appkit::Application::shared();
  // The application object is shared by the whole process, so the policy found here is put back at
  // the end.
  const auto before = application.activation_policy();
  for (const auto policy :
       {appkit::ActivationPolicy::accessory, appkit::ActivationPolicy::regular}) {
    EXPECT_TRUE(application.set_activation_policy(policy));
    EXPECT_EQ(application.activation_policy(), policy);
  }
  application.set_activation_policy(before);
}

TEST(ApplicationTest, RecordsActivationRequests) {
  auto& application = appkit::Application::shared();
  // The count runs on across tests in the process, so only the increase of two is checked.
  const int before = application.activation_count();
  application.activate(true);
  EXPECT_TRUE(application.last_activation_ignored_other_apps());
  application.activate(false);
  EXPECT_EQ(application.activation_count(), before + 2);
  EXPECT_FALSE(application.last_activation_ignored_other_apps());
}

}  // namespace
