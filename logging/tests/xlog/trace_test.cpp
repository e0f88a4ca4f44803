// Settings, console lines, tag filtering and the tag notifications of the trace entry points.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>

#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/distributed_notifications.h"
#include "compat/foundation/process_info.h"
#include "compat/foundation/user_defaults.h"
#include "named_mutex/named_mutex.h"
#include "support/nobody.h"
#include "support/notifications.h"
#include "support/require.h"
#include "xlog/log_buffer.h"
#include "xlog/xlog.h"
#include "xlog_child.h"

namespace {

using xlog_test::captured;
using xlog_test::in_child;

// Drives the trace entry points under different settings and compares what reaches the console,
// the system log and notification observers. The settings are written before the fork, because the
// library reads them at its first trace. In the child, initialise usually runs first inside a
// capture, so that the start banner is out of the way and console_of then returns just the line of
// a single trace. The notification tests also turn the child's run loop, since posts arrive
// through it.
constexpr const char* kShutdownSignature = "static void xlog::LogBuffer::shutdown()";

// A first trace that reaches no output: it reads the settings and initialises the library.
void initialise() { xlog::xTrace2a("", 9, "void warm_up()", "%s", "warm-up"); }

// An empty result means the trace was filtered out. Call initialise before this in the same
// process, or the banner is mixed into the result. The format should take at most the one string
// argument.
std::string console_of(const char* tag, unsigned level, const char* signature, const char* format,
                       const char* argument = "") {
  return captured(1, [&] { xlog::xTrace2a(tag, level, signature, format, argument); });
}

TEST(XlogSettings, EnableSwitchesAndTypesAsTheSettingsFileSays) {
  xlog_test::home home;
  // "logging" wins over "enableLogging", and "loggingOutput" over "tracingOutput". A value of the
  // wrong type, such as "3" for a level or 0 for a switch, counts as not set, and a file that is
  // not JSON as empty.
  const struct {
    const char* file;
    bool enabled;
    unsigned level;
    unsigned output;
  } cases[] = {
      {"{}", true, 1, 8},
      {R"({"com.kelvora.xlog.enableLogging": false})", false, 1, 8},
      {R"({"com.kelvora.xlog.logging": true, "com.kelvora.xlog.enableLogging": false})", true, 1,
       8},
      {R"({"com.kelvora.xlog.logging": false, "com.kelvora.xlog.enableLogging": true})", false, 1,
       8},
      {R"({"com.kelvora.xlog.loggingLevel": "3", "com.kelvora.xlog.logging": 0})", true, 1, 8},
      {R"({"com.kelvora.xlog.loggingLevel": 3, "com.kelvora.xlog.tracingOutput": 5})", true, 3, 5},
      {R"({"com.kelvora.xlog.loggingOutput": 1, "com.kelvora.xlog.tracingOutput": 5})", true, 1, 1},
      {"not json", true, 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    home.settings(c.file);
    // The arguments of these three calls are the fallbacks, which is why the first and last cases
    // expect true, 1 and 8. The getters read the file afresh for each case, so no child is needed.
    EXPECT_EQ(xlog::IsLogEnabled(true), c.enabled);
    EXPECT_EQ(xlog::GetTracingLevel(1), c.level);
    EXPECT_EQ(xlog::GetTracingOutput(8), c.output);
  }
  home.settings(R"({"com.kelvora.xlog.logTagLevel": 5})");
  EXPECT_EQ(xlog::GetLogTagLevel(3), 5u);
}

TEST(XlogSettings, ConsoleLineOfTheSettingsFileAndEchoOfTheDefaults) {
  xlog_test::home home;
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 1})");
  in_child([&] {
    // The first trace has level 9 and is not printed itself, but it starts the library, which
    // prints its banner.
    std::string banner = captured(1, initialise);
    EXPECT_NE(banner.find("procname="), std::string::npos) << banner;
    EXPECT_EQ(console_of("xlog", 0, kShutdownSignature, "%s", "joining log thread"),
              "ERROR - LogBuffer::shutdown joining log thread\n");
  });

