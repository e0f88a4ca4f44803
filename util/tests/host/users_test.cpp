/*
 * Runs the user, session and folder functions as root against a scratch host root, and repeats
 * some calls as nobody to see what an unprivileged caller gets. The console user in the host facts
 * steers the session tests: root finds a session for the named user, while nobody finds none when
 * the facts name daemon. The file tests lay out entries with shell commands, make the call, then
 * read owner and mode back. Callbacks given to run_as_nobody hand back a number, so their verdict
 * is 0 for success or is drawn afterwards from the files' state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/users.h"
#include "support.h"
#include "support/nobody.h"
#include "support/require.h"

namespace platform = kelv::util::platform;
using kelv::testing::HostRoot;
using kelv::testing::log_capture;
using kelv::testing::run_as_nobody;
using kelv::testing::shell;
using kelv::testing::write_file;

namespace {

// The username query logs this text bare; query_directory puts its own name in front, so that test
// spells its line out.
constexpr const char* kNoSession = "warning|Unable to get session dictionary.";

// Reads the entry itself, not what a link points to, so the owner of a link can be told from that
// of its target.
struct stat stat_of(const std::string& path) {
  // Call this on existing paths: if lstat fails, the zeroes stay and read as owner 0 with mode 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// The log of a console lookup that finds nobody: attempts 1 to 5, then the stopping line, six
// lines in all.
std::vector<std::string> console_attempt_lines() {
  std::vector<std::string> lines;
  for (int n = 1; n <= 5; ++n) {
    lines.push_back(
        "info|username query, SCDynamicStoreCopyConsoleUser() returned null on attempt " +
        std::to_string(n));
  }
  lines.push_back("info|username query, stopping after 5 attempts");
  return lines;
}

class HostUsersTest : public ::testing::Test {
 protected:
  // The tests give files to other users and switch to nobody, and both need root.
  void SetUp() override { KELV_REQUIRE(kelv::testing::needs::root()); }
};

}  // namespace

TEST_F(HostUsersTest, QueryDirectoryRemapsOnlyUserDomainHomeFoldersForTheSessionUser) {
  HostRoot root(R"({"console_user": "nobody"})");
  const std::string r = root.path();
  struct Case {
    unsigned long kind, domains;
    platform::user_type type;
    std::string expected;
  };
  // The first two numbers go to query_directory as they stand. Session and process user part only
  // in rows with domains 1: kind 14 gives nobody's home for the session user and var/root for the
  // process user. Even there kind 1 stays under var/root for the session user, and kind 7 gives an
  // empty path. With domains 65535 the session user's path is not remapped either.
  const Case cases[] = {
      {14, 2, platform::process_user, r + "/Library/Application Support"},
      {7, 2, platform::process_user, r + "/Users"},
      {12, 2, platform::process_user, ""},
      {1, 2, platform::process_user, r + "/Applications"},
      {5, 2, platform::process_user, r + "/Library"},
      {14, 1, platform::session_user, r + "/Users/nobody/Library/Application Support"},
      {5, 1, platform::session_user, r + "/Users/nobody/Library"},
      {12, 1, platform::session_user, r + "/Users/nobody/Desktop"},
      {14, 1, platform::process_user, r + "/var/root/Library/Application Support"},
      {12, 1, platform::process_user, r + "/var/root/Desktop"},
      {14, 2, platform::session_user, r + "/Library/Application Support"},
      {7, 1, platform::session_user, ""},
      {1, 1, platform::session_user, r + "/var/root/Applications"},
      {14, 65535, platform::session_user, r + "/var/root/Library/Application Support"},
      {99, 65535, platform::process_user, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::query_directory(c.kind, c.domains, c.type), c.expected)
        << c.kind << "," << c.domains << "," << c.type;
  }
}

TEST_F(HostUsersTest, QueryDirectoryWithoutSessionFallsBackToTheConsoleUserOrStaysUnmapped) {
  HostRoot root;
  {
    log_capture log;
    // The facts name no console user, so there is nobody to map to and the path stays in root's
    // home.
    EXPECT_EQ(platform::query_directory(14, 1, platform::session_user),
              root / "var/root/Library/Application Support");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front(), "warning|'query_directory': Unable to get session dictionary.");
  }
  // A process of another user than the console user has no session: "/Users/<console user>".
  root.write_facts(R"({"console_user": "daemon"})");
  const std::string expected = root / "Users/daemon/Library/Application Support";
  // The comparison happens inside the callback and only its verdict comes out, so a wrong path
  // shows up here as 1 instead of 0.
  EXPECT_EQ(run_as_nobody([&] {
              return platform::query_directory(14, 1, platform::session_user) == expected ? 0 : 1;
            }),
            0);
}

TEST_F(HostUsersTest, UsernameIgnoresTheLoginWindow) {
  HostRoot root(R"({"console_user": "loginwindow"})");
  log_capture log;
  EXPECT_EQ(platform::username(), "");
  // The session is found and described in full before its name is rejected, which is why four
  // lines precede the last. No console attempts follow, so a rejected name ends the query.
  const std::vector<std::string> expected = {
      "info|username: username is 'loginwindow'",
      "info|username: UID is 0",
      "info|username: isActive is 1",
      "info|username: loginCompleted is 1",
      "info|username query, ignoring username loginwindow",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(HostUsersTest, UsernameWithNobodyLoggedInTriesTheConsoleFiveTimes) {
  HostRoot root;
  log_capture log;
  EXPECT_EQ(platform::username(), "");
  // The session is asked first, so its warning leads the six console lines, seven in total.
  std::vector<std::string> expected = {kNoSession};
  for (const auto& line : console_attempt_lines()) expected.push_back(line);
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(HostUsersTest, UsernameNamesTheSessionUserOrTheConsoleUser) {
  HostRoot root(R"({"console_user": "nobody"})");
  {
    log_capture log;
    EXPECT_EQ(platform::username(), "nobody");
    // Four lines describe the session, as for the login window but without the rejection. The
    // check also guards the index below.
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[1], "info|username: UID is 65534");
  }
  // A process running as another user than the console user takes the console-user path.
  root.write_facts(R"({"console_user": "daemon"})");
  EXPECT_EQ(run_as_nobody([] {
              log_capture log;
              // The capture lives in the callback so that it holds the lines logged as nobody.
              // There are no attempt lines, because the console lookup succeeds the first time.
              const std::vector<std::string> expected = {kNoSession, "info|username is 'daemon'"};
              return platform::username() == "daemon" && log.lines() == expected ? 0 : 1;
            }),
            0);
}

TEST_F(HostUsersTest, UseridIsZeroForUnknownNames) {
  EXPECT_EQ(platform::userid("root"), 0u);
  EXPECT_EQ(platform::userid("nobody"), 65534u);
  // Unknown and empty names share the answer 0 with root, so 0 alone does not tell a caller that
  // the name exists.
  EXPECT_EQ(platform::userid("no-such-user-here"), 0u);
  EXPECT_EQ(platform::userid(""), 0u);
}

TEST_F(HostUsersTest, FixedFoldersLieUnderTheHostRoot) {
  HostRoot root;
  EXPECT_EQ(platform::get_os_temp_directory(), root / "tmp");
  EXPECT_EQ(platform::get_home_directory(), root / "var/root");
  EXPECT_EQ(platform::get_users_directories(), std::vector<std::string>{root / "Users"});
  EXPECT_EQ(platform::get_logging_configuration(),
            root / "Library/Application Support/Kelv/logging.json");
}

TEST_F(HostUsersTest, CountryRegionPrefersTheSessionUsersLocaleAsRoot) {
  HostRoot root;
  // With the other three variables cleared, LANG alone decides. The country is the part between
  // the underscore and the dot, so "de_DE.UTF-8" gives DE.
  kelv::testing::set_locale_environment(nullptr, nullptr, nullptr, "de_DE.UTF-8");
  {
    log_capture log;
    EXPECT_EQ(platform::country_region(), "DE");
    EXPECT_EQ(log.lines().back(), "info|[country_region] Resulting country code is 'DE'");
  }
  root.write_facts(R"({"console_user": "nobody"})");
  root.write_global_defaults("nobody", R"({"AppleLocale": "fr_CA"})");
  // LANG still says de_DE, so CA shows that the session user's own setting wins over the
  // environment.
  EXPECT_EQ(platform::country_region(), "CA");

  // Root's own locale is not consulted when the session user has none.
  root.write_global_defaults("nobody", "{}");
  root.write_global_defaults("root", R"({"AppleLocale": "it_IT"})");
  {
    log_capture log;
    kelv::testing::set_locale_environment(nullptr, nullptr, nullptr, "C");
    // "C" carries no country, so IT can only come from root's it_IT. It is reached through the
    // system locale step, after the warning checked below.
    EXPECT_EQ(platform::country_region(), "IT");
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning|[country_region] Cannot fetch user's locale being root. "
                        "Falling back to system locale..."),
              lines.end());
  }
  // Now neither the two users' defaults nor LANG names a country, which leaves an empty result and
  // an error as the last line.
  root.write_global_defaults("root", "{}");
  log_capture log;
  EXPECT_EQ(platform::country_region(), "");
  EXPECT_EQ(log.lines().back(), "error|[country_region] Cannot fetch country code!");
}

TEST_F(HostUsersTest, MakeDirAdminWritableOnlyChangesLinksNotTheirTargets) {
  HostRoot root;
  const std::string tree = root / "tree";
  // "outside" lies next to the tree and is reachable from it only through the link, so any change
  // to it would mean the link was followed.
  shell("mkdir -p '" + tree + "/sub' && touch '" + tree + "/sub/file' '" + root / "outside" +
        "' && chmod 0600 '" + tree + "/sub/file' '" + root / "outside" +
        "' && chown -R nobody:nogroup '" + tree + "' '" + root / "outside" + "' && ln -s '" +
        root / "outside" + "' '" + tree + "/link'");
  EXPECT_TRUE(platform::make_dir_admin_writable_only(tree));
  // The empty entry is the tree's top folder. Files get the same 0755 as folders, so "sub/file"
  // goes from 0600 to 0755.
  for (const char* entry : {"", "/sub", "/sub/file"}) {
    const auto st = stat_of(tree + entry);
    EXPECT_EQ(st.st_uid, 0u) << entry;
    EXPECT_EQ(st.st_gid, 0u) << entry;
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
    // the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << entry;
  }
  EXPECT_EQ(stat_of(tree + "/link").st_uid, 0u);
  // Still owned by nobody with mode 0600: neither the owner change nor the mode change passed
  // through the link.
  const auto outside = stat_of(root / "outside");
  EXPECT_EQ(outside.st_uid, 65534u);
  EXPECT_EQ(outside.st_mode & 07777, 0600u);

  log_capture log;
  EXPECT_FALSE(platform::make_dir_admin_writable_only(root / "missing"));
  EXPECT_EQ(log.lines().back(),
            "error|make_dir_admin_writable_only - Failed to set owner or permission for root '" +
                root / "missing" + "'");
  // An unprivileged caller changes nothing and is told so.
  shell("chown -R nobody '" + tree + "'");
  // Nobody owns the tree at this point, yet giving files to root takes privilege, so the call must
  // report false. The callback turns that into 0.
  EXPECT_EQ(run_as_nobody([&] { return platform::make_dir_admin_writable_only(tree) ? 1 : 0; }), 0);
  EXPECT_EQ(stat_of(tree + "/sub").st_uid, 65534u);
}

TEST_F(HostUsersTest, ChangeOwnerHandsFilesToTheUserAndRefusesLinks) {
  HostRoot root;
  // The starting modes 0700 and 0600 differ from those the call sets, and the file's group is
  // daemon, so a changed mode or group would show.
  shell("mkdir '" + root / "folder" + "' && chmod 0700 '" + root / "folder" + "' && touch '" +
        root / "file" + "' '" + root / "target" + "' && chmod 0600 '" + root / "file" + "' '" +
        root / "target" + "' && chgrp daemon '" + root / "file" + "' && ln -s '" + root / "target" +
        "' '" + root / "link" + "'");
  platform::change_owner_and_permits_to_user(root / "folder", "nobody");
  platform::change_owner_and_permits_to_user(root / "file", "nobody");
  EXPECT_EQ(stat_of(root / "folder").st_uid, 65534u);
  // Folders end up with 0755 and files with 0644, so the execute bits go to folders only.
  EXPECT_EQ(stat_of(root / "folder").st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(root / "file").st_uid, 65534u);
  EXPECT_EQ(stat_of(root / "file").st_gid, 1u);  // the group stays
  EXPECT_EQ(stat_of(root / "file").st_mode & 07777, 0644u);

  struct Case {
    std::string path, user, line;
  };
  // A link and a missing path give the same warning, while an empty path or user is an error. The
  // whole log is compared, so a refused call must log just one line.
  const Case cases[] = {
      {root / "link", "nobody", "warning|Failed to change ownership for " + root / "link"},
      {root / "missing", "nobody", "warning|Failed to change ownership for " + root / "missing"},
      {"", "nobody", "error|Path or username must not be empty."},
      {root / "target", "", "error|Path or username must not be empty."},
  };
  for (const auto& c : cases) {
    log_capture log;
    platform::change_owner_and_permits_to_user(c.path, c.user);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.path;
  }
  // The target was named through its link and with an empty user, and neither call altered its
  // owner or mode.
  EXPECT_EQ(stat_of(root / "target").st_uid, 0u);
  EXPECT_EQ(stat_of(root / "target").st_mode & 07777, 0600u);

  // An unknown user: the ownership step fails, the mode step still runs.
  {
    log_capture log;
    platform::change_owner_and_permits_to_user(root / "target", "no-such-user-here");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning|Failed to change ownership for " +
                                                    root / "target"});
    EXPECT_EQ(stat_of(root / "target").st_uid, 0u);
    // Unlike the link case above, the failed owner change did not keep the mode at 0600.
    EXPECT_EQ(stat_of(root / "target").st_mode & 07777, 0644u);
  }
  // Nobody cannot take or change a root-owned file.
  shell("chmod 0600 '" + root / "target" + "'");
  // The callback returns 0 whatever happens; the file's state decides below. The mode was put back
  // to 0600 first because the step before had left 0644, the very value this call would set.
  EXPECT_EQ(run_as_nobody([&] {
              platform::change_owner_and_permits_to_user(root / "target", "nobody");
              return 0;
            }),
            0);
  EXPECT_EQ(stat_of(root / "target").st_uid, 0u);
  EXPECT_EQ(stat_of(root / "target").st_mode & 07777, 0600u);
}

TEST_F(HostUsersTest, RemoveSymlinkInTmpRemovesLinksAndHardLinkedFilesOnly) {
  HostRoot root;
  // The function takes no path, so the entry must bear exactly this name under tmp for it to be
  // found.
  const std::string entry = root / "tmp/kelv.pilvex.updater.log";
  struct Case {
    const char* name;
    std::string setup;
    bool removed;
  };
  // The last two rows differ only in the link count: with a second name the file has two links and
  // goes, with one link it stays.
  const Case cases[] = {
      {"dangling link", "ln -s '" + root / "nowhere" + "' '" + entry + "'", true},
      {"link to a file",
       "touch '" + root / "target" + "' && ln -s '" + root / "target" + "' '" + entry + "'", true},
      {"hard-linked file",
       "touch '" + entry + "' && ln -f '" + entry + "' '" + root / "second" + "'", true},
      {"plain file", "touch '" + entry + "'", false},
  };
  for (const auto& c : cases) {
    // Clearing the entry first gives each row a fresh start. The plain file is then a new one with
    // a single link, even though "second" is left over from the row before.
    shell("rm -f '" + entry + "'; " + c.setup);
    platform::remove_symlink_in_tmp();
    struct stat st {};
    // lstat fails only once the name itself is gone; stat would also fail on a dangling link that
    // is still there.
    EXPECT_EQ(::lstat(entry.c_str(), &st) != 0, c.removed) << c.name;
  }
  // The target of a link is never touched.
  EXPECT_EQ(shell("test -f '" + root / "target" + "' && echo kept"), "kept");
  // Removal takes away one name, so the content lives on under the other.
  EXPECT_EQ(shell("test -f '" + root / "second" + "' && echo kept"), "kept");

  // The same dangling link that root removed in the first row; as nobody it has to stay.
  shell("rm -f '" + entry + "'; ln -s '" + root / "nowhere" + "' '" + entry + "'");
  EXPECT_EQ(run_as_nobody([] {
              platform::remove_symlink_in_tmp();
              return 0;
            }),
            0);
  // -L tests the link itself, whereas -f would follow it to the missing target and fail.
  EXPECT_EQ(shell("test -L '" + entry + "' && echo kept"), "kept");
}

TEST_F(HostUsersTest, FolderModes) {
  HostRoot root;
  // Starts out holding an error, so the check after the first call shows that success clears it.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_TRUE(platform::create_dir_admin_writable_only(root / "made", &ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(stat_of(root / "made").st_mode & 07777, 0755u);
  // A folder that already exists counts as failure, so a true result means this call created it.
  EXPECT_FALSE(platform::create_dir_admin_writable_only(root / "made", &ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  // Only the last level is created; a missing parent is an error. The next call without an error
  // code gives the same result, so that argument is optional.
  EXPECT_FALSE(platform::create_dir_admin_writable_only(root / "no/parent", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(platform::create_dir_admin_writable_only(root / "no/parent"));

  EXPECT_TRUE(platform::make_dir_user_writable(root / "made"));
  // The leading 1 is the sticky bit: everyone may add entries, but an ordinary user cannot delete
  // those of others in a folder owned by someone else.
  EXPECT_EQ(stat_of(root / "made").st_mode & 07777, 01777u);
  shell("ln -s '" + root / "made" + "' '" + root / "link" + "' && chmod 0700 '" + root / "made" +
        "'");
  // For a link the call returns true, yet the folder behind it keeps 0700, so true does not prove
  // that the target became writable.
  EXPECT_TRUE(platform::make_dir_user_writable(root / "link"));
  EXPECT_EQ(stat_of(root / "made").st_mode & 07777, 0700u);
  EXPECT_FALSE(platform::make_dir_user_writable(root / "missing"));

  EXPECT_EQ(platform::change_mode(root / "made", 0750), 0);
  EXPECT_EQ(stat_of(root / "made").st_mode & 07777, 0750u);
  // Failure is -1 and success 0, unlike the true and false of the folder functions above.
  EXPECT_EQ(platform::change_mode(root / "missing", 0750), -1);
  EXPECT_TRUE(platform::is_root_owned(root / "made"));
  shell("chown nobody '" + root / "made" + "'");
  EXPECT_FALSE(platform::is_root_owned(root / "made"));
  // A path that does not exist counts as not owned by root.
  EXPECT_FALSE(platform::is_root_owned(root / "missing"));

  // The call answers true although the test creates none of these names, so its result is no sign
  // that a link exists.
  EXPECT_TRUE(platform::make_link("a", "b", "c"));
  // The folder is still in place when the call returns, as the next check shows.
  platform::remove_later(root / "made");
  EXPECT_EQ(shell("test -d '" + root / "made" + "' && echo kept"), "kept");
}
