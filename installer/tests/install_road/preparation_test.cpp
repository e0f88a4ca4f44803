// The analytics storage folder, the voice settings' move into their own store (real SQLite,
// checked with the sqlite3 tool) and the removal of the console user's agents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dalvo/paths.h"
#include "installer/src/engine.h"
#include "installer/src/install_preparation.h"
#include "installer/tests/launchd/tool_fixture.h"
#include "kelv/common_protocol/installer.pb.h"
#include "road_access.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

using access = engine_test_access;
using kelv::configuration::paths;
using kelv::testing::quote;
using kelv::testing::shell_output;

// Drives three preparation steps of the engine against a throwaway host root and checks the log
// text, the files left behind and the recorded launchctl calls. The root is created before any
// path is asked for, and the log capture is emptied or started just before the call under test, so
// that the text belongs to that call alone. Private steps are reached through engine_test_access.
// Ownership is checked by number: 65534 is the console user "nobody" and 0 is root.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// lstat looks at the entry itself, so a dangling link counts as existing. Any failure, not only a
// missing entry, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "<mode in octal> <uid>:<gid>" of the entry itself.
std::string mode_and_owner(const std::string& path) {
  return shell_output("stat -c '%a %u:%g' " + quote(path) + " 2>&1");
}

// ---- The analytics storage folder ----

TEST(AnalyticsFolder, IsMadeRootsAndOpenToEveryoneOnlyWhenNothingSlipsIn) {
  // Giving folders to user 65534 and expecting them back as 0:0 both need root.
  KELV_REQUIRE(kelv::testing::needs::root());
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> prepare;
    bool recreate;
    bool result;
    const char* line;               // a line the log must hold
    const char* mode;               // the folder's "<mode> <owner>" afterwards
    std::vector<std::string> kept;  // entries left in the folder
  };
  // The cases cross the recreate flag with the folder's state. Mode 1777 is write access for
  // everyone plus the sticky bit, so users can add files but not remove each other's. Only an
  // upgrade that finds files leaves the folder as it was.
  const Case cases[] = {
      {"absent, new install",
       [](const std::string&) {},
       true,
       true,
       "info|Quellan storage folder \"",
       "1777 0:0",
       {}},
      {"upgrade, folder with files",
       [](const std::string& f) {
         // Writing the file also creates the folder. The foreign owner and the narrow mode set
         // next must both survive, as the expected "700 65534:65534" shows.
         kelv::testing::write_file(f + "/a", "1");
         ::chown(f.c_str(), 65534, 65534);
         ::chmod(f.c_str(), 0700);
       },
       false,
       true,
       "info|Quellan storage folder exists and is not empty, skipping access related work\n",
       "700 65534:65534",
       {"a"}},
      {"upgrade, empty folder",
       [](const std::string& f) {
         // Same owner and mode as the case before, but without a file: emptiness alone decides
         // that the folder is repaired.
         kelv::testing::make_folders(f);
         ::chown(f.c_str(), 65534, 65534);
         ::chmod(f.c_str(), 0700);
       },
       false,
       true,
       "",
       "1777 0:0",
       {}},
      {"new install, folder with files",
       [](const std::string& f) { kelv::testing::write_file(f + "/sub/b", "2"); },
       true,
       true,
       "",
       "1777 0:0",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelv::testing::host_root root;
    const std::string folder = paths::quellan_storage_directory();
    c.prepare(folder);
    // Started after the folder is prepared, so the text holds only what the call itself logs.
    kelv::testing::log_capture log;
    EXPECT_EQ(installer::create_quellan_storage_directory(c.recreate), c.result);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, c.line)) << text;
    EXPECT_EQ(mode_and_owner(folder), std::string(c.mode) + "\n");
    // ls -A shows hidden entries too, and tr turns "a\n" into "a ". Only the first kept name is
    // compared, so a case can list at most one.
    EXPECT_EQ(shell_output("ls -A " + quote(folder) + " | tr '\\n' ' '"),
              c.kept.empty() ? "" : c.kept[0] + " ");
  }
}