  // The same key in the application's own defaults domain is echoed to the system log.
  kelv::testing::write_file(
      kelv::compat::foundation::preferences_file(home.path(), "xlogtests"),
      R"({"com.kelvora.xlog.loggingOutput": 1, "com.kelvora.xlog.logging": true})");
  // The library's own file is emptied so that the values can come only from the application's
  // domain.
  home.settings("{}");
  in_child([&] {
    // Must come before the first trace, which reads the settings.
    kelv::compat::foundation::set_application_domain("xlogtests");
    // The inner capture swallows the banner on descriptor 1; the outer one keeps the echo on
    // descriptor 2.
    const std::string echo = captured(2, [] { captured(1, initialise); });
    const std::string prefix =
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" + kelv::compat::foundation::process_name() +
        "\\[" + std::to_string(::getpid()) + "\\] xLog: reading com\\.kelvora\\.xlog\\.";
    // The setting is a JSON true but is echoed as 1.
    EXPECT_TRUE(std::regex_search(echo, std::regex(prefix + R"(logging, value = 1\n)"))) << echo;
    EXPECT_TRUE(std::regex_search(echo, std::regex(prefix + R"(loggingOutput, value = 1\n)")))
        << echo;
    // Shows that the value is applied as well as echoed; the default would be 8.
    EXPECT_EQ(xlog::gTracingOutput.load(), 1u);
  });
}

