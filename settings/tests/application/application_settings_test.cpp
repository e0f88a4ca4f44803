// The stored application settings over a real settings database, and the brand lookup against the
// test server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "compat/foundation/file_manager.h"
#include "dalvo/application.h"
#include "dalvo/servers.h"
#include "kelv/protocol/application.pb.h"
#include "settings/settings.h"
#include "sql/sql.h"
#include "storage/db_storage.h"
#include "support/environment.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_server.h"

namespace {

using kelv::configuration::application;
using kelv::configuration::servers;
using kelv::protocol::application::PermissionsBackup;
using json = nlohmann::json;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The process's settings store over a settings database in a scratch folder.
class store_test : public ::testing::Test {
 protected:
  // The SQL library has to be running before initialize_storage opens the first database of a
  // test.
  void SetUp() override { kelv::sql::manager::Initialize(); }
  // The store is a process-wide singleton, so one left open by a test would reach the next. After
  // a test's own close() this repeats harmlessly: the pointers are already empty and the document
  // read again is dropped.
  void TearDown() override { close(); }

  // A store over a fresh database that holds `document`.
  void open(const json& document = json::object()) {
    // The counter gives each call a file of its own, settings1.db, then settings2.db, so a test
    // that opens several stores in turn never meets an earlier document.
    m_db = m_folder / ("settings" + std::to_string(++m_opened) + ".db");
    m_storage = kelv::settings_storage::db_storage::initialize_storage("settings", m_db);
    ASSERT_TRUE(m_storage);
    // Written before the singleton exists, so the text is already in the database when the store
    // is created. This is also the way to hand the store shapes that its setters would not
    // produce. An empty object skips the write and leaves a database without a document.
    if (!document.empty()) m_storage->write(document.dump());
    // The store gets a raw pointer while m_storage keeps the ownership, so the storage must
    // outlive the singleton.
    kelv::settings::create_singleton(m_storage.get(), 20ms);
  }
  // Destroys the store (writing what it holds) and gives the database's document.
  json close() {
    // The store goes first because its destruction writes through the raw storage pointer; with
    // the two resets swapped it would write through a dangling one.
    kelv::settings::s_instance.reset();
    m_storage.reset();
    // A test that never called open() has no path, and gets a null value.
    if (m_db.empty() || !std::filesystem::exists(m_db)) return json();
    // The separate sqlite3 program reads the file, so the result shows what is on disk and does
    // not depend on the storage class reading its own writes.
    const std::string text = kelv::testing::shell_output("sqlite3 " + kelv::testing::quote(m_db) +
                                                         " 'SELECT file FROM data'");
    // With exceptions switched off, text that is not JSON, such as empty output, comes back as a
    // discarded value, which the caller's is_object() check then reports.
    return json::parse(text, nullptr, false);
  }
  // Valid between open() and close(); outside them the singleton is empty and must not be
  // dereferenced.
  kelv::settings& store() { return *kelv::settings::s_instance; }

  // Lives as long as the test. The brand tests also write the host's facts, such as the CA file
  // and the proxies, through it.
  kelv::testing::host_root root;