TEST(AnalyticsFolder, RefusesALinkAndFilesAddedDuringTheRepair) {
  KELV_REQUIRE(kelv::testing::needs::root());
  {
    // An upgrade over a link to an empty folder: refused, the link's target untouched.
    kelv::testing::host_root root;
    const std::string folder = paths::quellan_storage_directory();
    // Mode 0700 differs from the 1777 a repair would set, so a change made through the link would
    // show on the target.
    kelv::testing::make_folders(root / "elsewhere");
    ::chmod((root / "elsewhere").c_str(), 0700);
    // Only the parent is made, since symlink() fails when its own name already exists.
    kelv::testing::make_folders(folder.substr(0, folder.rfind('/')));
    ASSERT_EQ(::symlink((root / "elsewhere").c_str(), folder.c_str()), 0);
    kelv::testing::log_capture log;
    EXPECT_FALSE(installer::create_quellan_storage_directory(false));
    EXPECT_TRUE(has(log.take(), "error|Failed to fix the quellan storage folder\n"));
    EXPECT_EQ(mode_and_owner(root / "elsewhere"), "700 0:0\n");
  }
  {
    // A file that appears between the ownership repair and the second look.
    kelv::testing::host_root root;
    const std::string folder = paths::quellan_storage_directory();
    // The folder has to be empty at first; with a file in it an upgrade would skip the repair and
    // the second look would not be reached.
    kelv::testing::make_folders(folder);
    set_after_analytics_repair_hook_for_testing(
        [](const std::string& path) { kelv::testing::write_file(path + "/planted", "x"); });
    kelv::testing::log_capture log;
    const bool result = installer::create_quellan_storage_directory(false);
    // The hook outlives this test unless it is cleared, so it is removed before the expectations
    // and cannot plant files in later tests.
    set_after_analytics_repair_hook_for_testing({});
    EXPECT_FALSE(result);
    EXPECT_TRUE(has(log.take(),
                    "error|Malware: some files have been added in between owner change and "
                    "directory check\n"));
    // The mode is still 755 and not 1777: the folder is opened to everyone only after the second
    // look finds it empty.
    EXPECT_EQ(mode_and_owner(folder), "755 0:0\n");
  }
}

// ---- The voice settings ----

constexpr char kOtherKeys[] = R"("theme": "dark", "zoom": 3)";

// The fixture holds a home folder for "nobody" in which a test builds the settings store with the
// sqlite3 tool, runs the engine's move and reads both databases back with the same tool. Reading
// from outside the engine shows what is really on disk.
class VoiceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());
    m_folder = paths::current_user_storage_directory();
    m_engine = std::make_unique<installer>();
    // The user's own folders, from the home down.
    std::string walked = m_root / "Users/nobody";
    // The pieces add up: the home itself, then Library below it, and so on. Each level is made on
    // its own so that it can be handed to the user; making the deepest path at once would leave
    // the parents with root.
    for (const char* name : {"", "/Library", "/Application Support", "/KelvPilvex"}) {
      walked += name;
      kelv::testing::make_folders(walked);
      ::chown(walked.c_str(), 65534, 65534);
    }
  }

  // The user's "settings.db" with every voice key and two others, as the user's own file.
  void write_settings() {
    std::string document = "{";
    // Each value is derived from its key ("v-" plus the key), so a value that lands under the
    // wrong key is noticed. The trailing comma is valid because the two other keys always follow.
    for (const auto& key : s_voice_settings_keys)
      document += "\"" + key + "\": \"v-" + key + "\", ";
    document += std::string(kOtherKeys) + "}";
    write_database(m_folder + "/settings.db", document);
  }
  static void write_database(const std::string& file, const std::string& document) {
    std::string quoted = document;
    // Doubles each single quote for the SQL literal: "a'b" has one at 1, becomes "a''b", and the
    // search resumes at 3. Resuming at 2 would find the inserted quote again and never end.
    for (auto at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) {
      quoted.insert(at, "'");
    }
    // The cast stores the document as a blob, in line with the column's type, and document() casts
    // it back to text.
    const std::string sql =
        "CREATE TABLE data(_id INTEGER PRIMARY KEY, _date_created datetime default "
        "current_timestamp, file BLOB NOT NULL); CREATE TABLE snapshots(_id INTEGER PRIMARY KEY, "
        "_date_created datetime default current_timestamp, uuid TEXT NOT NULL, label TEXT NOT "
        "NULL, file BLOB NOT NULL); INSERT INTO data(_id, file) VALUES(1, CAST('" +
        quoted + "' AS BLOB));";
    // Starts as a failure, so a status that is never filled in does not pass for success.
    int status = -1;
    shell_output("sqlite3 " + quote(file) + " " + quote(sql), &status);
    ASSERT_EQ(status, 0);
    ::chown(file.c_str(), 65534, 65534);
  }
  // The settings document of a database, as the sqlite3 tool reads it.
  static nlohmann::json document(const std::string& file) {
    // Takes the row with the highest ROWID, so the newest document is read whether a writer
    // updates the row or adds one. The last argument turns parse exceptions off: unreadable output
    // becomes a discarded value instead.
    return nlohmann::json::parse(
        shell_output("sqlite3 " + quote(file) +
                     " 'SELECT CAST(file AS TEXT) FROM data ORDER BY ROWID DESC LIMIT 1'"),
        nullptr, false);
  }
  // Empties the log first, so the returned text belongs to this one run even when a test migrates
  // several times.
  std::string migrate() {
    m_log.take();
    access::migrate(*m_engine);
    return m_log.take();
  }

  // Declared first and so destroyed last, after the engine and the log capture that work under
  // this root.
  kelv::testing::host_root m_root{R"({"console_user": "nobody"})"};
  kelv::testing::log_capture m_log;
  std::string m_folder;
  std::unique_ptr<installer> m_engine;
};

