/*
 * Drives SentryInstaller from capture to delivery and checks what comes out. Messages are
 * captured, held back and released by a send or by feedback; the resulting envelopes are read back
 * from the spool, or in one test from a recording HTTPS server. Work that needs a separate
 * process, above all a crash by SIGSEGV, runs in a helper program, and the next run picks up what
 * it left. Each test makes its host root first and the reporting reset after it, so the reset is
 * undone while the root still exists.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "CrashReportDialogController.h"
#include "compat/crashclient/tuning.h"
#include "reporting_support.h"
#include "support/envelope_recorder.h"
#include "support/host_root.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace crashclient = kelv::compat::crashclient;
using namespace crash_testing;
using kelv::testing::quote;
using kelv::testing::shell_output;

// POSIX leaves this declaration to the program. spawn_child hands it on, so the child runs with
// the environment the test has at that moment.
extern char** environ;

namespace {

// The helper program; its first argument picks what it does, here "crash", "quiet-exit" or
// "feedback".
const char* const kChild = KELV_CRASH_REPORTING_CHILD;

// Two log folders of five files each, a1…a5 and b1…b5 (older to newer), beside the newest entries
// that must never be attached: a hidden file, a subfolder and a link to a file outside the root.
struct log_folders {
  // Members are initialised in declaration order before this body runs, so the outside folder and
  // the path in it are ready when the first file is written.
  explicit log_folders(const kelv::testing::host_root& root)
      : first(root / "logs/a"), second(root / "logs/b") {
    kelv::testing::write_file(outside, "secret");
    for (const auto& [folder, prefix] : {std::pair{first, "a"}, std::pair{second, "b"}}) {
      for (int i = 1; i <= 5; ++i) {
        const std::string file = folder + "/" + prefix + std::to_string(i) + ".log";
        kelv::testing::write_file(file, std::string(prefix) + std::to_string(i));
        // Gives each file its own day, so age decides the order and not the moment of writing:
        // a3.log gets 2026-01-03. The fixed "0" allows one-digit numbers only.
        touch(file, "2026-01-0" + std::to_string(i));
      }
      kelv::testing::write_file(folder + "/.hidden.log", "hidden");
      // Later than the newest log (2026-01-05), so a choice made by date alone would take the
      // decoys first.
      touch(folder + "/.hidden.log", "2026-02-01");
      std::filesystem::create_directories(folder + "/sub");
      touch(folder + "/sub", "2026-02-01");
      std::filesystem::create_symlink(outside, folder + "/link.log");
      // With -h the link itself gets the date; without it touch would follow the link and date the
      // file outside.
      shell_output("touch -h -d 2026-02-01 " + quote(folder + "/link.log"));
    }
  }
  // The date goes into the command unquoted and must be a single shell word; the path may hold
  // anything.
  static void touch(const std::string& path, const std::string& date) {
    shell_output("touch -d " + date + " " + quote(path));
  }

  const std::string first;
  const std::string second;
  // Must stay declared before `outside`, whose initialiser uses it.
  kelv::testing::scratch_dir outside_dir;
  const std::string outside = outside_dir / "elsewhere.log";
};

// A missing type or filename reads as an empty string. Because the result is a set, a file
// attached twice shows up once.
std::set<std::string> attachment_names(const envelope& items) {
  std::set<std::string> names;
  for (const auto& i : items) {
    if (i.header.value("type", "") == "attachment") names.insert(i.header.value("filename", ""));
  }
  return names;
}

// Four files from each folder: with five in each, only the oldest, a1 and b1, are left out.
const std::set<std::string> kNewestEight = {"a2.log", "a3.log", "a4.log", "a5.log",
                                            "b2.log", "b3.log", "b4.log", "b5.log"};

TEST(SentryInstaller, NewestFilesAreRegularOnesNewestFirst) {
  kelv::testing::host_root root;
  log_folders logs(root);
  EXPECT_EQ(SentryInstaller::getNewestFiles(logs.first, 4),
            (std::vector<std::string>{logs.first + "/a5.log", logs.first + "/a4.log",
                                      logs.first + "/a3.log", logs.first + "/a2.log"}));
  // A trailing slash is accepted, and a limit above the number of files returns what there is: 5,
  // where counting the three decoys would give 8.
  EXPECT_EQ(SentryInstaller::getNewestFiles(logs.first + "/", 9)->size(), 5u);
  // A limit of zero gives an empty list, while a folder that does not exist gives no list at all.
  EXPECT_EQ(SentryInstaller::getNewestFiles(logs.first, 0)->size(), 0u);
  EXPECT_EQ(SentryInstaller::getNewestFiles(root / "missing", 4), std::nullopt);

  crash_testing::reporting_reset reset;
  // Added in reverse order with a missing folder between, so the result below can't merely follow
  // the order of the calls. The missing folder adds nothing: 4 + 0 + 4 = 8.
  SentryInstaller::addDirectoryWithAttachments(logs.second);
  SentryInstaller::addDirectoryWithAttachments(root / "missing");
  SentryInstaller::addDirectoryWithAttachments(logs.first);
  const auto all = SentryInstaller::getAllAttachmentFiles();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.front(), logs.first + "/a5.log");  // folder by folder, in path order
  EXPECT_EQ(all.back(), logs.second + "/b2.log");
}

// A message is held back when captured and leaves, with the newest files of both folders, only
// with feedback; the feedback names the event it went with.
TEST(SentryInstaller, HeldBackMessageLeavesWithFeedbackAndItsAttachments) {
  kelv::testing::host_root root;
  log_folders logs(root);
  crash_testing::reporting_reset reset;
  SentryInstaller::startup(true, false);
  SentryInstaller::addDirectoryWithAttachments(logs.first);
  SentryInstaller::addDirectoryWithAttachments(logs.second);

  // The empty id means nothing was sent yet; the count of 1 on the next line tells this apart from
  // a lost message.
  EXPECT_EQ(SentryInstaller::captureMessage("download failed", SentryInstaller::Level::error),
            crashclient::kEmptyEventId);
  EXPECT_EQ(SentryInstaller::cachedEventCount(), 1u);
  EXPECT_TRUE(spooled().empty());

  SentryInstaller::sendFeedbackWithAllCachedEvents("hi");
  auto envelopes = spooled();
  ASSERT_EQ(envelopes.size(), 2u);
  const auto event = nlohmann::json::parse(envelopes[0][0].payload);
  EXPECT_EQ(event["message"]["formatted"], "download failed");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["user"]["id"].get<std::string>().size(), 64u);  // the machine identifier
  EXPECT_EQ(attachment_names(envelopes[0]), kNewestEight);
  EXPECT_EQ(envelopes[1][0].header["type"], "user_report");
  const auto report = nlohmann::json::parse(envelopes[1][0].payload);
  EXPECT_EQ(report["event_id"], event["event_id"]);
  EXPECT_EQ(report["comments"], "hi");
  // Sent events leave the cache, which is why the later feedback finds no event to name.
  EXPECT_EQ(SentryInstaller::cachedEventCount(), 0u);

  SentryInstaller::sendFeedbackWithAllCachedEvents("");
  EXPECT_EQ(spooled().size(), 2u) << "empty feedback sends nothing";

  // With nothing held back the feedback still goes, as a third envelope with a single report that
  // carries the empty event id.
  SentryInstaller::sendFeedbackWithAllCachedEvents("again");
  envelopes = spooled();
  ASSERT_EQ(envelopes.size(), 3u);
  const auto lone = nlohmann::json::parse(envelopes[2][0].payload);
  EXPECT_EQ(lone["event_id"], crashclient::kEmptyEventId);
  EXPECT_EQ(lone["comments"], "again");
}

// The same road to a real ingest server named by the setting file (which must be root's).
TEST(SentryInstaller, FeedbackReachesTheConfiguredDataSource) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  log_folders logs(root);
  kelv::testing::envelope_recorder server(0, true);
  ASSERT_TRUE(server.running());
  root.write_facts("{\"tls_ca_file\": \"" + kelv::testing::test_ca::get().pem("ca") + "\"}");
  root.write("etc/kelv/services.json", "{\"installer_sentry_dsn\": \"" + server.dsn() + "\"}");
  // Sets the mode explicitly, so it doesn't depend on the umask of the test run.
  ASSERT_EQ(::chmod((root / "etc/kelv/services.json").c_str(), 0644), 0);

  int status = -1;
  shell_output(quote(kChild) + " feedback " + quote(logs.first) + " " + quote(logs.second),
               &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(server.wait_for_requests(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Items are gathered across both requests, so the check doesn't depend on which one arrived
  // first.
  std::map<std::string, nlohmann::json> by_type;
  std::set<std::string> names;
  for (const auto& request : requests) {
    for (const auto& item : request["envelope"]["items"]) {
      const std::string type = item["header"].value("type", "");
      if (type == "attachment")
        names.insert(item["header"].value("filename", ""));
      else
        by_type[type] = item;
    }
  }
  EXPECT_EQ(names, kNewestEight);
  // Stops here if either is absent: operator[] would otherwise create null entries, and two
  // missing ids would compare equal.
  ASSERT_TRUE(by_type.count("event") && by_type.count("user_report"));
  EXPECT_EQ(by_type["user_report"]["json"]["event_id"], by_type["event"]["json"]["event_id"]);
  EXPECT_EQ(by_type["user_report"]["json"]["comments"], "hi");
}

// Returns the raw wait status, to be read with the WIF macros, or -1 when the child could not be
// started or waited for.
int spawn_child(const char* mode) {
  pid_t child = -1;
  const char* argv[] = {kChild, mode, nullptr};
  if (::posix_spawn(&child, kChild, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : -1;
}

// A run that handled the last run's crash and ends without closing the client ends normally.
TEST(SentryInstaller, RunAfterACrashEndsNormallyWithoutClosingTheClient) {
  kelv::testing::host_root root;
  int status = spawn_child("crash");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  status = spawn_child("quiet-exit");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(spooled_of_type("event").size(), 1u);  // the crash, consented to
}

// The previous run's crash: sent with consent, dropped in a quiet run without it, asked about
// with a window. Afterwards messages are held back as usual and no dialog shows again.
TEST(SentryInstaller, PreviousRunsCrashFollowsConsentAndTheUsersAnswer) {
  // Consent is false in all the window rows, so there the answer alone decides whether the crash
  // is sent.
  struct Case {
    const char* name;
    bool window;
    bool consent;
    const char* answer;  // in the dialog: "send", "dont-send", "close", or none
    std::size_t fatal_sent;
  };
  const Case cases[] = {
      {"quiet with consent", false, true, nullptr, 1},
      {"quiet without consent", false, false, nullptr, 0},
      {"window, send", true, false, "send", 1},
      {"window, don't send", true, false, "dont-send", 0},
      {"window, closed", true, false, "close", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root and reset for each row, so spooled events and the crash of one row can't be
    // counted in the next.
    kelv::testing::host_root root;
    crash_testing::reporting_reset reset;
    // The crash must come before startup below, which is where this process takes up the last run.
    const int status = spawn_child("crash");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;

    int dialogs = 0;
    const auto previous =
        CrashReportDialogController::setModalObserver([&](CrashReportDialogController& dialog) {
          ++dialogs;
          const std::string answer = c.answer ? c.answer : "";
          // Posted, so the click comes after the observer has returned. The answer is copied
          // because the local is gone by then; the dialog is held by reference and must still
          // exist.
          cf::RunLoop::current()->post([&dialog, answer] {
            if (answer == "send")
              dialog.buttonSend->perform_click();
            else if (answer == "dont-send")
              dialog.buttonDontSend->perform_click();
            else
              dialog.window().close();
          });
        });
    SentryInstaller::startup(c.window, c.consent);
    // Waits for all three: crash handled, expected number of dialogs, and no modal loop left
    // running.
    ASSERT_TRUE(pump_until([&] {
      return SentryInstaller::lastRunCrashHandled() && dialogs == (c.window ? 1 : 0) &&
             !kelv::compat::appkit::modal_running();
    }));
    EXPECT_EQ(dialogs, c.window ? 1 : 0);

    EXPECT_EQ(SentryInstaller::captureMessage("next", SentryInstaller::Level::error),
              crashclient::kEmptyEventId);
    EXPECT_EQ(SentryInstaller::cachedEventCount(), 1u);
    SentryInstaller::sendFeedbackWithAllCachedEvents("later");
    crashclient::close();  // waits for the crash's delivery
    EXPECT_EQ(dialogs, c.window ? 1 : 0);
    // The observer refers to `dialogs`, a local of this row, so it must not stay installed beyond
    // it.
    CrashReportDialogController::setModalObserver(previous);

    std::size_t fatal = 0;
    std::size_t messages = 0;
    // The crash is known by its level and the held-back message by its text, which was captured as
    // an error. For "window, send" that makes one of each.
    for (const auto& event : spooled_of_type("event")) {
      if (event["level"] == "fatal") ++fatal;
      if (event.contains("message") && event["message"]["formatted"] == "next") ++messages;
    }
    EXPECT_EQ(fatal, c.fatal_sent);
    EXPECT_EQ(messages, 1u);
    EXPECT_EQ(spooled_of_type("user_report").size(), 1u);
  }
}

// Captures from many threads while another sends the held-back events every millisecond: after
// a last send every message has left exactly once.
TEST(SentryInstaller, ConcurrentCapturesAndSendsLoseAndRepeatNothing) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 250;
  kelv::testing::host_root root;
  auto roomy = crashclient::current_tuning();
  // Room for 8000 entries against the 2000 messages captured, so the spool limit can't be the
  // cause of a missing one.
  roomy.spool_limit = 4 * kThreads * kMessages;
  const auto previous = crashclient::set_tuning(roomy);
  crash_testing::reporting_reset reset;
  SentryInstaller::startup(false, false);

  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done) {
      SentryInstaller::sendAllCachedEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> capturers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run. Together with `i` it makes each
    // text unique, such as "3/17".
    capturers.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) {
        SentryInstaller::captureMessage(std::to_string(t) + "/" + std::to_string(i),
                                        SentryInstaller::Level::error);
      }
    });
  }
  // The order matters: once the capturers are done nothing new is added, once the sender is joined
  // nobody else sends, and the last send then takes whatever remains.
  for (auto& thread : capturers) thread.join();
  done = true;
  sender.join();
  SentryInstaller::sendAllCachedEvents();
  EXPECT_EQ(SentryInstaller::cachedEventCount(), 0u);
  // Closed before the spool is read, so that deliveries still under way are counted, and before
  // the roomy limit is taken back.
  crashclient::close();
  crashclient::set_tuning(previous);

  std::map<std::string, int> seen;
  for (const auto& event : spooled_of_type("event")) {
    ++seen[event["message"]["formatted"].get<std::string>()];
  }
  // 2000 different texts show that none was lost; the count of 1 for each shows that none was sent
  // twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kMessages));
  for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
}

}  // namespace
