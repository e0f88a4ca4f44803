/*
 * Tests db_storage against real files, using the sqlite3 tool as an independent second view of
 * what was written. One half covers an open storage: its schema, reads, writes, snapshots and
 * error texts. The other half covers initialize_storage, which makes up to five attempts and
 * either sets a damaged file aside before the last one or gives null. Those tests judge it by its
 * log lines, by the names left in the folder and by checksums taken before and after.
 */
#include "storage/db_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sentry/src/sentry.h"
#include "sentry/src/sentry_impl.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/thrown.h"
#include "support/wait.h"

namespace {

using kelv::settings_storage::db_storage;
using kelv::settings_storage::storage_base;
using kelv::testing::kNothingThrown;
using kelv::testing::quote;
using kelv::testing::shell_output;
using kelv::testing::thrown_text;
namespace stdfs = std::filesystem;

// The retry pause is a static setting of db_storage, so it outlives a test: SetUp shortens it to 5
// ms to keep the five attempts quick, and TearDown puts back the value it replaced.
class db_storage_test : public kelv::testing::scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    m_previous_pause = db_storage::set_retry_pause(std::chrono::milliseconds(5));
  }
  void TearDown() override { db_storage::set_retry_pause(m_previous_pause); }

  // Error output is merged into the result, so a failing statement shows up as a mismatch with
  // SQLite's message in it.
  std::string tool(const std::string& file, const std::string& sql) {
    return shell_output("sqlite3 " + quote(file) + " " + quote(sql) + " 2>&1");
  }
  // Looks at the scratch folder's own entries only and does not descend into subfolders.
  std::vector<std::string> set_aside_files() {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".corrupt-") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  // The file goes in on standard input, so the output holds no file name and the sums of one file
  // at two moments compare as plain strings.
  std::string sha(const std::string& file) { return shell_output("sha256sum < " + quote(file)); }

  // No test makes the folders user/a/b before it opens this path.
  std::string db_path = path("user/a/b/settings.db");

 private:
  std::chrono::milliseconds m_previous_pause{};
};

TEST_F(db_storage_test, new_database_reads_writes_and_schema) {
  db_storage storage("settings", db_path);
  // sqlite_master keeps the CREATE text as it was given, so this comparison covers the spacing
  // inside the statements too.
  EXPECT_EQ(tool(db_path, "SELECT sql FROM sqlite_master"),
            "CREATE TABLE data(_id            INTEGER PRIMARY KEY,_date_created  datetime default "
            "current_timestamp,file           BLOB NOT NULL)\n"
            "CREATE TABLE snapshots(_id INTEGER   PRIMARY KEY,_date_created datetime default "
            "current_timestamp,uuid          TEXT NOT NULL,label         TEXT NOT NULL,file       "
            "   BLOB NOT NULL)\n");
  // Both values are read through another connection. auto_vacuum is kept in the file, 1 meaning
  // full; WAL mode would persist in the file as well, so "delete" shows that it was not switched
  // on.
  EXPECT_EQ(tool(db_path, "PRAGMA auto_vacuum; PRAGMA journal_mode;"), "1\ndelete\n");
  EXPECT_EQ(storage.read_all(), "");
  EXPECT_EQ(storage.read(10), "");

  // The explicit length of 12 keeps the zero byte and the 0xFF after it; without it the string
  // would end after the 10 bytes of JSON. Neither a NUL nor invalid UTF-8 may cut or change a
  // document.
  const std::string second("{\"k\":\"\xC3\xA9\"}\x00\xFF", 12);
  storage.write("{\"first\":true}");
  storage.write(second);
  // Two writes leave one row with _id 1: a write replaces the document instead of adding a row.
  EXPECT_EQ(tool(db_path, "SELECT count(*), _id FROM data"), "1|1\n");
  EXPECT_EQ(storage.read_all(), second);
  EXPECT_EQ(tool(db_path, "SELECT hex(file) FROM data"), "7B226B223A22C3A9227D00FF\n");
  storage.write("abcde");
  // The argument is an upper limit in bytes: 3 cuts "abcde" short, 5 fits exactly, and 50 returns
  // the five bytes there are.
  EXPECT_EQ(storage.read(3), "abc");
  EXPECT_EQ(storage.read(5), "abcde");
  EXPECT_EQ(storage.read(50), "abcde");
  // An empty document has to be stored as a zero-length blob. Bound as NULL it would break the
  // column's NOT NULL rule.
  storage.write("");
  EXPECT_EQ(storage.read_all(), "");
  EXPECT_EQ(tool(db_path, "SELECT count(*), typeof(file) FROM data"), "1|blob\n");
}