// Three runs in a row: without a settings store, with one, and again after the move. The last
// finds no voice keys left in settings.db, reports that nothing is required and leaves the new
// store's document as it was.
TEST_F(VoiceSettings, TheVoiceKeysMoveOnceIntoAStoreOfTheUsersOwn) {
  const std::string not_required = "info|Settings migration for Cantilo is not required.\n";
  EXPECT_TRUE(has(migrate(), not_required)) << "no settings store yet";
  EXPECT_FALSE(exists(m_folder + "/cantilo_settings.db"));

  write_settings();
  const std::string log = migrate();
  EXPECT_FALSE(has(log, not_required)) << log;
  const std::string voice = m_folder + "/cantilo_settings.db";
  // Only the user id is the console user's; the group stays root's.
  EXPECT_EQ(mode_and_owner(voice), "644 65534:0\n");
  const auto moved = document(voice);
  const auto kept = document(m_folder + "/settings.db");
  for (const auto& key : s_voice_settings_keys) {
    EXPECT_EQ(moved.value(key, ""), "v-" + key) << moved.dump();
    EXPECT_FALSE(kept.contains(key)) << kept.dump();
  }
  EXPECT_FALSE(moved.contains("theme"));
  EXPECT_EQ(kept.value("theme", ""), "dark");
  EXPECT_EQ(kept.value("zoom", 0), 3);

  EXPECT_TRUE(has(migrate(), not_required)) << "a second run";
  EXPECT_EQ(document(voice), moved);
}

