// The stored application settings: typed views on keys of the process's settings store.
#include <nlohmann/json.hpp>

#include "appearance/theme.h"
#include "dalvo/application.h"
#include "dalvo/servers.h"
#include "dalvo/service_table.h"
#include "dalvo/stored_settings.h"
#include "host/language.h"
#include "kelv/protocol/application.pb.h"
#include "log/log.h"

namespace kelv::configuration {

namespace {

// The process's store, or null.
std::shared_ptr<stored_settings> store() { return current_stored_settings(); }

// The local shared_ptr holds the store for the whole call, so the null test and the read act on
// the same object even if the process's store is replaced in between. The other functions here
// take their handle once for the same reason.
bool read_bool(const char* key, bool default_value) {
  auto s = store();
  return s ? s->bool_value(key, default_value) : default_value;
}

// Without a store the value is dropped silently, so a later read still answers the default.
void write_bool(const char* key, bool value) {
  if (auto s = store()) s->set_value(key, value);
}

std::string read_text(const char* key, const std::string& default_value) {
  auto s = store();
  return s ? s->string_value(key, default_value) : default_value;
}

void write_text(const char* key, const std::string& value) {
  if (auto s = store()) s->set_value(key, value);
}

// The id is used literally, while name is the prefix of two service table keys: "user_voice" gives
// "user_voice_url" and "user_voice_api_key".
std::map<std::string, std::string> widget(const char* id, const char* name) {
  const std::string prefix = name;
  return {{"id", id},
          {"url", detail::service_value(prefix + "_url")},
          {"api_key", detail::service_value(prefix + "_api_key")}};
}

}  // namespace

// Defines the getter and setter overloads of one setting. Name and key are separate arguments
// because they can differ: autolaunch reads and writes "autostart". Changing a key here leaves
// values already stored under the old one unread.
#define KELV_BOOL_SETTING(name, key, default_value)                  \
  bool application::name() { return read_bool(key, default_value); } \
  void application::name(bool value) { write_bool(key, value); }

// The third argument answers whenever no usable value is stored, and reading does not store it.
// Changing a default therefore changes the behaviour of every installation where the user never
// set that option.
KELV_BOOL_SETTING(autolaunch, "autostart", true)
KELV_BOOL_SETTING(use_system_language, "use_system_language", true)
KELV_BOOL_SETTING(use_system_theme, "use_system_theme", true)
KELV_BOOL_SETTING(onboarding_shown, "onboarding_shown", false)
KELV_BOOL_SETTING(migration_shown, "migration_shown", false)
KELV_BOOL_SETTING(notifications_enabled, "notifications_enabled", true)
KELV_BOOL_SETTING(low_battery_notifications_enabled, "low_battery_notifications_enabled", true)
KELV_BOOL_SETTING(lock_notifications_enabled, "lock_notifications_enabled", true)
KELV_BOOL_SETTING(star_rating_notification_enabled, "star_rating_notification", true)
KELV_BOOL_SETTING(mic_mute_overlay_enabled, "mic_mute_overlay", true)
KELV_BOOL_SETTING(mute_init_by_user, "mute_init_by_user", false)
KELV_BOOL_SETTING(autobackup_enabled, "automatic_backup_enabled", true)
KELV_BOOL_SETTING(disable_backlight_on_load_settings, "disable_backlight_on_load_settings", false)
KELV_BOOL_SETTING(macros_feature_enabled, "macros_feature_enabled", true)
KELV_BOOL_SETTING(macros_onboarding_shown, "macros_onboarding_shown", false)
KELV_BOOL_SETTING(macros_template_tab_banner_shown, "macros_template_tab_banner_shown", false)
KELV_BOOL_SETTING(macros_manage_tab_banner_shown, "macros_manage_tab_banner_shown", false)
KELV_BOOL_SETTING(macros_restore_backup_shown, "macros_restore_backup_shown", false)
KELV_BOOL_SETTING(macros_execution_stop_hint_shown, "macros_execution_stop_hint_shown", false)
KELV_BOOL_SETTING(macros_cards_context_menu_shown, "macros_cards_context_menu_shown", false)
KELV_BOOL_SETTING(macros_add_triggers_allowed, "macros_add_triggers_allowed", false)

#undef KELV_BOOL_SETTING

std::string application::system_notification_click_view() {
  return read_text("system_notification_click_view", "");
}
void application::system_notification_click_view(const std::string& value) {
  write_text("system_notification_click_view", value);
}

std::list<std::string> application::seen_coach_marks() {
  auto s = store();
  return s ? s->string_list_value("seen_coach_marks", {}) : std::list<std::string>();
}
void application::seen_coach_marks(const std::list<std::string>& marks) {
  // Takes the full list, not one mark. Adding a mark means reading, appending and writing back,
  // and two threads doing so at once can lose one of the marks.
  if (auto s = store()) s->set_value("seen_coach_marks", marks);
}

// With "use_system_language" false the user's choice counts; an empty choice is replaced by the
// system language, which is then stored.
std::string application::language() {
  auto s = store();
  bool store_result = false;
  // Without a store, or with the flag true or absent, control falls through to the system language
  // and nothing is written.
  if (s && !s->bool_value("use_system_language", true)) {
    std::string chosen = s->string_value("language", "");
    if (!chosen.empty()) return chosen;
    KELV_LOG_WARN("Invalid current language, trying to retrieve the OS default one instead...\n");
    // Set only inside the branch that found a store, which is why the write below uses s without
    // another null test.
    store_result = true;
  }
  std::string result = kelv::util::platform::get_default_system_language();
  if (result.empty()) {
    KELV_LOG_WARN("Retrieved empty language string, use \"en-US\" as default one\n");
    // This fallback can be stored too. From then on the choice is not empty, so the system is not
    // asked again while the flag stays false.
    result = "en-US";
  }
  if (store_result) {
    KELV_LOG_DEBUG("Switched to the language: \"%s\"\n", result.c_str());
    s->set_value("language", result);
  }
  return result;
}
void application::language(const std::string& value) { write_text("language", value); }

// A stored theme without the flag is the user's own choice; no stored theme follows the system.
std::string application::theme() {
  auto s = store();
  if (!s) return kelv::util::theme::get_system_theme();
  const std::string stored = s->string_value("theme", "");
  // Tests for the key itself, because bool_value would answer true for an absent flag and hide the
  // user's theme. With "DARK_MODE" stored and no flag, false is written here and "DARK_MODE" is
  // returned below.
  if (!stored.empty() && !s->is_key_present("use_system_theme")) {
    s->set_value("use_system_theme", false);
  } else if (stored.empty()) {
    // Runs on each call while no theme is stored and overwrites a false flag as well, so turning
    // the flag off has a lasting effect only once a theme is stored.
    s->set_value("use_system_theme", true);
  }
  // The flag is read after the step above may have written it, so this order matters.
  if (!s->bool_value("use_system_theme", true)) return s->string_value("theme", "LIGHT_MODE");
  return kelv::util::theme::get_system_theme();
}
// Leaves "use_system_theme" alone. If theme() has already written true there, a theme stored here
// is not returned until the flag is set to false.
void application::theme(const std::string& value) {
  if (value != "LIGHT_MODE" && value != "DARK_MODE") {
    KELV_LOG_ERROR("Invalid theme %s cannot be set\n", value.c_str());
    return;
  }
  write_text("theme", value);
}

// The looked-up brand is stored even when it is the fallback, so a failed lookup is not repeated.
std::string application::brand() {
  auto s = store();
  if (s) {
    std::string stored = s->string_value("brand", "");
    if (!stored.empty()) return stored;
  }
  // Reached on every call when there is no store, so each one then costs a request. Two threads
  // that both find no brand each make their own lookup, and the later write stays.
  std::string looked_up = current_brand();
  if (s) s->set_value("brand", looked_up);
  return looked_up;
}
// Storing "" makes the next brand() look the brand up again.
void application::brand(const std::string& value) { write_text("brand", value); }

kelv::protocol::application::PermissionsBackup application::app_permissions_backup() {
  kelv::protocol::application::PermissionsBackup fallback;
  // The mutable_ calls create the sub-messages, so both flags count as present in the fallback,
  // not merely true.
  fallback.mutable_update()->set_value(true);
  fallback.mutable_backlight()->set_value(true);
  auto s = store();
  return s ? s->permissions_backup_value("app_permissions_previous", fallback) : fallback;
}
void application::app_permissions_backup(
    const kelv::protocol::application::PermissionsBackup& backup) {
  if (auto s = store()) s->set_value("app_permissions_previous", backup);
}

bool application::settings_loaded_from_backup() {
  auto s = store();
  return s && s->get_loaded_from_backup();
}
void application::settings_loaded_from_backup(bool value) {
  if (auto s = store(); s && !value) s->reset_loaded_from_backup();
}
bool application::low_disk_space_warning() {
  auto s = store();
  return s && s->get_low_disk_space_warning();
}
void application::low_disk_space_warning(bool value) {
  if (auto s = store(); s && !value) s->reset_low_disk_space_warning();
}

nlohmann::json application::key_value(const std::string& key) {
  auto s = store();
  return s ? s->json_value(key) : nlohmann::json();
}
void application::key_value(const nlohmann::json& value) {
  // The value is passed on as it is, without the check of theme names that theme() makes.
  if (auto s = store()) s->set(value);
}

bool application::drelmo_advanced_controls_enabled() { return false; }
void application::drelmo_advanced_controls_enabled(bool) {}

const std::map<std::string, std::string>& application::user_voice() {
  // Built once, on the first call, with initialisation that is safe across threads. The returned
  // reference stays valid until static destruction, but later changes in the service table do not
  // show in it.
  static const auto record = widget("kelvora_uservoice", "user_voice");
  return record;
}
const std::map<std::string, std::string>& application::macros_user_voice() {
  static const auto record = widget("kelvora_macros_uservoice", "macros_user_voice");
  return record;
}

// Unlike the widget records, this and the getters below ask the service table on each call. The
// key includes the "get_" of the method name, so renaming the method must not change the string.
std::string application::get_agent_sentry_dsn() {
  return detail::service_value("get_agent_sentry_dsn");
}
std::string application::get_updater_sentry_dsn() {
  return detail::service_value("get_updater_sentry_dsn");
}
std::string application::get_cantilo_sentry_dsn() {
  return detail::service_value("get_cantilo_sentry_dsn");
}
std::string application::installer_sentry_dsn() {
  return detail::service_value("installer_sentry_dsn");
}
std::string application::privacy_policy_url() {
  return detail::service_value("privacy_policy_url");
}
std::string application::release_notes_depot_name() { return "kelvpilvex_release_notes"; }

// Uses this file's store() and write_text(), which are local to it, so moving this pair elsewhere
// means replacing them. The default host is worked out on each call and is not stored.
std::string servers::ravlo_host() {
  auto s = store();
  return s ? s->string_value("ravlo", ravlo_default_host()) : ravlo_default_host();
}
void servers::ravlo_host(const std::string& host) { write_text("ravlo", host); }

}  // namespace kelv::configuration