 private:
  kelv::testing::scratch_dir m_folder;
  int m_opened = 0;
  // Stays set after close(), which is why a second close() reads the same file again instead of
  // giving null.
  std::string m_db;
  std::unique_ptr<kelv::settings_storage::storage_base> m_storage;
};

// One boolean setting: the key it has in the document, the value read when nothing usable is
// stored, and its two accessors.
struct bool_row {
  const char* key;
  bool default_value;
  bool (*get)();
  void (*set)(bool);
};

// Getter and setter are overloads of one name, so both initialisers look alike; the member types
// bool (*)() and void (*)(bool) choose the right one. The key is given apart from the name because
// the two can differ: autolaunch is stored as "autostart", star_rating_notification_enabled as
// "star_rating_notification".
#define ROW(name, key, default_value) \
  bool_row { key, default_value, &application::name, &application::name }

// A row added here runs through the whole sequence of the test below: without a store, default,
// wrong type, changed value, and value on disk.
const bool_row kBoolRows[] = {
    ROW(autolaunch, "autostart", true),
    ROW(use_system_language, "use_system_language", true),
    ROW(use_system_theme, "use_system_theme", true),
    ROW(onboarding_shown, "onboarding_shown", false),
    ROW(migration_shown, "migration_shown", false),
    ROW(notifications_enabled, "notifications_enabled", true),
    ROW(low_battery_notifications_enabled, "low_battery_notifications_enabled", true),
    ROW(lock_notifications_enabled, "lock_notifications_enabled", true),
    ROW(star_rating_notification_enabled, "star_rating_notification", true),
    ROW(mic_mute_overlay_enabled, "mic_mute_overlay", true),
    ROW(mute_init_by_user, "mute_init_by_user", false),
    ROW(autobackup_enabled, "automatic_backup_enabled", true),
    ROW(disable_backlight_on_load_settings, "disable_backlight_on_load_settings", false),
    ROW(macros_feature_enabled, "macros_feature_enabled", true),
    ROW(macros_onboarding_shown, "macros_onboarding_shown", false),
    ROW(macros_template_tab_banner_shown, "macros_template_tab_banner_shown", false),
    ROW(macros_manage_tab_banner_shown, "macros_manage_tab_banner_shown", false),
    ROW(macros_restore_backup_shown, "macros_restore_backup_shown", false),
    ROW(macros_execution_stop_hint_shown, "macros_execution_stop_hint_shown", false),
    ROW(macros_cards_context_menu_shown, "macros_cards_context_menu_shown", false),
    ROW(macros_add_triggers_allowed, "macros_add_triggers_allowed", false),
};

#undef ROW

// Goes through three states in order: no store, an open store, and the file after closing. The
// last part checks values which the middle part left behind, so changing a value in between also
// changes what the file must hold.
TEST_F(store_test, keys_table_defaults_values_other_types_and_stored_keys) {
  // Without a store: defaults, and setters have nowhere to write.
  for (const auto& row : kBoolRows) {
    // Writes the opposite of the default, so a value remembered anywhere outside a store would
    // show in the getter.
    row.set(!row.default_value);
    EXPECT_EQ(row.get(), row.default_value) << row.key;
  }
  application::system_notification_click_view("x");
  EXPECT_EQ(application::system_notification_click_view(), "");
  application::seen_coach_marks({"a"});
  EXPECT_TRUE(application::seen_coach_marks().empty());
  servers::ravlo_host("https://elsewhere.invalid");
  EXPECT_EQ(servers::ravlo_host(), servers::ravlo_default_host());
  // Without a store even a key that has a default reads as null here: the defaults belong to the
  // typed getters, not to key_value.
  EXPECT_TRUE(application::key_value(std::string("autostart")).is_null());
  EXPECT_FALSE(application::settings_loaded_from_backup());
  EXPECT_FALSE(application::low_disk_space_warning());

  open();
  for (const auto& row : kBoolRows) {
    EXPECT_EQ(row.get(), row.default_value) << row.key;
    // A text under a boolean key counts as no value at all. "yes" is not taken for true: autostart
    // still reads true and onboarding_shown still reads false, both from their defaults.
    store().set_value(row.key, std::string("yes"));
    EXPECT_EQ(row.get(), row.default_value) << row.key << " holding a text";
    // Replaces the text with a real boolean. The opposite of the default stays stored for each
    // row, and the loop after close() looks for exactly that.
    row.set(!row.default_value);
    EXPECT_EQ(row.get(), !row.default_value) << row.key;
  }
  EXPECT_EQ(application::system_notification_click_view(), "");
  // The same rule the other way round: a boolean under a text key reads as the default "".
  store().set_value("system_notification_click_view", true);
  EXPECT_EQ(application::system_notification_click_view(), "");
  application::system_notification_click_view("devices");
  EXPECT_EQ(application::system_notification_click_view(), "devices");
  application::seen_coach_marks({"first", "second"});
  EXPECT_EQ(application::seen_coach_marks(), (std::list<std::string>{"first", "second"}));

  EXPECT_EQ(servers::ravlo_host(), servers::ravlo_default_host());
  EXPECT_FALSE(servers::ravlo_default_host().empty());
  // The setter takes the text as it is, with no check of its form; it ends up under the key
  // "ravlo".
  servers::ravlo_host("not a URL at all");
  EXPECT_EQ(servers::ravlo_host(), "not a URL at all");

  // This setter stores nothing: the getter stays false, and the key must be missing from the file
  // at the end.
  application::drelmo_advanced_controls_enabled(true);
  EXPECT_FALSE(application::drelmo_advanced_controls_enabled());
  EXPECT_EQ(application::release_notes_depot_name(), "kelvpilvex_release_notes");

  // An object given to key_value is merged member by member: "extra" is added, and the keys set
  // above survive, as the file shows later.
  application::key_value(json{{"extra", 5}});
  EXPECT_EQ(application::key_value(std::string("extra")), json(5));

  // Closing makes the store write what is still pending, so the file now holds the final state.
  const json stored = close();
  // Stops here for anything but an object, because operator[] on a const json needs an object that
  // has the key.
  ASSERT_TRUE(stored.is_object()) << stored;
  for (const auto& row : kBoolRows) {
    // The null fallback makes a missing key show up as a mismatch naming that key, since no row
    // expects null.
    EXPECT_EQ(stored.value(row.key, json()), json(!row.default_value)) << row.key;
  }
  EXPECT_EQ(stored["system_notification_click_view"], "devices");
  EXPECT_EQ(stored["seen_coach_marks"], json({"first", "second"}));
  EXPECT_EQ(stored["ravlo"], "not a URL at all");
  EXPECT_FALSE(stored.contains("drelmo_advanced_controls_enabled"));
}

// Unlike the boolean and text getters, which fall back to a default on a value of the wrong type,
// the list getter throws when the key holds a plain text.
TEST_F(store_test, seen_coach_marks_of_another_shape_throw) {
  open();
  store().set_value("seen_coach_marks", std::string("one"));
  EXPECT_ANY_THROW(application::seen_coach_marks());
}

TEST_F(store_test, store_flags_are_only_cleared) {
  open();
  // Setting true never sets a flag; false clears.
  application::low_disk_space_warning(true);
  // Both flags report events inside the store, so a caller can acknowledge them but not raise
  // them; the two checks below must still read false.
  application::settings_loaded_from_backup(true);
  EXPECT_FALSE(application::low_disk_space_warning());
  EXPECT_FALSE(application::settings_loaded_from_backup());
  application::low_disk_space_warning(false);
  application::settings_loaded_from_backup(false);
  EXPECT_FALSE(application::low_disk_space_warning());
}

// The calling user's global defaults under the scratch root.
void write_global_defaults(const json& defaults) {
  // The home directory is asked for at each call. It lies under the scratch root while the
  // fixture's root member is alive, so call this from within a test.
  const std::string folder =
      kelv::compat::foundation::home_directory_for_current_user() + "/Library/Preferences";
  // An existing folder is no error, which lets a test call this once per case.
  std::filesystem::create_directories(folder);
  // Opening the stream truncates the file, so each call replaces all earlier defaults. The
  // temporary stream closes at the end of the statement, and the text is complete before an
  // accessor reads it.
  std::ofstream(folder + "/.GlobalPreferences.json") << defaults.dump();
}

// The getter decides and also writes: it settles a missing or contradictory "use_system_theme". A
// stored theme without the flag turns it off, and no theme at all turns it on. With both present
// the flag wins, so DARK_MODE with the flag on and a light system gives LIGHT_MODE.
TEST_F(store_test, theme_follows_the_stored_choice_or_the_system) {
  const struct {
    const char* what;
    json stored;       // members set before the call
    const char* dark;  // the system's "AppleInterfaceStyle"
    const char* expected;
    // In the last case the flag was false, but with no theme to use the system decides and the
    // flag is turned back to true.
    json after;  // "use_system_theme" afterwards (null: absent)
  } cases[] = {
      {"own choice without the flag", {{"theme", "DARK_MODE"}}, "Light", "DARK_MODE", false},
      {"empty store follows the system", json::object(), "Dark", "DARK_MODE", true},
      {"empty store, light system", json::object(), "Light", "LIGHT_MODE", true},
      {"choice with the flag on",
       {{"theme", "DARK_MODE"}, {"use_system_theme", true}},
       "Light",
       "LIGHT_MODE",
       true},
      {"flag off without a theme", {{"use_system_theme", false}}, "Dark", "DARK_MODE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to precede the theme() call of the case, which may consult the system's style; the file
    // of the previous case is replaced as a whole.
    write_global_defaults({{"AppleInterfaceStyle", c.dark}});
    open();
    // Adds the case's members to an empty store; for the two "empty store" cases this changes
    // nothing.
    store().set(c.stored);
    EXPECT_EQ(application::theme(), c.expected);
    // Must follow the theme() call, since that call is what stores the flag in the cases that
    // began without it.
    EXPECT_EQ(application::key_value(std::string("use_system_theme")), c.after);
    close();
  }

  // Setter: exact texts only.
  open();
  {
    // The inner block ends the capture before the next accessors run, so the exact comparison
    // below covers these two calls alone.
    kelv::testing::log_capture log;
    application::theme("dark_mode");
    application::theme("");
    // A refused text leaves the key absent. "dark_mode" fails because of its case, and the empty
    // text gives the message with two adjacent spaces.
    EXPECT_TRUE(application::key_value(std::string("theme")).is_null());
    EXPECT_EQ(log.take(),
              "error|Invalid theme dark_mode cannot be set\n"
              "error|Invalid theme  cannot be set\n");
  }
  application::theme("DARK_MODE");
  EXPECT_EQ(application::key_value(std::string("theme")), "DARK_MODE");
  // The setter leaves the flag absent. No theme() getter has run on this store yet, and that
  // getter would have written it.
  EXPECT_TRUE(application::key_value(std::string("use_system_theme")).is_null());
  close();

  // Without a store: the system's appearance.
  write_global_defaults({{"AppleInterfaceStyle", "Dark"}});
  // close() has emptied the singleton, so there is neither choice nor flag and the system's Dark
  // decides.
  EXPECT_EQ(application::theme(), "DARK_MODE");
}

// An absent flag counts as on, so the stored "fr-FR" is passed over for the system's language and
// still stays stored. With the flag off the stored choice is used; if that is missing or empty,
// the language found in its place is stored and logged.
TEST_F(store_test, language_takes_the_choice_or_the_system_language) {
  const std::string empty_warning =
      "warning|Retrieved empty language string, use \"en-US\" as default one\n";
  const struct {
    const char* what;
    json stored;
    // The braces make a one-element array. "de_DE" comes back as "de-DE", with a hyphen; "xx_YY"
    // yields no language, which leads to the "en-US" fallback.
    json system_languages;  // "AppleLanguages"
    const char* expected;
    // Differs from the result in the first case: "de-DE" is returned while the key keeps "fr-FR".
    // In the two repair cases both are the same.
    json language_after;
    // Empty where no repair is expected, so a needless switch of language would fail the
    // comparison.
    std::string log;  // the lines of the accessor
  } cases[] = {
      {"flag absent: the system's, nothing stored",
       {{"language", "fr-FR"}},
       {"de_DE"},
       "de-DE",
       "fr-FR",
       ""},
      {"flag off and a choice",
       {{"use_system_language", false}, {"language", "fr-FR"}},
       {"de_DE"},
       "fr-FR",
       "fr-FR",
       ""},
      {"flag off, no choice: the system's stored",
       {{"use_system_language", false}, {"language", ""}},
       {"de_DE"},
       "de-DE",
       "de-DE",
       "warning|Invalid current language, trying to retrieve the OS default one instead...\n"
       "debug|Switched to the language: \"de-DE\"\n"},
      {"flag off, no system language: en-US stored",
       {{"use_system_language", false}},
       {"xx_YY"},
       "en-US",
       "en-US",
       "warning|Invalid current language, trying to retrieve the OS default one instead...\n" +
           empty_warning + "debug|Switched to the language: \"en-US\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_global_defaults({{"AppleLanguages", c.system_languages}});
    open();
    store().set(c.stored);
    // Starts after the store is opened and filled, which keeps the lines of those steps out.
    kelv::testing::log_capture log;
    EXPECT_EQ(application::language(), c.expected);
    std::string lines;
    // Other parts may log as well, so the three kinds of line that belong to this decision are
    // picked out and joined in the order they came; the comparison therefore checks their order
    // too.
    for (const auto& line : log.lines()) {
      if (contains(line, "Invalid current language") || contains(line, "empty language string") ||
          contains(line, "Switched to the language")) {
        lines += line + "\n";
      }
    }
    EXPECT_EQ(lines, c.log);
    // Read after language(), because the getter itself may have stored a new value.
    EXPECT_EQ(application::key_value(std::string("language")), c.language_after);
    close();
  }
  // The setter stores the text unchanged and leaves the flag alone.
  open();
  application::language("anything");
  EXPECT_EQ(application::key_value(std::string("language")), "anything");
  EXPECT_TRUE(application::key_value(std::string("use_system_language")).is_null());
  close();
  // Without a store: the system language, nothing stored anywhere.
  write_global_defaults({{"AppleLanguages", {"de_DE"}}});
  EXPECT_EQ(application::language(), "de-DE");
}

// The getter has two outcomes: a record parsed as a whole, or a default with both flags true. It
// never mixes them, so a flag missing from a readable record stays absent and is not filled from
// the default.
TEST_F(store_test, permissions_backup_parses_strictly_and_keeps_absent_flags_absent) {
  // The default has both flags present and true. The parsed records below have neither, so the two
  // outcomes cannot be confused.
  const auto is_default = [](const PermissionsBackup& b) {
    return b.has_update() && b.update().value() && b.has_backlight() && b.backlight().value();
  };
  EXPECT_TRUE(is_default(application::app_permissions_backup()));
  open();
  EXPECT_TRUE(is_default(application::app_permissions_backup()));
  close();
  // The same record once as a JSON object and once as a JSON text holding that object; both forms
  // must be read. An empty "update" is present with the value false, and "backlight" is absent.
  for (const json& value : {json{{"update", json::object()}}, json(R"({"update":{}})")}) {
    // The value goes in through the document written before the store opens, so it arrives in its
    // exact shape without passing a setter.
    open({{"app_permissions_previous", value}});
    const auto read = application::app_permissions_backup();
    EXPECT_TRUE(read.has_update()) << value;
    EXPECT_FALSE(read.update().value()) << value;
    EXPECT_FALSE(read.has_backlight()) << value;
    close();
  }
  // Each value fails as a whole. In the first, "update" alone would be readable, but the unknown
  // member "other" makes the getter drop the entire record. The rest are a number, an array, a
  // boolean, broken text, and an "update" that is not a message.
  for (const json& value :
       {json{{"update", json::object()}, {"other", json::object()}}, json(3),
        json::array({json::object()}), json(true), json("{oops"), json{{"update", true}}}) {
    open({{"app_permissions_previous", value}});
    EXPECT_TRUE(is_default(application::app_permissions_backup())) << value;
    close();
  }
  open();
  PermissionsBackup both;
  // mutable_update() also marks the sub-message as present, so it appears in the stored JSON.
  both.mutable_update()->set_value(true);
  both.mutable_backlight()->set_value(true);
  application::app_permissions_backup(both);
  // Checks the written form: a nested object in the document, not a text containing JSON.
  const json stored = close();
  EXPECT_EQ(stored["app_permissions_previous"],
            json::parse(R"({"update":{"value":true},"backlight":{"value":true}})"));
  // Without a store the setter does nothing (and does not throw).
  application::app_permissions_backup(both);
}

TEST(ApplicationValues, DataSourceNamesAndWidgetsHaveTheirForms) {
  // The required form is https, 32 lower-case hexadecimal digits, "@", a host without slash or
  // "@", and a path of digits alone. The anchors refuse anything before or after it.
  const std::regex dsn("^https://[0-9a-f]{32}@[^/@]+/[0-9]+$");
  const std::string names[] = {application::get_agent_sentry_dsn(),
                               application::get_updater_sentry_dsn(),
                               application::get_cantilo_sentry_dsn()};
  for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, dsn)) << name;
  // Compared pair by pair, so no two of these three accessors may return the same data source.
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
  EXPECT_NE(names[0], names[2]);
  // The installer's own reports go nowhere unless the setting file names a data source.
  EXPECT_EQ(application::installer_sentry_dsn(), "");
  EXPECT_EQ(application::privacy_policy_url(), "https://www.kelvora.invalid/legal/privacy-policy/");

  const struct {
    const std::map<std::string, std::string>& record;
    const char* id;
    // Counts the letters and digits before ".js": 22 means a text of 25 characters in all.
    int key_length;
  } widgets[] = {{application::user_voice(), "kelvora_uservoice", 22},
                 {application::macros_user_voice(), "kelvora_macros_uservoice", 19}};
  for (const auto& w : widgets) {
    // Exactly three members, so "id", "url" and "api_key", all checked below, make up the whole
    // record.
    EXPECT_EQ(w.record.size(), 3u);
    EXPECT_EQ(w.record.at("id"), w.id);
    EXPECT_TRUE(w.record.at("url").ends_with("/widget_environment/")) << w.record.at("url");
    EXPECT_TRUE(w.record.at("url").starts_with("https://")) << w.record.at("url");
    // The length is put into the pattern for each widget; the four backslash-escaped characters at
    // the end demand a literal ".js".
    EXPECT_TRUE(
        std::regex_match(w.record.at("api_key"),
                         std::regex("^[A-Za-z0-9]{" + std::to_string(w.key_length) + "}\\.js$")))
        << w.record.at("api_key");
  }
  EXPECT_NE(application::user_voice().at("url"), application::macros_user_voice().at("url"));
}

// ---- Brand lookup ----

class brand_test : public store_test {
 protected:
  void SetUp() override {
    // The base class starts the SQL library, which open() needs in these tests as well.
    store_test::SetUp();
    // Names the test CA's certificate in the host's facts, so that the HTTPS listeners of the
    // local server can be verified.
    root.write_facts(R"({"tls_ca_file": ")" + kelv::testing::test_ca::get().server().pem("ca") +
                     "\"}");
  }
  void TearDown() override {
    // The lookup settings belong to the process, not to the fixture, so they are put back before
    // another test can use them.
    application::set_brand_lookup_settings(m_previous);
    store_test::TearDown();
  }
  // Points the lookup at `url` with a short time limit.
  void lookup_at(const std::string& url, std::chrono::milliseconds limit = 5s) {
    // The call returns the settings it replaces. Just the first result is kept: a later one would
    // be a URL set by this same test, and TearDown would then restore the wrong settings.
    const auto previous = application::set_brand_lookup_settings({url, limit});
    if (!m_saved) m_previous = previous;
    m_saved = true;
  }
  // Counts the requests whose target matches exactly. An entry without a target reads as "" and
  // adds 0, a match adds 1.
  std::size_t gets(const kelv::testing::test_server& server, const std::string& target = "/brand") {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.value("target", "") == target;
    return n;
  }