TEST_F(db_storage_test, snapshots_and_identifiers) {
  db_storage storage("settings", db_path);
  storage.write("one");
  const std::string id = storage.make_snapshot("before");
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  storage.write("two");
  // A well-formed identifier that matches no snapshot changes nothing and throws nothing; a throw
  // here would end the test.
  storage.restore_snapshot("01234567-89ab-cdef-0123-456789abcdef");  // no such snapshot
  EXPECT_EQ(storage.read_all(), "two");
  storage.restore_snapshot(id);
  EXPECT_EQ(storage.read_all(), "one");
  // Restoring copies the snapshot back into the data and leaves its own row in place, so it can be
  // restored again, as the first case below does.
  EXPECT_EQ(tool(db_path, "SELECT label, file FROM snapshots"), "before|one\n");
  EXPECT_EQ(thrown_text([&] { storage.make_snapshot(""); }), "Snapshot name cannot be empty");

  struct uuid_case {
    std::string text;
    bool accepted;
  };
  // Hyphens are required, while a brace may stand at either end, even without its partner. This
  // identifier belongs to no snapshot, so the accepted forms of it leave the data as it is.
  const std::string upper = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  for (const uuid_case& c : std::vector<uuid_case>{
           {id, true},
           {upper, true},
           {"{" + upper + "}", true},
           {"{" + upper, true},
           {upper + "}", true},
           {"ABCDEF0123456789ABCDEF0123456789", false},
           {"", false},
           {"ABCDEF01-2345-6789-ABCD-EF012345678G", false},
           {"x' OR '1'='1", false},
       }) {
    SCOPED_TRACE(c.text);
    const std::string error = thrown_text([&] { storage.restore_snapshot(c.text); });
    EXPECT_EQ(error, c.accepted ? kNothingThrown : "Empty or malformed UUIDs are not allowed.");
  }
  EXPECT_EQ(storage.read_all(), "one");
  EXPECT_EQ(storage.dump_configuration(),
            "Storage configuration:\n\tIdentifier: settings\n\tSnapshots enabled: 1\n");
  db_storage migration("settings_(migration)", path("m.db"));
  EXPECT_EQ(migration.dump_configuration(),
            "Storage configuration:\n\tIdentifier: settings_(migration)\n\tSnapshots enabled: 1\n");
}

TEST_F(db_storage_test, a_tool_made_database_opens_unchanged) {
  kelv::testing::make_folders(path("t"));
  const std::string file = path("t/settings.db");
  tool(file,
       "CREATE TABLE IF NOT EXISTS data(_id            INTEGER PRIMARY KEY,_date_created  datetime "
       "default current_timestamp,file           BLOB NOT NULL);"
       "CREATE TABLE IF NOT EXISTS snapshots(_id INTEGER   PRIMARY KEY,_date_created datetime "
       "default current_timestamp,uuid          TEXT NOT NULL,label         TEXT NOT NULL,file    "
       "      BLOB NOT NULL);"
       "INSERT INTO data(_id, file) VALUES(1, CAST('{\"a\":1}' AS BLOB));");
  const std::string before = sha(file);
  {
    db_storage storage("settings", file);
    EXPECT_EQ(storage.read_all(), "{\"a\":1}");
  }
  // A committed write would change the counter in SQLite's file header, so an equal sum shows that
  // opening and reading wrote nothing. The inner scope closes the storage before the sum is taken.
  EXPECT_EQ(sha(file), before);
}

