/*
 * Drives the crashclient interface from start to close in a scratch host root, then checks both
 * the returned ids and what lies in the database folder. The fixture's start passes a test's two
 * callbacks into the options and names no data source, so the tests expect finished envelopes to
 * stay on disk. They are read back through spooled_envelopes and their payloads parsed as JSON.
 * The crash test needs two processes in sequence: a forked child dies with the client running, and
 * the parent then starts on the same folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compat/crashclient/crashclient.h"
#include "envelope_split.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/wait.h"

namespace crashclient = kelv::compat::crashclient;

namespace {

using kelv::testing::spooled_envelopes;

class AppClient : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, and also for the test that never starts a client, so close
  // has to accept being called with nothing running.
  void TearDown() override { crashclient::close(); }

  // The configuring lambda captures by reference and so must have run by the time start returns.
  // Tests that leave out a callback pass an empty function.
  bool start(std::function<crashclient::event_ptr(const crashclient::event_ptr&)> before_send = {},
             std::function<void(const crashclient::event_ptr&)> on_crash = {}) {
    return crashclient::start([&](crashclient::options& o) {
      o.database_path = database;
      o.release_name = "7.0";
      o.environment = "Production";
      o.before_send = before_send;
      o.on_crashed_last_run = on_crash;
    });
  }

  kelv::testing::host_root root;
  // Built from root, so it has to stay declared after it: members are initialised in declaration
  // order.
  const std::string database = root / "app-reports";
};

TEST_F(AppClient, BeforeSendAnsweringNoneKeepsNothing) {
  ASSERT_TRUE(start([](const crashclient::event_ptr&) { return nullptr; }));
  EXPECT_EQ(crashclient::capture_message("dropped"), crashclient::kEmptyEventId);
  // A folder that was never created also reads as empty here, because the listing ignores the
  // error.
  EXPECT_TRUE(spooled_envelopes(database).empty());
}

TEST_F(AppClient, ScopeLevelAndAttachmentsReachTheEnvelopeWithTheStack) {
  const std::string first = root / "logs/a.log";
  const std::string second = root / "logs/b.log";
  kelv::testing::write_file(first, "first log");
  kelv::testing::write_file(second, "second log");
  // The link points at a file that exists and is readable, so only a check for links can keep it
  // out of the envelope.
  std::filesystem::create_symlink(first, root / "logs/link.log");
  ASSERT_TRUE(start());
  crashclient::set_user({"machine-id", "", ""});
  crashclient::add_breadcrumb({crashclient::level::info, "install", "checking", "default"});
  const std::string id = crashclient::capture_message("failed", [&](crashclient::scope& s) {
    s.add_attachment(root / "logs/gone.log");
    s.clear_attachments();
    s.set_level(crashclient::level::error);
    s.add_attachment(first);
    s.add_attachment(second);
    s.add_attachment(root / "logs/missing.log");
    s.add_attachment(root / "logs/link.log");  // never followed
  });
  ASSERT_NE(id, crashclient::kEmptyEventId);
  const auto envelopes = spooled_envelopes(database);
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& envelope = envelopes[0];
  ASSERT_TRUE(envelope.complete);
  // The event, a.log and b.log make three; the missing path and the link add no item and do not
  // make the capture fail. The assertion is fatal because the lines below index items 1 and 2.
  ASSERT_EQ(envelope.item_headers.size(), 3u);
  // Searches the raw text, so it also pins the spelling without a space after the colon, which the
  // parsed comparison below could not notice.
  EXPECT_NE(envelope.payloads[0].find("\"level\":\"error\""), std::string::npos);
  const auto event = nlohmann::json::parse(envelope.payloads[0]);
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["message"]["formatted"], "failed");
  EXPECT_EQ(event["user"]["id"], "machine-id");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"], "install");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["level"], "info");
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(envelope.item_headers[1]["filename"], "a.log");
  EXPECT_EQ(envelope.payloads[1], "first log");
  EXPECT_EQ(envelope.item_headers[2]["filename"], "b.log");
  EXPECT_EQ(envelope.payloads[2], "second log");
}

TEST_F(AppClient, RecaptureReachesBeforeSendAsTheSameObject) {
  std::vector<const crashclient::event*> seen;
  ASSERT_TRUE(start([&](const crashclient::event_ptr& e) {
    // The event is recorded before the size is tested, so the first call sees size 1 and answers
    // none, and the second sees 2 and lets the event through.
    seen.push_back(e.get());
    return seen.size() == 1 ? nullptr : e;  // held back the first time, as a cache would
  }));
  auto held = std::make_shared<crashclient::event>(crashclient::level::warning);
  held->set_message("held");
  EXPECT_EQ(crashclient::capture_event(held), crashclient::kEmptyEventId);
  EXPECT_EQ(
      crashclient::capture_event(held, [&](crashclient::scope& s) { s.set_level(held->level()); }),
      held->event_id());
  ASSERT_EQ(seen.size(), 2u);
  // Compares addresses, not content: a callback that holds events back can recognise one only if
  // recapturing passes the same object and not a copy.
  EXPECT_EQ(seen[0], held.get());
  EXPECT_EQ(seen[1], held.get());
  EXPECT_EQ(nlohmann::json::parse(held->serialize())["level"], "warning");
  EXPECT_EQ(spooled_envelopes(database).size(), 1u);
}

TEST_F(AppClient, FeedbackForTheEmptyIdIsOneUserReport) {
  ASSERT_TRUE(start());
  crashclient::capture_user_feedback(crashclient::kEmptyEventId, "it broke");
  const auto envelopes = spooled_envelopes(database);
  // The report stands alone: one envelope with one item, and no event is made up to go with it.
  ASSERT_EQ(envelopes.size(), 1u);
  ASSERT_EQ(envelopes[0].item_headers.size(), 1u);
  EXPECT_EQ(envelopes[0].item_headers[0]["type"], "user_report");
  const auto report = nlohmann::json::parse(envelopes[0].payloads[0]);
  EXPECT_EQ(report["event_id"], crashclient::kEmptyEventId);
  EXPECT_EQ(report["comments"], "it broke");
}

TEST_F(AppClient, WithoutAStartedClientNothingIsCaptured) {
  EXPECT_EQ(crashclient::capture_message("nobody"), crashclient::kEmptyEventId);
  EXPECT_FALSE(crashclient::crashed_last_run());
  EXPECT_FALSE(crashclient::is_enabled());
}

// The parent waits for the child to die before it starts its own client, since the marker must
// already be in the folder at that start.
TEST_F(AppClient, FatalSignalLeavesACrashThatTheNextStartReportsOnce) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGSEGV, SIG_DFL);  // the disposition the handler hands back to
    // The child leaves through _exit so that it does not run the parent's exit handlers or the
    // rest of the test program. Code 3 means the client did not start, code 4 that raise came
    // back.
    if (!start()) ::_exit(3);
    ::raise(SIGSEGV);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Prints the raw wait status, not the exit code: _exit(3) shows as 768 and _exit(4) as 1024.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  // Guards the records below, because the callbacks may run on another thread and after start has
  // returned.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<bool> crashed_seen;
  crashclient::event_ptr sent;
  ASSERT_TRUE(start(
      [&](const crashclient::event_ptr& e) {
        std::lock_guard lock(mutex);
        calls.push_back("before_send");
        // Asked from inside the callback on purpose: the answer must already be true when
        // before_send sees the crash event.
        crashed_seen.push_back(crashclient::crashed_last_run());
        sent = e;
        return e;
      },
      [&](const crashclient::event_ptr& e) {
        std::lock_guard lock(mutex);
        calls.push_back("crashed_last_run");
        EXPECT_EQ(e, sent);
      }));
  EXPECT_TRUE(crashclient::crashed_last_run());
  // Takes the lock anew for each poll, so the callbacks can get in between two looks.
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    std::lock_guard lock(mutex);
    return calls.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"before_send", "crashed_last_run"}));
  EXPECT_EQ(crashed_seen, std::vector<bool>{true});
  EXPECT_EQ(sent->level(), crashclient::level::fatal);
  const auto event = nlohmann::json::parse(sent->serialize());
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
  const auto envelopes = spooled_envelopes(database);
  // The child leaves no envelope of its own, so the crash counts once, as the event made by the
  // second start.
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_NE(envelopes[0].payloads[0].find("SIGSEGV"), std::string::npos);

  crashclient::close();  // the marker was consumed: a third start finds no crash
  ASSERT_TRUE(start());
  EXPECT_FALSE(crashclient::crashed_last_run());
}

}  // namespace