  kelv::testing::scratch_dir site;

 private:
  application::brand_lookup_settings m_previous;
  bool m_saved = false;
};

// The request counter tells a stored brand from one looked up again: it must stay at 1 and then at
// 2 while a store is open, and grow with every call once there is none.
TEST_F(brand_test, a_200_body_is_kept_byte_for_byte_and_a_failure_stored_for_good) {
  kelv::testing::write_file(site / "brand", "Acme\n ");
  // Two answers are scripted for /brand. The requests after them, at the end of the test, are
  // expected to bring the text of the file. In the raw string \n is a JSON escape, in write_file a
  // C++ one; both give the same bytes.
  kelv::testing::test_server server(
      site.path(), {{"main", "tls", "127.0.0.1"}},
      R"({"/brand": [{"status": 200, "body": "Acme\n "}, {"status": 404, "body": "no"}]})");
  ASSERT_TRUE(server.running());
  lookup_at(server.url("main", "/brand"));

  open();
  EXPECT_EQ(application::brand(), "Acme\n ");
  EXPECT_EQ(application::brand(), "Acme\n ");
  // Two calls but one request: the second call took the brand from the store.
  EXPECT_EQ(gets(server), 1u);
  // The trailing newline and space must reach the disk, so the body is not trimmed.
  EXPECT_EQ(close()["brand"], "Acme\n ");

  // The second answer is 404: the fallback is stored, and no further request goes out.
  open();
  // An empty brand counts as none, so the next call looks it up again and meets the scripted 404.
  application::brand("");
  EXPECT_EQ(application::brand(), "Kelvora");
  EXPECT_EQ(application::brand(), "Kelvora");
  // One request from the first store and one from this one. The second call here was answered by
  // the stored fallback, although the server would now give a name.
  EXPECT_EQ(gets(server), 2u);
  EXPECT_EQ(close()["brand"], "Kelvora");

  // Without a store: one request per call, nothing kept.
  EXPECT_EQ(application::brand(), "Acme\n ");
  EXPECT_EQ(application::brand(), "Acme\n ");
  // Two more requests for two calls without a store: 2 + 2 = 4.
  EXPECT_EQ(gets(server), 4u);
}