TEST_F(db_storage_test, failures_carry_their_texts) {
  db_storage storage("settings", db_path);
  // The tables vanish under a connection that is already open, so each call below meets the error
  // in its own statement and not while opening.
  tool(db_path, "DROP TABLE data; DROP TABLE snapshots;");
  EXPECT_EQ(thrown_text([&] { storage.read_all(); }),
            "Select statement failed for 'read_all: 'no such table: data");
  EXPECT_EQ(thrown_text([&] { storage.write("x"); }), "Data insertion failed: no such table: data");
  EXPECT_EQ(thrown_text([&] { storage.restore_snapshot("01234567-89ab-cdef-0123-456789abcdef"); }),
            "Failed to restore snapshot: no such table: snapshots");
  EXPECT_EQ(thrown_text([&] { storage.make_snapshot("x"); }),
            "Failed to create snapshot: no such table: snapshots");
  // thrown_text gives the text alone, so the exception is caught here for its code. A missing
  // table is SQLite's general error.
  try {
    storage.write("x");
  } catch (const kelv::settings_storage::storage_exception& e) {
    EXPECT_EQ(e.sql_code(), kelv::sql::result_code::error);
  }

  kelv::testing::write_file(path("plain"), "not a folder");
  // A regular file stands where the parent folder would have to be, so the path cannot be opened
  // or created.
  EXPECT_NE(thrown_text([&] { db_storage("s", path("plain/settings.db")); }), kNothingThrown);
}

TEST_F(db_storage_test, damaged_files_are_set_aside_before_the_last_attempt) {
  struct damage_case {
    std::string name;
    std::string make;  // shell command; $F is the file
  };
  // Three depths of damage: no SQLite file at all; a file whose header page is intact but whose
  // bytes 3072 to 5119, pages 4 and 5 of 1024 bytes, are random; and a sound database whose data
  // table has no file column.
  const std::vector<damage_case> cases{
      {"text file", "printf 'just some text, not a database\\n%.0s' $(seq 200) > \"$F\""},
      {"page overwritten",
       "sqlite3 \"$F\" \"PRAGMA page_size=1024; CREATE TABLE data(_id INTEGER PRIMARY KEY, "
       "file BLOB); CREATE TABLE snapshots(x); INSERT INTO data VALUES(1, randomblob(20000));\" "
       "&& dd if=/dev/urandom of=\"$F\" bs=1024 seek=3 count=2 conv=notrunc status=none"},
      {"tables of another layout",
       "sqlite3 \"$F\" \"CREATE TABLE data(_id INTEGER PRIMARY KEY, body BLOB); CREATE TABLE "
       "snapshots(_id, _date_created, uuid, label, file); INSERT INTO data VALUES(1, 'x');\""},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that the two set-aside names counted below can only come
    // from this one.
    kelv::testing::scratch_dir folder;
    const std::string file = folder / "settings.db";
    shell_output("F=" + quote(file) + "; " + c.make);
    // Copied before the first open, to compare with the set-aside file byte for byte.
    shell_output("cp " + quote(file) + " " + quote(file + ".orig"));
    kelv::testing::write_file(file + "-journal", "");  // a stale, empty journal goes along
    kelv::testing::log_capture log;
    auto storage = db_storage::initialize_storage("settings", file);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->read_all(), "");
    const auto lines = log.lines();
    // Four failed attempts log one error each. The fifth runs on a new file after the damaged one
    // is moved away, and succeeds.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("error|", 0) == 0; }),
              4);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "debug|5/5 attempts to initialize the settings DB."),
        lines.end());
    std::vector<std::string> aside;
    for (const auto& entry : stdfs::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".corrupt-") != std::string::npos) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 2u);
    // Directory order is unspecified. After sorting, the journal comes first, because '-' sorts
    // before '.' in ASCII.
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(aside[0].rfind("settings.db-journal.corrupt-", 0), 0u);
    EXPECT_EQ(aside[1].rfind("settings.db.corrupt-", 0), 0u);
    EXPECT_EQ(shell_output("cmp " + quote(folder / aside[1]) + " " + quote(file + ".orig") +
                           " && echo same"),
              "same\n");
  }
}