TEST(XlogSettings, WithoutSettingsTheNamedMutexWritesNothing) {
  xlog_test::home home;
  in_child([&] {
    // Logging is on, so the silence checked below comes from the default output, memory, and not
    // from a disabled library.
    EXPECT_TRUE(xlog::GetLoggingEnabled());
    std::string out;
    const std::string err = captured(2, [&] {
      // The captures are nested so that both descriptors are watched during the same lock and
      // unlock.
      out = captured(1, [] {
        kelv::util::NamedMutex mutex("xlog_quiet", 0, false);
        mutex.lock();
        mutex.unlock();
      });
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(xlog::gTracingOutput.load(), 8u);
    // Even the folder must be missing: it is not created unless the file output is used.
    EXPECT_FALSE(std::filesystem::exists(home.log_folder()));
  });
}

TEST(XlogConsole, FormatTagsAndNamesInTheLine) {
  xlog_test::home home;
  // Tag level 9 lets the level 9 case through to the console.
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 1, "com.kelvora.xlog.logTagLevel": 9})");
  in_child([&] {
    captured(1, initialise);
    // A start that looks like a tag stays in the text. A start that repeats the function name is
    // dropped: "shutdown: x" loses 8 characters, and ": x" follows the full name and a space. The
    // repeated part may also be qualified, as "b::c" in a::b::c.
    const struct {
      const char* signature;
      const char* format;
      unsigned level;
      std::string line;
    } cases[] = {
        {"void f()", "-net- link %s", 0, "ERROR - f -net- link x\n"},
        {"void f()", "--x- a%s", 0, "ERROR - f --x- ax\n"},
        {"void f()", "-a b- c%s", 0, "ERROR - f -a b- cx\n"},
        {"void f()", "-net-x%s", 0, "ERROR - f -net-xx\n"},
        {kShutdownSignature, "shutdown: %s", 1, "WARNING - LogBuffer::shutdown : x\n"},
        {kShutdownSignature, "LogBuffer::shutdown %s", 2, "INFO - LogBuffer::shutdown x\n"},
        {"void a::b::c()", "b::c %s", 3, "DEBUG - a::b::c x\n"},
        {"void f()", "%s", 9, "VERBOSE - f x\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.format);
      EXPECT_EQ(console_of("", c.level, c.signature, c.format, "x"), c.line);
    }
  });
}

TEST(XlogConsole, DisabledLibraryWritesNothing) {
  xlog_test::home home;
  // The console output is selected, so an empty capture can only be due to the switch.
  home.settings(R"({"com.kelvora.xlog.logging": false, "com.kelvora.xlog.loggingOutput": 1})");
  in_child([&] {
    const std::string out = captured(1, [] {
      EXPECT_TRUE(xlog::xTrace2a("", 0, "void f()", "%s", "nothing"));
      // xAssert returns whether the condition failed, even with the library disabled, so callers
      // can rely on the result.
      EXPECT_TRUE(xlog::xAssert(false, "x != 0", "file.cpp", 12));
      EXPECT_FALSE(xlog::xAssert(true, "x != 0", "file.cpp", 12));
    });
    EXPECT_FALSE(xlog::GetLoggingEnabled());
    EXPECT_EQ(out, "");
  });
}

TEST(XlogTags, ExpressionsTagsAndLevelsAgainstTheConsole) {
  xlog_test::home home;
  // Printed for: net at 1, 2; usb at 1, 2; untagged at 1, 2 (level 4 never: tag level 3).
  const struct {
    // net2 and usb2 say whether the tag passes at level 2. A lone "+net" shuts out no other tag,
    // "-*" shuts out those not added again, and with no expression at all tagged traces stop at
    // level 1.
    const char* expression;
    bool net2, usb2;
  } cases[] = {
      {"-* +net", true, false},
      {"-usb", true, false},
      {"+net", true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    home.settings(
        std::string(R"({"com.kelvora.xlog.loggingOutput": 1, "com.kelvora.xlog.logTags": ")") +
        c.expression + "\"}");
    // One child for each expression, since a process reads its settings once.
    in_child([&] {
      captured(1, initialise);
      for (const char* tag : {"net", "usb", ""}) {
        for (unsigned level : {1u, 2u, 4u}) {
          SCOPED_TRACE(std::string(tag) + " at " + std::to_string(level));
          // For the untagged trace this picks usb2, but the value is not used, as the empty tag
          // passes at level 2 anyway.
          const bool tagged_pass = std::string(tag) == "net" ? c.net2 : c.usb2;
          // Example: with "-usb", the tag "usb" at level 2 has tagged_pass false and is not empty,
          // so no line is expected; at level 1 it is printed regardless.
          const bool expected =
              level == 1 || (level == 2 && (std::string(tag).empty() || tagged_pass));
          const std::string line = console_of(tag, level, "void f()", "%s", "m");
          EXPECT_EQ(line.empty(), !expected) << line;
        }
      }
      // After disableTagFiltering every tag passes.
      captured(1, xlog::disableTagFiltering);
      EXPECT_NE(console_of("usb", 2, "void f()", "%s", "m"), "");
    });
  }
}

// The user information of "com.kelvora.xlog.info" posts received by `observer` in this process.
class Received {
 public:
  // The callback keeps a pointer to this object, so it must stay at its address while registered.
  // Posts are delivered through the run loop of the thread that constructs it, so nothing arrives
  // until that loop runs.
  Received() {
    m_observer =
        kelv::compat::foundation::DistributedNotificationCenter::default_center().add_observer(
            "com.kelvora.xlog.info", "",
            [this](const kelv::compat::foundation::DistributedNotification& note) {
              m_infos.push_back(note.user_info_json);
            },
            kelv::compat::cf::RunLoop::current());
  }
  // False when the observer could not be registered; check it before waiting for a post.
  bool ready() const { return m_observer != nullptr; }
  const std::vector<std::string>& infos() const { return m_infos; }

 private:
  std::vector<std::string> m_infos;
  // Declared after m_infos and so destroyed before it, as its callback writes into that vector.
  std::unique_ptr<kelv::compat::foundation::NotificationObserver> m_observer;
};

TEST(XlogTags, NotifyLogTagsPostsTheTagsSeen) {
  xlog_test::home home;
  home.settings(
      R"({"com.kelvora.xlog.loggingOutput": 1, "com.kelvora.xlog.logTags": "+net +usb -x"})");
  in_child([&] {
    Received received;
    ASSERT_TRUE(received.ready());
    xlog::notifyLogTags();  // nothing seen yet: no post
    captured(1, [] {
      initialise();
      xlog::xTrace2a("net", 2, "void f()", "%s", "m");
    });
    xlog::notifyLogTags();
    ASSERT_TRUE(kelv::compat::testing::run_loop_until([&] { return !received.infos().empty(); }));
    // Exactly one post also proves that the first notifyLogTags call sent nothing.
    ASSERT_EQ(received.infos().size(), 1u);
    // Compared as parsed JSON, so key order and spacing do not matter. The excluded "x" is absent
    // from IncludedTagsList.
    EXPECT_EQ(nlohmann::json::parse(received.infos()[0]),
              nlohmann::json::parse(R"({"Command": "NotifyTags",
                  "NotifyTagsList": {"tag0": "net", "tag1": "xlog"},
                  "NotifyTagsApplicationName": "xlog",
                  "IncludedTagsList": {"filteredTag0": "net", "filteredTag1": "usb"}})"));
  });
}

TEST(XlogTags, TagRequestsApplyOnlyFromRootOrTheOwnUser) {
  // Root is needed to post as another user further down.
  KELV_REQUIRE(kelv::testing::needs::root());
  xlog_test::home home;
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 1, "com.kelvora.xlog.logTags": "-usb"})");
  // Two entries for different applications; the one for "xlog" asks for the tag "net".
  const std::string request = R"({"RequestTagsList": {"a": {"ApplicationName": "xlog",
      "TagName": "net"}, "b": {"ApplicationName": "other", "TagName": "usb"}}})";
  in_child([&] {
    // The observer only collects the posts; the test hands each one to processIncludeLogTagsOSX
    // itself and can check the state in between.
    std::vector<kelv::compat::foundation::DistributedNotification> requests;
    auto observer =
        kelv::compat::foundation::DistributedNotificationCenter::default_center().add_observer(
            "com.kelvora.xlog.request", "",
            [&](const kelv::compat::foundation::DistributedNotification& note) {
              requests.push_back(note);
            },
            kelv::compat::cf::RunLoop::current());
    ASSERT_NE(observer, nullptr);
    captured(1, initialise);
    // The body's result, 0 for a successful post, is compared here, so a failed post is not
    // mistaken for a refused request.
    ASSERT_EQ(
        kelv::testing::run_as_nobody([&] {
          return kelv::compat::foundation::DistributedNotificationCenter::default_center().post(
                     "com.kelvora.xlog.request", "", request)
                     ? 0
                     : 1;
        }),
        0);
    ASSERT_TRUE(kelv::compat::testing::run_loop_until([&] { return requests.size() == 1; }));
    // The sender's user number travels with the post and is what the decision rests on.
    EXPECT_EQ(requests[0].sender_uid, kelv::testing::kNobody);
    xlog::processIncludeLogTagsOSX(requests[0]);
    EXPECT_EQ(xlog::gTagsAllDisabled.load(), 0);
    // Under "-usb" an unrelated tag such as "disk" passes; had the request been applied, it would
    // be shut out.
    EXPECT_NE(console_of("disk", 2, "void f()", "%s", "m"), "") << "-usb must stay as it was";

    // The same request again, now from the child's own user, so the sender is the only difference.
    ASSERT_TRUE(kelv::compat::foundation::DistributedNotificationCenter::default_center().post(
        "com.kelvora.xlog.request", "", request));
    ASSERT_TRUE(kelv::compat::testing::run_loop_until([&] { return requests.size() == 2; }));
    xlog::processIncludeLogTagsOSX(requests[1]);
    // Once applied, tags that were not asked for are shut out: "net" still prints at level 2,
    // "disk" no longer does.
    EXPECT_EQ(xlog::gTagsAllDisabled.load(), 1);
    EXPECT_NE(console_of("net", 2, "void f()", "%s", "m"), "");
    EXPECT_EQ(console_of("disk", 2, "void f()", "%s", "m"), "");
  });
}

}  // namespace
