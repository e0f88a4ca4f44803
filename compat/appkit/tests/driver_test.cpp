/*
 * Checks how a driver runs a user's script and single lines: which files it refuses, where it
 * stops and what it logs. The script tests write below a temporary host root, at a path made from
 * the process's user id, and require root. recorded_driver gives "click" and "advance" actions
 * that only note their words, so a test can compare what ran with what was logged.
 */
#include "compat/appkit/driver.h"

#include "compat/appkit/toolkit.h"
#include "compat/corefoundation/run_loop_clock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"

namespace appkit = kelv::compat::appkit;

namespace {

// The actions capture `this`, so an object must stay where it was made.
struct recorded_driver {
  recorded_driver() {
    for (const char* name : {"click", "advance"}) {
      driver.set_command(name, [this, name](const std::vector<std::string>& words) {
        std::string line = name;
        // Words are joined by single spaces, so "click  ok  " is noted as "click ok".
        for (const auto& word : words) line += " " + word;
        ran.push_back(line);
        return true;
      });
    }
  }
  appkit::Driver driver;
  std::vector<std::string> ran;
};

TEST(Driver, ScriptOfTheWrongOwnerOrModeIsIgnored) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  const std::string script =
      root / ("etc/kelv/ui-driver/" + std::to_string(::getuid()) + ".script");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* reason;
  };
  // Each case breaks one condition only: the first file is root's but has mode 0664, the second
  // has mode 0644 but another owner.
  const Case cases[] = {
      {"group-writable", 0664, 0, "writable by group or others"},
      {"owned by nobody", 0644, 65534, "not owned by root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("etc/kelv/ui-driver/" + std::to_string(::getuid()) + ".script", "click ok\n");
    // The mode is set explicitly, since the one a new file gets depends on the umask.
    ASSERT_EQ(::chmod(script.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(script.c_str(), c.owner, 0), 0);
    recorded_driver d;
    kelv::testing::log_capture log;
    EXPECT_EQ(d.driver.run_user_script(), 0);
    EXPECT_TRUE(d.ran.empty());
    EXPECT_EQ(log.take(), "warning|Ignoring UI driver script " + script + ": " + c.reason);
  }
}

TEST(Driver, UnknownCommandStopsTheScriptAtItsLine) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  const std::string relative = "etc/kelv/ui-driver/" + std::to_string(::getuid()) + ".script";
  root.write(relative, "# a comment\nclick ok\n\nadvance 250\njump there\nclick cancel\n");
  ASSERT_EQ(::chmod((root / relative).c_str(), 0644), 0);
  recorded_driver d;
  kelv::testing::log_capture log;
  // The result counts the lines passed before the failure, 4, not the two commands that ran;
  // "click cancel" is never reached.
  EXPECT_EQ(d.driver.run_user_script(), 4);
  EXPECT_EQ(d.ran, (std::vector<std::string>{"click ok", "advance 250"}));
  EXPECT_EQ(log.take(), "error|" + (root / relative) + " line 5: unknown command 'jump'");
}

TEST(Driver, KnownCommandWithoutAnActionFails) {
  recorded_driver d;
  kelv::testing::log_capture log;
  // The driver knows the name "snapshot", but no action was set for it here, so the message
  // differs from that of an unknown command.
  EXPECT_FALSE(d.driver.run_line("snapshot"));
  EXPECT_TRUE(d.driver.run_line("click  ok  "));
  EXPECT_EQ(d.ran, std::vector<std::string>{"click ok"});
  EXPECT_EQ(log.take(), "error|driver: command 'snapshot' is not available");
}

TEST(Driver, ClockCommandsEndAnimationsOnTime) {
  // The run loop clock is shared, so the test puts the earlier one back at its end.
  const auto previous = kelv::compat::cf::run_loop_clock();
  appkit::Driver driver;
  driver.add_clock_commands();
  kelv::testing::log_capture log;
  // Advancing is refused until "clock manual" has switched the clock over.
  EXPECT_FALSE(driver.run_line("advance 10"));
  EXPECT_TRUE(driver.run_line("clock manual"));
  appkit::Layer layer;
  int ended = 0;
  // The animation lasts 0.5 seconds, or 500 ms: 499 leave it running and 1 more ends it.
  layer.add_animation({"opacity", 0.5, 1, [&] { ++ended; }}, "fade");
  EXPECT_TRUE(driver.run_line("advance 499"));
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(driver.run_line("advance 1"));
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(driver.run_line("advance soon"));
  kelv::compat::cf::set_run_loop_clock(previous);
}

}  // namespace
