/*
 * Checks the console user and session queries against host facts written to a scratch root. The
 * facts are rewritten within a test, which also shows that each call reads them afresh. Session
 * rules are tried both as root and in a process running as nobody.
 */
#include "compat/systemconfiguration/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"

namespace sc = kelv::compat::systemconfiguration;
using kelv::testing::run_as_nobody;

namespace {

// 1 when the calling process has a session naming `user`, 0 when it has none, 2 otherwise.
int session_state(const std::string& user) {
  // The result is a plain int so that it can be handed back through run_as_nobody as well.
  const auto session = sc::copy_current_session_dictionary();
  if (!session) return 0;
  return session->user_name == user && session->on_console && session->login_done ? 1 : 2;
}

}  // namespace

TEST(ConsoleTest, NobodyLoggedIn) {
  kelv::testing::host_root root;
  // A missing key and an explicit null must both mean that nobody is logged in.
  for (const char* facts : {"{}", R"({"console_user": null})"}) {
    root.write_facts(facts);
    // An arbitrary start value, to show that the call leaves it alone.
    uid_t uid = 7;
    EXPECT_FALSE(sc::copy_console_user(&uid)) << facts;
    EXPECT_EQ(uid, 7u);
    EXPECT_FALSE(sc::copy_current_session_dictionary()) << facts;
  }
}

TEST(ConsoleTest, ConsoleUserAndIds) {
  kelv::testing::host_root root;
  root.write_facts(R"({"console_user": "nobody"})");
  uid_t uid = 0;
  gid_t gid = 0;
  EXPECT_EQ(sc::copy_console_user(&uid, &gid), "nobody");
  EXPECT_EQ(uid, 65534u);
  EXPECT_EQ(gid, 65534u);

  // Both variables still hold 65534 from the lookup above, so the -1 must have been written by
  // this call.
  root.write_facts(R"({"console_user": "loginwindow"})");
  EXPECT_EQ(sc::copy_console_user(&uid, &gid), "loginwindow");
  EXPECT_EQ(uid, static_cast<uid_t>(-1));
  EXPECT_EQ(gid, static_cast<gid_t>(-1));
}

TEST(ConsoleTest, SessionBelongsToRootAndTheConsoleUserOnly) {
  // Root is needed both for root's own view and to switch to nobody.
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  root.write_facts(R"({"console_user": "nobody"})");
  const auto session = sc::copy_current_session_dictionary();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_name, "nobody");
  EXPECT_EQ(session->user_id, 65534);
  EXPECT_EQ(session_state("nobody"), 1);
  EXPECT_EQ(run_as_nobody([] { return session_state("nobody"); }), 1);

  // A user the password database lacks: root still sees the session, without a user id.
  root.write_facts(R"({"console_user": "loginwindow"})");
  ASSERT_TRUE(sc::copy_current_session_dictionary());
  EXPECT_FALSE(sc::copy_current_session_dictionary()->user_id);
  // An unknown id never matches, so a non-root process gets no session.
  EXPECT_EQ(run_as_nobody([] { return session_state("loginwindow"); }), 0);

  // Here the console user is someone other than the process's user, so there is no session either.
  root.write_facts(R"({"console_user": "daemon"})");
  EXPECT_EQ(run_as_nobody([] { return session_state("daemon"); }), 0);
}