TEST_F(VoiceSettings, LinksInTheUsersFolderStopTheMoveAndCreateNothing) {
  const std::string voice = m_folder + "/cantilo_settings.db";
  const std::string outside = m_root / "outside";
  kelv::testing::make_folders(outside);
  write_database(outside + "/target.db", R"({"keep": 1})");
  // Kept as raw bytes, so any write to the database counts, even one that leaves its document
  // equal.
  const std::string outside_before = kelv::testing::read_file(outside + "/target.db");
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"voice store a dangling link",
       [&] { ASSERT_EQ(::symlink((outside + "/new.db").c_str(), voice.c_str()), 0); }},
      {"voice store a link to an outside file",
       [&] { ASSERT_EQ(::symlink((outside + "/target.db").c_str(), voice.c_str()), 0); }},
      {"user storage folder a link",
       [&] {
         kelv::testing::shell("mv " + quote(m_folder) + " " + quote(m_folder + ".real"));
         ASSERT_EQ(::symlink((m_folder + ".real").c_str(), m_folder.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a trailing slash rm removes a link itself and not what it points to, so ".real" has
    // to be named too. target.db stays, because every case compares it with the same earlier
    // bytes.
    kelv::testing::shell("rm -rf " + quote(m_folder) + " " + quote(m_folder + ".real") + " " +
                         quote(outside + "/new.db"));
    kelv::testing::make_folders(m_folder);
    ::chown(m_folder.c_str(), 65534, 65534);
    write_settings();
    // Read before the link is planted; the same path still works afterwards, since in the last
    // case it leads through the link to the moved folder.
    const auto before = document(m_folder + "/settings.db");
    c.plant();
    const std::string log = migrate();
    EXPECT_TRUE(has(log, "error|Settings migration for Cantilo refused: ")) << log;
    EXPECT_EQ(document(m_folder + "/settings.db"), before);
    EXPECT_EQ(kelv::testing::read_file(outside + "/target.db"), outside_before);
    // An exact listing also catches a new.db or a journal file left beside the target.
    EXPECT_EQ(shell_output("ls " + quote(outside)), "target.db\n");
  }
}

// ---- Agents removed ----

TEST(Autolaunch, OffBootsOutEveryConsoleUserAgentOfTheSavedRecordOnly) {
  // The user's id becomes part of launchctl's domain, which is why the expected calls name
  // gui/65534.
  kelv::testing::host_root root(R"({"console_user": "nobody"})");
  kelv::testing::scripted_launchctl launchctl(root);
  installer engine;
  auto& record = access::record(engine);
  for (const auto& [plist, agent] :
       std::vector<std::pair<std::string, bool>>{{"/Library/LaunchAgents/a.plist", true},
                                                 {"/Library/LaunchDaemons/d.plist", false},
                                                 {"/Library/LaunchAgents/b.plist", true}}) {
    auto* service = record.add_services();
    service->set_service(plist);
    service->set_as_console_user(agent);
  }
  // From here the file and the engine's copy differ: the first service is renamed in memory only.
  // The expected call still names a.plist, so the static call must have read the file.
  access::save(engine);
  // The engine's copy plays no part.
  record.mutable_services(0)->set_service("/Library/LaunchAgents/changed.plist");

  kelv::testing::log_capture log;
  installer::assert_autolaunch(false, false);
  std::vector<std::string> calls;
  // Each recorded call ends in a bracketed part that starts with " [". Cutting from its last
  // occurrence leaves the bare arguments; a call without that part would make erase() throw.
  for (auto call : launchctl.calls()) calls.push_back(call.erase(call.rfind(" [")));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "bootout gui/65534 " + root.path() + "/Library/LaunchAgents/a.plist",
                       "bootout gui/65534 " + root.path() + "/Library/LaunchAgents/b.plist"}));
  EXPECT_TRUE(has(log.take(),
                  "info|Launching service as non console user: /Library/LaunchAgents/a.plist "
                  "autolaunch: 0.\n"));
}

TEST(Autolaunch, TheUninstallSequenceBootsOutAKeptAgentStillRecorded) {
  kelv::testing::host_root root(R"({"console_user": "nobody"})");
  kelv::testing::scripted_launchctl launchctl(root);
  installer engine;
  const std::string kept = "/Library/LaunchAgents/kept.plist";
  auto* service = access::record(engine).add_services();
  service->set_service(kept);
  service->set_as_console_user(true);
  access::save(engine);

  kelv::testing::log_capture log;
  // The agent is named in the second argument and stays in the saved record. The step that removes
  // the services reports an error for it, yet the agent is booted out once by the later autolaunch
  // step.
  engine.uninstall(true, {kept});
  std::vector<std::string> calls;
  for (auto call : launchctl.calls()) calls.push_back(call.erase(call.rfind(" [")));
  EXPECT_EQ(calls, (std::vector<std::string>{"bootout gui/65534 " + root.path() + kept}));
  const std::string text = log.take();
  // find() gives the largest possible value for a missing text, so the comparison fails if the
  // error was not logged.
  EXPECT_LT(text.find("error|Service did not uninstall: " + kept),
            text.find("info|Launching service as non console user: " + kept))
      << text;
}

}  // namespace
}  // namespace kelv::installer