TEST_F(brand_test, refused_answers_give_the_fallback) {
  kelv::testing::write_file(site / "brand", "Acme");
  // The braces in the scripted locations name listeners of this server, whose ports are not known
  // when the test is written. "/brand" has no script and is served from the file.
  kelv::testing::test_server server(site.path(),
                                    {{"main", "tls", "127.0.0.1"}, {"plain", "plain", "127.0.0.1"}},
                                    R"({"/stall": [{"stall_after": 0}],
                                        "/big": [{"status": 200, "body": ")" +
                                        std::string(5 * 1024, 'x') + R"("}],
                                        "/away": [{"status": 302,
                                                   "location": "http://127.0.0.1:{plain}/brand"}],
                                        "/hop": [{"status": 302,
                                                  "location": "https://127.0.0.1:{main}/brand"}]})");
  ASSERT_TRUE(server.running());
  // A server that never answers, a body of 5 * 1024 = 5120 characters and a redirect to plain HTTP
  // all end in the fallback. A redirect that stays on HTTPS is followed, so redirects as such are
  // not refused.
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {{"/stall", "Kelvora"},
               {"/big", "Kelvora"},
               {"/away", "Kelvora"},
               {"/hop", "Acme"},
               {"/brand", "Acme"}};
  for (const auto& c : cases) {
    // One second in place of the default five bounds the wait for "/stall", which would otherwise
    // last the full limit.
    lookup_at(server.url("main", c.path), 1s);
    // No store is open in this test, so a result cannot be carried over from one case to the next.
    EXPECT_EQ(application::current_brand(), c.expected) << c.path;
  }
  // The redirect to plain HTTP was never followed.
  for (const auto& r : server.requests()) EXPECT_NE(r.value("listener", ""), "plain") << r;
  // Plain HTTP is refused outright too.
  lookup_at(server.url("plain", "/brand", "http"), 1s);
  EXPECT_EQ(application::current_brand(), "Kelvora");
  // Repeated because the loop above ran before this lookup; the fallback has to come without any
  // request reaching the plain listener.
  for (const auto& r : server.requests()) EXPECT_NE(r.value("listener", ""), "plain") << r;
}

