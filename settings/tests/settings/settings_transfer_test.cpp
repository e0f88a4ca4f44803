/*
 * Checks the import of legacy JSON files into a settings store, and the move of chosen keys from
 * one storage to another, against real files and databases. The first fixture prepares the legacy
 * folder and a counting storage; run_store then builds and destroys a store over them, and the
 * tests compare storage, files and log. The second fixture adds a filled source database and an
 * empty target. Where file modes matter, the body runs as `nobody` if the process is root, because
 * root is not held back by modes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dalvo/paths.h"
#include "sentry/src/sentry.h"
#include "settings/settings.h"
#include "settings/settings_impl.h"
#include "settings_test_support.h"
#include "sql/sql.h"
#include "storage/db_storage.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

using kelv::settings_base;
using kelv::settings_storage::db_storage;
using kelv::settings_storage::storage_base;
using kelv::settings_testing::counting_storage;
using kelv::testing::quote;
using kelv::testing::read_file;
using kelv::testing::shell_output;
using kelv::testing::write_file;
using json = nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A folder under /tmp that `nobody` may enter and write.
class open_folder {
 public:
  // SQLite creates its journal beside the database, so write access to the folder is needed as
  // well as to the files in it.
  open_folder() { ::chmod(m_copies.path().c_str(), 0777); }
  std::string operator/(const std::string& name) const { return m_copies.path() + "/" + name; }

 private:
  kelv::testing::reachable_copies m_copies;
};

class settings_transfer_test : public kelv::testing::scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    kelv::sql::manager::Initialize();
    // The pause is set through a static function and so outlives the test; the value returned here
    // is put back in TearDown. 5 ms keeps failing writes from slowing the run.
    m_pause = db_storage::set_retry_pause(5ms);
    legacy = kelv::configuration::paths::settings_file();
    folder = stdfs::path(legacy).parent_path().string();
    kelv::testing::make_folders(folder);
    json_file = folder + "/settings.json";
    backup_file = folder + "/settings.backup";
    storage = std::make_unique<counting_storage>(path("store.db"));
  }
  void TearDown() override {
    kelv::crash_reporting::sentry::s_instance.reset();
    db_storage::set_retry_pause(m_pause);
  }

  // Constructs and destroys the process's store over `storage`; gives the log.
  std::string run_store() {
    // The store lives only inside the inner braces below, so its destructor has finished before
    // the log is taken and before a test looks at the storage or the files.
    kelv::crash_reporting::sentry::create_singleton();
    kelv::testing::log_capture log;
    { settings_base store(new kelv::settings_impl(storage.get(), 20ms)); }
    kelv::crash_reporting::sentry::s_instance.reset();
    return log.take();
  }
  json stored() { return json::parse(storage->read_all()); }

  kelv::testing::host_root root;
  std::string legacy, folder, json_file, backup_file;
  std::unique_ptr<counting_storage> storage;

 private:
  std::chrono::milliseconds m_pause{};
};

// The marker is already stored, so the importer must leave settings.json alone. The single write
// counted is the test's own, on the next line.
TEST_F(settings_transfer_test, a_marked_store_touches_no_file) {
  storage->write(R"({"settings_transferred":true})");
  write_file(json_file, R"({"a":"x"})");
  run_store();
  EXPECT_EQ(read_file(json_file), R"({"a":"x"})");
  EXPECT_EQ(storage->writes, 1);
  EXPECT_FALSE(stored().contains("a"));
}

TEST_F(settings_transfer_test, no_legacy_files_store_the_marker) {
  const std::string log = run_store();
  // Even with nothing to import, the marker is written once, so that a later start does not look
  // for the files again.
  EXPECT_EQ(storage->writes, 1);
  EXPECT_EQ(stored(), json({{"settings_transferred", true}}));
  EXPECT_TRUE(contains(log, "settings): Starting settings transfer"));
  EXPECT_TRUE(contains(log, "settings): Settings transfer: Nothing to transfer"));
}

// The file that was imported is removed and the other one stays, even a broken settings.json. With
// no backup to fall back on, the broken file is removed too and only the marker is stored. "[1,2]"
// is well-formed JSON but not an object, so it counts as invalid here.
TEST_F(settings_transfer_test, legacy_files_in_order_of_preference) {
  const struct {
    const char* name;
    const char* json_text;  // null: no file
    const char* backup_text;
    json expected;
    bool json_left, backup_left;
    const char* breadcrumb;
  } cases[] = {
      {"valid json and backup",
       R"({"a":"x","n":3})",
       R"({"b":1})",
       {{"a", "x"}, {"n", 3}, {"settings_transferred", true}},
       false,
       true,
       "Settings transfer: Success from json settings"},
      {"invalid json, valid backup",
       "{oops",
       R"({"b":1})",
       {{"b", 1}, {"settings_transferred", true}},
       true,
       false,
       "Settings transfer: Success from json backup"},
      {"invalid json alone",
       "[1,2]",
       nullptr,
       {{"settings_transferred", true}},
       false,
       false,
       "Settings transfer: Nothing to transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(json_file);
    stdfs::remove(backup_file);
    // Overwriting the storage drops the marker left by the previous case, which would make the
    // store skip the files.
    storage->write("");
    if (c.json_text) write_file(json_file, c.json_text);
    if (c.backup_text) write_file(backup_file, c.backup_text);
    const std::string log = run_store();
    EXPECT_EQ(stored(), c.expected);
    // Compares the exact text: two-space indentation, with keys in sorted order because
    // nlohmann::json keeps objects in a std::map by default.
    EXPECT_EQ(storage->read_all(), c.expected.dump(2));
    EXPECT_EQ(stdfs::exists(json_file), c.json_left);
    EXPECT_EQ(stdfs::exists(backup_file), c.backup_left);
    EXPECT_TRUE(contains(log, std::string("settings): ") + c.breadcrumb)) << log;
  }
}

TEST_F(settings_transfer_test, a_linked_file_is_not_followed) {
  KELV_REQUIRE(kelv::testing::needs::root());
  write_file(path("secret.json"), R"({"secret":"x"})");
  ::chmod(path("secret.json").c_str(), 0600);
  // The link leads to valid JSON that this process may read, so only the link itself can stop the
  // import. Afterwards the link is still there and neither content nor marker is stored, which
  // leaves the transfer open for a later start.
  stdfs::create_symlink(path("secret.json"), json_file);
  const std::string log = run_store();
  EXPECT_TRUE(stdfs::is_symlink(json_file));
  EXPECT_FALSE(storage->read_all().find("settings_transferred") != std::string::npos);
  EXPECT_FALSE(storage->read_all().find("secret") != std::string::npos);
  EXPECT_TRUE(contains(log, "error|Settings failed to transfer: Cannot open ")) << log;
}

// As a user who cannot read the legacy file: nothing imported, nothing deleted, no marker.
int unreadable_legacy_file(const std::string& dir) {
  // Builds everything from `dir` and answers with a number instead of using EXPECT, since it may
  // run under another user through run_as_nobody.
  db_storage storage("settings", dir + "/store.db");
  {
    settings_base store(
        new settings_base::impl(dir + "/settings.db", "settings_transferred", &storage, 10ms));
  }
  // F_OK asks only whether the file exists, so it works on a file of mode 0. The storage is read
  // after the block above has destroyed the store.
  const bool untouched = ::access((dir + "/settings.json").c_str(), F_OK) == 0 &&
                         storage.read_all().find("settings_transferred") == std::string::npos;
  return untouched ? 0 : 1;
}

TEST_F(settings_transfer_test, an_unreadable_file_is_left_for_the_next_start) {
  open_folder dir;
  write_file(dir / "settings.json", R"({"a":"x"})");
  ::chmod((dir / "settings.json").c_str(), 0);
  // Root can read a file of mode 0, so the check would prove nothing without the change of user;
  // anyone else is already shut out by the mode.
  if (::geteuid() == 0) {
    EXPECT_EQ(kelv::testing::run_as_nobody([&] { return unreadable_legacy_file(dir / ""); }), 0);
  } else {
    EXPECT_EQ(unreadable_legacy_file(dir / ""), 0);
  }
}

// Fills the source with a text, a flag, a list and a map, plus "other", which the default key set
// of move() leaves out. The store used for this ends with SetUp, so the moves work on storages
// that no live store is writing to.
class settings_move_test : public settings_transfer_test {
 protected:
  void SetUp() override {
    settings_transfer_test::SetUp();
    source = db_storage::initialize_storage("settings", path("main/settings.db"));
    target = db_storage::initialize_storage("voice", path("main/cantilo_settings.db"));
    ASSERT_TRUE(source && target);
    settings_base store(new kelv::settings_impl(source.get(), 5ms));
    store.set_value("a", "text");
    store.set_value("b", true);
    store.set_value("c", std::list<std::string>{"z", "y"});
    store.set_value("d", std::map<std::string, std::string>{{"k", "v"}});
    store.set_value("other", "stays");
  }
  std::string move(bool remove, bool overwrite, std::set<std::string> keys = {"a", "b", "c", "d"}) {
    kelv::testing::log_capture log;
    kelv::settings::move_settings_to_another_storage(source.get(), target.get(), keys, remove,
                                                     overwrite);
    return log.take();
  }
  json document(storage_base& storage) { return json::parse(storage.read_all()); }

  std::unique_ptr<storage_base> source, target;
};

TEST_F(settings_move_test, keys_move_whole_and_leave_the_source) {
  // The backup lies where an import would find it. `moved` is opened with false as the last
  // argument and must neither take in "leak" nor remove the file.
  write_file(backup_file, R"({"leak":"x"})");
  const std::string log = move(true, true);
  EXPECT_TRUE(contains(log, "debug|Fields to migrate - (a, b, c, d, )")) << log;
  settings_base moved(new kelv::settings_impl(target.get(), 5ms, false));
  EXPECT_EQ(moved.string_value("a", ""), "text");
  EXPECT_TRUE(moved.bool_value("b", false));
  EXPECT_EQ(moved.string_list_value("c", {}), (std::list<std::string>{"z", "y"}));
  // A map set through set_value reads back through string_value as compact JSON text.
  EXPECT_EQ(moved.string_value("d", ""), R"({"k":"v"})");
  EXPECT_FALSE(moved.is_key_present("leak"));
  // The marker is in the source because SetUp opened its store without that false argument; it is
  // not among the moved keys, so it stays.
  EXPECT_EQ(document(*source), json({{"other", "stays"}, {"settings_transferred", true}}));
  EXPECT_EQ(read_file(backup_file), R"({"leak":"x"})");
}

TEST_F(settings_move_test, flags_keep_values_where_asked) {
  {
    settings_base store(new kelv::settings_impl(target.get(), 5ms, false));
    store.set_value("a", "target's");
  }
  const std::string before = source->read_all();
  // Without overwrite the target keeps its own "a" but still receives "b", which it lacked.
  // Without remove the source text stays the same to the last character.
  move(false, false);
  EXPECT_EQ(document(*target)["a"], "target's");
  EXPECT_EQ(document(*target)["b"], true);
  EXPECT_EQ(source->read_all(), before);
}

TEST_F(settings_move_test, a_refusing_target_keeps_every_key_in_the_source) {
  open_folder dir;
  // Copies are used so that `nobody` can reach them with chosen modes. The source copy stays
  // writable and the target copy is read-only, so removing keys from the source would succeed;
  // finding them all there shows that a failed target write stops the removal.
  for (const char* name : {"settings.db", "cantilo_settings.db"}) {
    stdfs::copy_file(path(std::string("main/") + name), dir / name);
  }
  ::chmod((dir / "settings.db").c_str(), 0666);
  ::chmod((dir / "cantilo_settings.db").c_str(), 0444);
  const std::string folder_path = dir / "";
  // Each failed step has its own number: 2 if a storage did not open, 3 if no exception naming
  // "voice" arrived, 4 if a key is gone from the source. A move that throws nothing leaves `error`
  // empty and so also ends in 3.
  auto body = [folder_path] {
    auto from = db_storage::initialize_storage("settings", folder_path + "settings.db");
    auto to = db_storage::initialize_storage("voice", folder_path + "cantilo_settings.db");
    if (!from || !to) return 2;
    std::string error;
    try {
      kelv::settings::move_settings_to_another_storage(from.get(), to.get(), {"a", "b", "c", "d"},
                                                       true, true);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error.find("voice") == std::string::npos) return 3;
    const json kept = json::parse(from->read_all());
    for (const char* key : {"a", "b", "c", "d"}) {
      if (!kept.contains(key)) return 4;
    }
    return 0;
  };
  if (::geteuid() == 0) {
    EXPECT_EQ(kelv::testing::run_as_nobody(body), 0);
  } else {
    EXPECT_EQ(body(), 0);
  }
}

TEST_F(settings_move_test, nothing_to_move_and_invalid_arguments) {
  // Equal checksums before and after show that a move without a matching key does not change the
  // target file at all.
  const std::string target_before =
      shell_output("sha256sum < " + quote(path("main/cantilo_settings.db")));
  EXPECT_TRUE(contains(move(true, true, {"absent"}), "debug|No settings found for migration."));
  EXPECT_EQ(shell_output("sha256sum < " + quote(path("main/cantilo_settings.db"))), target_before);

  kelv::testing::log_capture log;
  // A null source and an empty key set both come back without throwing, and nothing reaches the
  // target.
  kelv::settings::move_settings_to_another_storage(nullptr, target.get(), {"a"}, true, true);
  kelv::settings::move_settings_to_another_storage(source.get(), target.get(), {}, true, true);
  EXPECT_EQ(log.take().find("error|Invalid args.") != std::string::npos, true);
  EXPECT_EQ(target->read_all(), "");
}

}  // namespace
