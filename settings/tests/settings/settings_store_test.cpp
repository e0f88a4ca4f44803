/*
 * Runs the settings store against a real SQLite file and checks how it converts values, reports
 * changes, delays writes and deals with failures. Changes go into a document in memory; a timer
 * writes it after the given delay, and destroying the store writes what is still pending. The
 * store works through a storage object the fixture owns, so it must be gone before that object.
 * Tests make the storage refuse writes and count the successful ones. The final text is read from
 * the file by the sqlite3 program, independently of the store.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelv/protocol/application.pb.h"
#include "settings/settings.h"
#include "settings/settings_base_impl.h"
#include "settings_test_support.h"
#include "sql/sql.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/thrown.h"
#include "support/wait.h"

namespace {

using kelv::settings_base;
using kelv::protocol::settings::Error;
using kelv::protocol::settings::Event;
using kelv::protocol::settings::KeyValue;
using kelv::settings_testing::counting_storage;
using kelv::testing::kNothingThrown;
using kelv::testing::quote;
using kelv::testing::shell_output;
using kelv::testing::thrown_text;
using json = nlohmann::json;
using namespace std::chrono_literals;

class settings_store_test : public kelv::testing::scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    // Has to come before the next line, which opens the database file.
    kelv::sql::manager::Initialize();
    storage = std::make_unique<counting_storage>(db_path);
  }

  // A store without legacy files to import.
  std::unique_ptr<settings_base> open(std::chrono::milliseconds delay = 50ms) {
    // The storage is passed as a raw pointer and stays with the fixture, so several stores can
    // follow one another on the same database within a test.
    return std::make_unique<settings_base>(new settings_base::impl(
        path("legacy/settings.db"), "settings_transferred", storage.get(), delay, false));
  }
  // The sqlite3 program ends its output with a newline, so an empty document compares as "{}\n".
  std::string stored() {
    return shell_output("sqlite3 " + quote(db_path) + " 'SELECT file FROM data'");
  }

  // Initialised while the fixture is constructed, before SetUp runs, so path() has to work by
  // then.
  std::string db_path = path("settings.db");
  std::unique_ptr<counting_storage> storage;
};

TEST_F(settings_store_test, typed_values_and_their_conversions) {
  auto store = open();
  // Reading a missing key returns the fallback without storing it, as the next line confirms.
  EXPECT_TRUE(store->bool_value("k", true));
  EXPECT_FALSE(store->is_key_present("k"));

  store->set_value("n", 5ULL);
  // No conversion between number types: the integer 5 read as a double gives the fallback 1.5, not
  // 5.0.
  EXPECT_EQ(store->double_value("n", 1.5), 1.5);
  EXPECT_EQ(store->int_value("n", 0), 5u);
  EXPECT_EQ(store->json_value("n"), json(5));

  const std::map<std::string, std::string> map{{"a", "b"}};
  store->set_value("m", map);
  // A map is stored as JSON text, so the text getter sees it as a string and the map getter parses
  // it back. Reading it as a list throws, because the parsed text is an object and not an array.
  EXPECT_EQ(store->string_value("m", ""), R"({"a":"b"})");
  EXPECT_EQ(store->string_map_value("m", {}), map);
  EXPECT_THROW(store->string_list_value("m", {}), json::type_error);

  store->set_value("s", R"({"x":1})");
  // A text that looks like JSON stays a text: json() around the literal builds a string value, not
  // an object.
  EXPECT_EQ(store->json_value("s"), json(R"({"x":1})"));

  // An empty key is refused by readers and writers alike; a default KeyValue counts too, since its
  // key is empty.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { store->bool_value("", false); }, [&] { store->string_value("", ""); },
           [&] { store->json_value(""); }, [&] { store->is_key_present(""); },
           [&] { store->set_value("", true); }, [&] { store->set_value("", map); },
           [&] { store->remove_key(""); }, [&] { store->set_key_value(KeyValue()); },
           [&] { store->message_value("", kelv::protocol::application::PermissionsBackup()); }}) {
    EXPECT_EQ(thrown_text(call), "key is empty");
  }

  // The members are applied in key order and not as one unit: "a" is stored, "b" fails because it
  // is an object, and "c" is never reached.
  EXPECT_EQ(thrown_text([&] {
              store->set(json{{"a", 1}, {"b", json::object()}, {"c", 2}});
            }),
            "invalid key value type");
  EXPECT_EQ(store->int_value("a", 0), 1u);
  EXPECT_FALSE(store->is_key_present("b"));
  EXPECT_FALSE(store->is_key_present("c"));

  kelv::protocol::application::PermissionsBackup backup;
  backup.mutable_update()->set_value(true);
  store->set_value("p", backup);
  // Valid JSON, but with a field the message does not know, so reading it as a message gives the
  // fallback.
  store->set_value("foreign", R"({"unknown":1})");
  kelv::protocol::application::PermissionsBackup fallback;
  fallback.mutable_backlight()->set_value(true);
  // The stored message has just "update" and the fallback just "backlight", so the flag that reads
  // true tells which of the two was returned.
  EXPECT_TRUE(store->message_value("p", fallback).update().value());
  EXPECT_TRUE(store->message_value("foreign", fallback).backlight().value());
  EXPECT_TRUE(store->message_value("absent", fallback).backlight().value());
}

TEST_F(settings_store_test, change_events) {
  auto store = open();
  std::vector<Event> events;
  store->set_on_change_handler([&](const Event& e) { events.push_back(e); });

  store->set_value("k", true);
  store->set_value("k", false);
  store->remove_key("k");
  store->remove_key("k");
  // Four calls but three events: the second remove_key finds nothing and stays silent. The check
  // is fatal because the lines below index the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].action(), Event::ADDED);
  // Accepts an old setting that is present but empty, as long as it carries no data.
  EXPECT_FALSE(events[0].has_old_setting() && events[0].old_setting().ByteSizeLong() > 0);
  EXPECT_TRUE(events[0].new_setting().bool_value());
  EXPECT_EQ(events[1].action(), Event::UPDATED);
  EXPECT_TRUE(events[1].old_setting().bool_value());
  EXPECT_FALSE(events[1].new_setting().bool_value());
  EXPECT_EQ(events[2].action(), Event::DELETED);
  EXPECT_EQ(events[2].old_setting().key(), "k");
  EXPECT_FALSE(events[2].has_new_setting());

  store->set_value("b", true);
  // Drops the ADDED event of the line before, so that the list shows whether setting an equal
  // value reports anything.
  events.clear();
  store->set_value("b", true);
  EXPECT_TRUE(events.empty());

  // A map is reported as its JSON text, and the event's new setting has an empty key, so a handler
  // cannot learn from it which key changed.
  store->set_value("m", std::map<std::string, std::string>{{"a", "b"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action(), Event::ADDED);
  EXPECT_FALSE(events[0].has_old_setting());
  EXPECT_EQ(events[0].new_setting().string_value(), R"({"a":"b"})");
  EXPECT_EQ(events[0].new_setting().key(), "");

  events.clear();
  // The store holds "b" and "m", yet clearing gives one DELETED event for both, with neither an
  // old nor a new setting.
  store->clear();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action(), Event::DELETED);
  EXPECT_FALSE(events[0].has_old_setting());
  EXPECT_FALSE(events[0].has_new_setting());
  EXPECT_EQ(store->json_value("m"), json());
  store.reset();
  EXPECT_EQ(stored(), "{}\n");
}

TEST_F(settings_store_test, an_unchanged_value_schedules_nothing) {
  {
    auto store = open(50ms);
    store->set_value("b", true);
  }
  // Taken after the first store is destroyed, so its write is already counted.
  const int writes = storage->writes;
  {
    auto store = open(50ms);
    store->set_value("b", true);
    store->remove_key("absent");
    // Twice the delay, long enough for a wrongly scheduled write to happen. Leaving the block then
    // checks that destruction has nothing to write either.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(storage->writes, writes);
}

TEST_F(settings_store_test, ten_changes_make_one_write_in_the_documented_layout) {
  // The delay leaves room for all ten calls before the first write, which is what makes a single
  // write possible.
  auto store = open(200ms);
  store->set_value("b", true);
  store->set_value("d", 2.5);
  store->set_value("n", 42ULL);
  store->set_value("s", "text \u00e9\u6f22 \"quoted\" \\ \t");
  store->set_value("list", std::list<std::string>{"z", "a"});
  store->set_value("set", std::set<std::string>{"z", "a"});
  store->set_value("map", std::map<std::string, std::string>{{"k", "v"}, {"a", "b"}});
  store->set_value("whole", 1.0);
  // The largest unsigned 64-bit number, 2^64 - 1; passing it through a signed integer or a double
  // would change it.
  store->set_value("big", 18446744073709551615ULL);
  store->set_value("A", "upper");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return storage->writes > 0; }, 60s));
  // Longer than the 200 ms delay, so a second write would have shown up by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(storage->writes, 1);
  const std::string text = storage->last_text();
  EXPECT_EQ(json::parse(text).size(), 10u);
  kelv::testing::write_file(path("doc.json"), text);
  // Python parses the text and writes it again with an indent of two, sorted keys and unescaped
  // non-ASCII characters. Equality fixes the layout byte for byte, including "A" before the
  // lower-case keys.
  EXPECT_EQ(shell_output("python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open("
                         "sys.argv[1])), indent=2, sort_keys=True, ensure_ascii=False))' " +
                         quote(path("doc.json"))),
            text);
  // The write came from the timer's thread, not from the thread that changed the values.
  EXPECT_EQ(storage->last_thread(), "(Single Shot Timer) Settings flush timer");
}

TEST_F(settings_store_test, destruction_writes_at_once_then_waits_for_the_timer) {
  auto store = open(300ms);
  store->set_value("k", "v");
  const auto start = std::chrono::steady_clock::now();
  store.reset();
  // The timer was started by set_value, shortly before the clock was read, so the wait can be a
  // little under 300 ms; the limit of 250 ms allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // The timer that runs out during destruction finds nothing pending, so it adds no second write.
  EXPECT_EQ(storage->writes, 1);
  EXPECT_EQ(json::parse(stored()), json({{"k", "v"}}));
}

TEST_F(settings_store_test, concurrent_changes_end_in_the_final_document) {
  auto store = open(1ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        store->set_value("t" + std::to_string(t), static_cast<unsigned long long>(round));
        // The keys r0 to r6 are shared by all four threads, so their last value depends on timing.
        // That is why the expected document is read from the store and not computed.
        store->set_value("r" + std::to_string(round % 7), std::to_string(t));
        // A pause longer than the 1 ms delay lets the timer write between changes, which the check
        // for more than one write relies on.
        if (round % 10 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  json final_document;
  for (const auto& key : {"t0", "t1", "t2", "t3", "r0", "r1", "r2", "r3", "r4", "r5", "r6"}) {
    final_document[key] = store->json_value(key);
  }
  store.reset();
  EXPECT_GT(storage->writes, 1);
  EXPECT_EQ(json::parse(stored()), final_document);
  // Each t key has a single writer whose rounds run from 0 to 199, so its last value is certain.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(final_document["t" + std::to_string(t)], 199);
}

TEST_F(settings_store_test, a_refused_write_stays_pending_and_is_raised) {
  std::mutex mutex;
  std::vector<Error::Code> errors;
  kelv::testing::log_capture log;
  {
    auto store = open(20ms);
    store->set_on_error_handler([&](const Error& e) {
      // The handler runs on the timer's thread while the test polls the list, so both sides take
      // the mutex.
      std::lock_guard<std::mutex> guard(mutex);
      errors.push_back(e.code());
    });
    storage->refusals = 1;
    store->set_value("k", "v");
    ASSERT_TRUE(kelv::testing::wait_for(
        [&] {
          std::lock_guard<std::mutex> guard(mutex);
          return !errors.empty();
        },
        5s));
    // Three times the delay: the refused write is not repeated by the timer, and a refused write
    // does not count in writes.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(storage->writes, 0);
  }
  EXPECT_NE(
      log.take().find("error|Error while saving the settings: Data insertion failed: refused"),
      std::string::npos);
  // The one write was made by the store's destruction, which shows that the change had stayed
  // pending.
  EXPECT_EQ(storage->writes, 1);
  EXPECT_EQ(json::parse(stored()), json({{"k", "v"}}));
  EXPECT_EQ(errors, std::vector<Error::Code>{Error::UNKNOWN});
}

TEST_F(settings_store_test, refusals_map_to_error_codes) {
  const struct {
    kelv::sql::result_code code;
    Error::Code expected;
    bool low_disk;
  } cases[] = {{kelv::sql::result_code::full, Error::LOW_DISK_SPACE, true},
               {kelv::sql::result_code::perm, Error::PERMISSIONS, false},
               {kelv::sql::result_code::readonly, Error::PERMISSIONS, false},
               {kelv::sql::result_code::cantopen, Error::PERMISSIONS, false},
               {kelv::sql::result_code::ioerr, Error::UNKNOWN, false}};
  for (const auto& c : cases) {
    auto store = open();
    std::vector<Error::Code> errors;
    store->set_on_error_handler([&](const Error& e) { errors.push_back(e.code()); });
    storage->code = c.code;
    storage->refusals = 1;
    // The code's number makes the value differ in each case. The database is shared between the
    // cases, and an unchanged value would schedule no write and so meet no refusal.
    store->set_value("k", std::to_string(static_cast<int>(c.code)));
    store.reset();
    EXPECT_EQ(errors, std::vector<Error::Code>{c.expected}) << static_cast<int>(c.code);
  }
  // The pointer is kept to call flush_now() directly; the delay of one second leaves the refusal
  // to that call and not to the timer.
  auto* impl_store = new settings_base::impl(path("legacy/settings.db"), "settings_transferred",
                                             storage.get(), 1s, false);
  settings_base facade(impl_store);
  storage->code = kelv::sql::result_code::full;
  storage->refusals = 1;
  facade.set_value("y", true);
  // A refused write is reported by the result and not by an exception, and it raises the flag
  // checked next.
  EXPECT_FALSE(impl_store->flush_now());
  EXPECT_TRUE(facade.get_low_disk_space_warning());
  facade.reset_low_disk_space_warning();
  EXPECT_FALSE(facade.get_low_disk_space_warning());
  EXPECT_FALSE(facade.get_loaded_from_backup());
}

// In a child with a private mount namespace: a store on a 1 MiB tmpfs asked to write 2 MiB. The
// child leaves by _exit with the store alive, so it never waits for the long flush delay.
int full_disk_child(const std::string& dir) {
  // The mounts are made private first, so that the tmpfs stays invisible outside this child. Any
  // step can fail for lack of rights, and 77 tells the parent to skip the test.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return 77;
  }
  auto* storage = new kelv::settings_storage::db_storage("settings", dir + "/settings.db");
  // With a delay of one hour the timer plays no part, and the explicit flush_now() calls do the
  // writing.
  auto* implementation =
      new settings_base::impl(dir + "/settings.db", "settings_transferred", storage, 1h, false);
  auto* store = new settings_base(implementation);
  // Starts with a code other than the expected one, so that LOW_DISK_SPACE can come from the
  // handler alone.
  Error::Code raised = Error::UNKNOWN;
  store->set_on_error_handler([&](const Error& e) { raised = e.code(); });
  // 2 << 20 is 2,097,152 bytes, twice the size of the file system. The exit codes 1 to 4 below
  // tell the parent which step failed.
  store->set_value("big", std::string(2 << 20, 'x'));
  if (implementation->flush_now()) return 1;
  if (raised != Error::LOW_DISK_SPACE || !store->get_low_disk_space_warning()) return 2;
  store->reset_low_disk_space_warning();
  if (store->get_low_disk_space_warning()) return 3;
  // Without the large value the document fits again, so the next write must succeed: a full disk
  // does not leave the store unable to write.
  store->remove_key("big");
  return implementation->flush_now() ? 0 : 4;
}

TEST_F(settings_store_test, a_full_disk_raises_low_disk_space) {
  KELV_REQUIRE(kelv::testing::needs::mount_namespace());
  const std::string dir = path("small");
  kelv::testing::make_folders(dir);
  const pid_t child = ::fork();
  // _exit ends the child without running destructors or the rest of the test program, which would
  // otherwise go on in two processes.
  if (child == 0) ::_exit(full_disk_child(dir));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs could be mounted";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(settings_store_test, unreadable_stored_text_is_kept_as_a_snapshot) {
  // The first text is valid JSON but not an object, the second is not JSON at all; both count as
  // unreadable.
  for (const std::string old_text : {"[1,2]", "{oops"}) {
    storage->write(old_text);
    kelv::testing::log_capture log;
    auto store = open();
    EXPECT_NE(log.take().find("error|Critical error while parsing the settings file from "
                              "storage: "),
              std::string::npos);
    EXPECT_FALSE(store->is_key_present("a"));
    store->set_value("a", "b");
    store.reset();
    EXPECT_EQ(json::parse(stored()), json({{"a", "b"}}));
    // The second round finds two snapshots with this label, so the newest row is taken to match
    // the text of the current round.
    EXPECT_EQ(shell_output("sqlite3 " + quote(db_path) +
                           " \"SELECT file FROM snapshots WHERE label='unreadable settings' "
                           "ORDER BY _id DESC LIMIT 1\""),
              old_text + "\n");
  }
  const std::string snapshots =
      shell_output("sqlite3 " + quote(db_path) + " 'SELECT count(*) FROM snapshots'");
  // An empty text means that nothing was stored yet and not that something was damaged, so the
  // number of snapshots must not change.
  storage->write("");
  // The temporary store is destroyed at the end of this statement, so its write is done before the
  // rows are counted.
  open()->set_value("c", true);
  EXPECT_EQ(shell_output("sqlite3 " + quote(db_path) + " 'SELECT count(*) FROM snapshots'"),
            snapshots);
}

TEST_F(settings_store_test, invalid_utf8_is_written_as_replacement_characters) {
  auto store = open();
  store->set_value("a", "before");
  // C3 announces a two-byte character, but 28 is "(" and cannot continue it. The lone C3 becomes
  // U+FFFD, the bytes EF BF BD, and the "(" is kept.
  store->set_value("bad", std::string("x\xC3\x28y"));
  store->set_value("z", std::map<std::string, std::string>{{"m", std::string("\xC3\x28")}});
  std::vector<Event> events;
  // Set after the first three values, so the list receives the one change of "z" below.
  store->set_on_change_handler([&](const Event& e) { events.push_back(e); });
  store->set_value("z", std::list<std::string>{"ok"});
  store.reset();
  // The bad bytes cost just themselves: the document is still written, and the values beside them
  // are intact.
  const json document = json::parse(stored());
  EXPECT_EQ(document["a"], "before");
  EXPECT_EQ(document["bad"], "x\xEF\xBF\xBD(y");
  EXPECT_EQ(document["z"], json({"ok"}));
  ASSERT_EQ(events.size(), 1u);
  // The old value in the event is cleaned in the same way as the stored text, because a protobuf
  // string field must hold valid UTF-8.
  EXPECT_EQ(events[0].old_setting().string_value(), "{\"m\":\"\xEF\xBF\xBD(\"}");
}

}  // namespace