// The server's own proxy listener records what passes through it, which shows the route taken even
// though both lookups return the same brand.
TEST_F(brand_test, the_system_proxy_is_used_and_the_environment_proxy_never) {
  kelv::testing::write_file(site / "brand", "Acme");
  kelv::testing::test_server server(
      site.path(), {{"main", "tls", "127.0.0.1"}, {"proxy", "connect", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  const std::string url = server.url("main", "/brand");
  lookup_at(url);
  const std::string ca = kelv::testing::test_ca::get().server().pem("ca");

  // The CA file is named again because each write replaces the facts as a whole; the later write
  // without "proxies" relies on that to return to a direct connection.
  root.write_facts(R"({"tls_ca_file": ")" + ca +
                   R"(", "proxies": {"HTTPSEnable": 1, "HTTPSProxy": "127.0.0.1", "HTTPSPort": )" +
                   std::to_string(server.port("proxy")) + "}}");
  {
    kelv::testing::log_capture log;
    EXPECT_EQ(application::current_brand(), "Acme");
    // The line names the proxy's host and port and then the requested URL, so it also proves which
    // proxy was chosen.
    EXPECT_TRUE(contains(log.take(), "info|Proxy settings was detected - 127.0.0.1:" +
                                         std::to_string(server.port("proxy")) + " (URL - " + url +
                                         ")\n"));
  }
  // HTTPS through a proxy opens a tunnel with a CONNECT request, so one lookup must leave exactly
  // one such entry.
  std::size_t connects = 0;
  for (const auto& r : server.requests()) {
    connects += r.value("listener", "") == "proxy" && r.value("method", "") == "CONNECT";
  }
  EXPECT_EQ(connects, 1u);

  // Direct: an https_proxy in the environment is never used.
  root.write_facts(R"({"tls_ca_file": ")" + ca + "\"}");
  // Both spellings are set, since HTTP clients may read either. They point at the working proxy
  // listener, so using one would succeed and be seen in the count below, not fail unnoticed.
  kelv::testing::scoped_environment env("https_proxy", server.url("proxy", "", "http"));
  kelv::testing::scoped_environment env_upper("HTTPS_PROXY", server.url("proxy", "", "http"));
  {
    kelv::testing::log_capture log;
    EXPECT_EQ(application::current_brand(), "Acme");
    EXPECT_TRUE(contains(log.take(), "info|No proxy settings for " + url + " request.\n"));
  }
  // The server's list covers the whole test, so the expected 1 is the CONNECT of the first half; a
  // second entry would mean the environment's proxy was used. This time any method counts.
  connects = 0;
  for (const auto& r : server.requests()) connects += r.value("listener", "") == "proxy";
  EXPECT_EQ(connects, 1u);
}

}  // namespace