TEST_F(db_storage_test, five_failures_send_one_exception_event_with_each_text_once) {
  using kelv::crash_reporting::sentry;
  kelv::testing::host_root root;
  // The exception-event lines the engine logged and the number of events it queued (not opted
  // in, so nothing leaves; the sending path samples error events).
  const auto events_of = [](const std::string& file) {
    sentry::create_singleton("http://key@127.0.0.1:9/1", [](const char*) {});
    kelv::testing::log_capture log;
    EXPECT_FALSE(db_storage::initialize_storage("voice", file));
    // Has to be read before the reset on the next line, which destroys the engine that holds the
    // queue.
    const std::size_t queued = sentry::s_instance->engine().pending_events();
    sentry::s_instance.reset();
    EXPECT_EQ(queued, 1u);
    const auto lines = log.lines();
    std::vector<std::string> events;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(events),
                 [](const std::string& l) { return l.find("Sentry exception event") != l.npos; });
    return events;
  };
  const std::string prefix =
      "info|Sentry exception event error std::exception - Failed to initialize the voice settings "
      "storage: ";

  // The same failure five times: its text once.
  kelv::testing::make_folders(path("folder.db/inside"));
  EXPECT_EQ(events_of(path("folder.db")),
            std::vector<std::string>{prefix +
                                     "Failed to open or create the database: Can't open database"});

  // Four damaged opens, then a set-aside that fails (a folder holds every name it could take):
  // two texts, each once, in the order seen.
  kelv::testing::scratch_dir folder;
  const std::string file = folder / "settings.db";
  // 4096 bytes of 'x' carry no SQLite header, which gives the "file is not a database" text on
  // each of the first four attempts.
  kelv::testing::write_file(file, std::string(4096, 'x'));
  const auto now = std::chrono::system_clock::now();
  // Set-aside names end in a UTC time in whole seconds. A folder for each of the next 30 seconds
  // blocks them: a start at 10:00:00 covers 10:00:00 to 10:00:29. Renaming a regular file onto a
  // folder fails, so the set-aside must fail whichever second it falls in.
  for (int second = 0; second < 30; ++second) {
    const std::time_t when =
        std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
    std::tm parts{};
    gmtime_r(&when, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    kelv::testing::make_folders(file + ".corrupt-" + stamp + "/inside");
  }
  const auto events = events_of(file);
  ASSERT_EQ(events.size(), 1u);
  // The min keeps substr from throwing when the event is shorter than the prefix; the checks below
  // then report the mismatch.
  const std::string texts = events[0].substr(std::min(prefix.size(), events[0].size()));
  EXPECT_EQ(events[0].rfind(prefix, 0), 0u);
  const std::string expected =
      "Failed to create empty tables in the new database: file is not a database, filesystem "
      "error: cannot rename: Is a directory [" +
      file + "] [" + file + ".corrupt-";
  EXPECT_EQ(texts.rfind(expected, 0), 0u) << texts;
  // The time in the name is not known beforehand, so only its length is checked: 16 characters of
  // stamp and the closing bracket.
  EXPECT_EQ(texts.size(), expected.size() + std::string("20261217T032740Z]").size()) << texts;
  // The failed rename must leave the damaged file where it was.
  EXPECT_TRUE(stdfs::is_regular_file(file));
}

TEST_F(db_storage_test, unopenable_paths_give_null_and_touch_nothing) {
  // A folder at the path.
  kelv::testing::make_folders(path("folder.db/inside"));
  {
    kelv::testing::log_capture log;
    EXPECT_FALSE(db_storage::initialize_storage("settings", path("folder.db")));
    EXPECT_TRUE(stdfs::is_directory(path("folder.db/inside")));
    const auto lines = log.lines();
    // Five equal errors mean that the last attempt met the same folder: nothing was moved out of
    // its way, unlike with a damaged file.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "error|Failed to initialize the settings storage: Failed to open or "
                         "create the database: Can't open database."),
              5);
  }
  // A link to a file elsewhere (a planted link in a user's folder).
  kelv::testing::write_file(path("outside.txt"), "precious");
  // The sum is taken through the target's own path, so a write that followed the link would show
  // in it.
  const std::string target_sum = sha(path("outside.txt"));
  ::symlink(path("outside.txt").c_str(), path("link.db").c_str());
  EXPECT_FALSE(db_storage::initialize_storage("settings", path("link.db")));
  EXPECT_EQ(sha(path("outside.txt")), target_sum);
  EXPECT_EQ(kelv::testing::read_file(path("outside.txt")), "precious");
  EXPECT_TRUE(set_aside_files().empty());

  // A database locked by another process throughout.
  const std::string locked = path("locked.db");
  { db_storage make("settings", locked); }
  const std::string locked_sum = sha(locked);
  const std::string ready = path("ready");
  // The script touches the ready file only after BEGIN EXCLUSIVE has taken the lock, then sleeps
  // with the transaction open. Waiting for that file ensures that the lock is held before the
  // storage is tried.
  kelv::testing::write_file(path("lock.sql"),
                            "BEGIN EXCLUSIVE;\nSELECT count(*) FROM data;\n.shell touch " + ready +
                                "\n.shell sleep 120\nCOMMIT;\n");
  const pid_t holder = ::fork();
  if (holder == 0) {
    std::freopen(path("lock.sql").c_str(), "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("sqlite3", "sqlite3", locked.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(
      kelv::testing::wait_for([&] { return stdfs::exists(ready); }, std::chrono::seconds(10)));
  {
    kelv::testing::log_capture log;
    // The holder never lets go: a few busy retries meet the lock as surely as a thousand.
    const int retries = db_storage::set_open_busy_retries(20);
    EXPECT_FALSE(db_storage::initialize_storage("settings", locked));
    db_storage::set_open_busy_retries(retries);
    const auto lines = log.lines();
    // A lock is not damage: all five attempts report it, and the database stays in place under its
    // own name.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "error|Failed to initialize the settings storage: The settings database " +
                             locked + " is locked by another process: database is locked."),
              5);
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(sha(locked), locked_sum);
  EXPECT_TRUE(set_aside_files().empty());
}

// The folder belongs to nobody, so that user could rename the file in it, but mode 0600 keeps it
// from opening the root-owned file. Failing to open must therefore not lead to a set-aside, even
// where the folder's permissions would allow one. Changing the owner needs root.
TEST_F(db_storage_test, a_root_database_in_nobodys_folder_is_refused_to_nobody) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const std::string folder = path("home");
  kelv::testing::make_folders(folder);
  { db_storage make("settings", folder + "/settings.db"); }
  ::chmod((folder + "/settings.db").c_str(), 0600);
  ::chown(folder.c_str(), kelv::testing::kNobody, kelv::testing::kNobody);
  const std::string before = sha(folder + "/settings.db");
  // The result comes back as a number from the callback: 0 when initialize_storage gave null, 1
  // when it opened the file.
  const int code = kelv::testing::run_as_nobody(
      [&] { return db_storage::initialize_storage("settings", folder + "/settings.db") ? 1 : 0; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sha(folder + "/settings.db"), before);
  EXPECT_TRUE(stdfs::exists(folder + "/settings.db"));
}

}  // namespace
