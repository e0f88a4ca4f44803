#pragma once
// Application settings of the suite: typed views on keys of the process's settings store with
// built-in defaults, the brand lookup, and constants (crash-reporting data source names, feedback
// widgets, the release-notes depot).
//
// Without a settings store (kelv::settings::s_instance null) every getter answers its default and
// every setter does nothing. A stored value of another type also gives the default. Three getters
// write as a side effect: language() (the system language when the user chose a language but none
// is stored), theme() ("use_system_theme") and brand() (the looked-up brand).
//
// Threads: any thread; the store serialises its own reads and writes, and the read-then-write
// sequences here are not atomic. Throws: seen_coach_marks() lets the store's JSON type error
// through for a stored value that is not a list of texts; nothing else throws except on exhausted
// memory. brand() and current_brand() block the calling thread for one HTTPS request (at most the
// lookup's time limit).

#include <chrono>
#include <list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kelv::protocol::application {
class PermissionsBackup;
}

namespace kelv::configuration {

class application {
 public:
  // "12.0.0".
  static std::string minimum_supported_os_version();

  // The version of the installed build, read afresh from the pipeline's current-depository record
  // (paths::pipeline_update_current_file()): first in its current form, then in the older form
  // whose depot signatures are plain texts; members neither form knows are ignored. "" when the
  // file is missing, empty or valid in neither form (each failed parse logs a warning; a missing
  // or empty file logs nothing).
  static std::string version_number();

  // ---- Stored settings: key, default ----
  static bool autolaunch();  // "autostart", true
  static void autolaunch(bool value);
  static std::string language();  // "language"; see the source for the rules
  static void language(const std::string& value);
  static bool use_system_language();  // true
  static void use_system_language(bool value);
  static std::string theme();  // "theme": "LIGHT_MODE" or "DARK_MODE"
  // Stores only "LIGHT_MODE" or "DARK_MODE"; anything else is logged as an error.
  static void theme(const std::string& value);
  static bool use_system_theme();  // true
  static void use_system_theme(bool value);
  // "brand": the stored brand, else current_brand(), stored (also the fallback "Kelvora").
  static std::string brand();
  static void brand(const std::string& value);
  static std::list<std::string> seen_coach_marks();  // empty
  static void seen_coach_marks(const std::list<std::string>& marks);
  static bool onboarding_shown();  // false
  static void onboarding_shown(bool value);
  static bool migration_shown();  // false
  static void migration_shown(bool value);
  static bool notifications_enabled();  // true
  static void notifications_enabled(bool value);
  static bool low_battery_notifications_enabled();  // true
  static void low_battery_notifications_enabled(bool value);
  static bool lock_notifications_enabled();  // true
  static void lock_notifications_enabled(bool value);
  static bool star_rating_notification_enabled();  // "star_rating_notification", true
  static void star_rating_notification_enabled(bool value);
  static std::string system_notification_click_view();  // ""
  static void system_notification_click_view(const std::string& value);
  static bool mic_mute_overlay_enabled();  // "mic_mute_overlay", true
  static void mic_mute_overlay_enabled(bool value);
  static bool mute_init_by_user();  // false
  static void mute_init_by_user(bool value);
  static bool autobackup_enabled();  // "automatic_backup_enabled", true
  static void autobackup_enabled(bool value);
  static bool disable_backlight_on_load_settings();  // false
  static void disable_backlight_on_load_settings(bool value);
  static bool macros_feature_enabled();  // true
  static void macros_feature_enabled(bool value);
  static bool macros_onboarding_shown();  // false
  static void macros_onboarding_shown(bool value);
  static bool macros_template_tab_banner_shown();  // false
  static void macros_template_tab_banner_shown(bool value);
  static bool macros_manage_tab_banner_shown();  // false
  static void macros_manage_tab_banner_shown(bool value);
  static bool macros_restore_backup_shown();  // false
  static void macros_restore_backup_shown(bool value);
  static bool macros_execution_stop_hint_shown();  // false
  static void macros_execution_stop_hint_shown(bool value);
  static bool macros_cards_context_menu_shown();  // false
  static void macros_cards_context_menu_shown(bool value);
  static bool macros_add_triggers_allowed();  // false
  static void macros_add_triggers_allowed(bool value);
  // "app_permissions_previous": the stored message exactly as stored (absent flags stay absent);
  // both flags present and true when absent, not that message's JSON, or without a store.
  static kelv::protocol::application::PermissionsBackup app_permissions_backup();
  static void app_permissions_backup(const kelv::protocol::application::PermissionsBackup& backup);

  // ---- The store's own flags: false without a store; a setter only clears (false) ----
  static bool settings_loaded_from_backup();
  static void settings_loaded_from_backup(bool value);
  static bool low_disk_space_warning();
  static void low_disk_space_warning(bool value);

  // ---- Generic access ----
  static nlohmann::json key_value(const std::string& key);  // null when absent or no store
  static void key_value(const nlohmann::json& value);       // the store's set()

  // ---- Fixed answers ----
  static bool drelmo_advanced_controls_enabled();  // false
  static void drelmo_advanced_controls_enabled(bool value);
  // {"id", "url", "api_key"} of the feedback widgets.
  static const std::map<std::string, std::string>& user_voice();
  static const std::map<std::string, std::string>& macros_user_voice();
  // Crash-reporting data source names of the agent, the updater and the voice dictation.
  static std::string get_agent_sentry_dsn();
  static std::string get_updater_sentry_dsn();
  static std::string get_cantilo_sentry_dsn();
  // The installer front end's data source name: "" unless the setting file names one, so by
  // default its reports never leave the machine.
  static std::string installer_sentry_dsn();
  // The maker's product privacy policy page (a page form, ending in "/").
  static std::string privacy_policy_url();
  static std::string release_notes_depot_name();  // "kelvpilvex_release_notes"

  // ---- Brand lookup ----
  // One HTTPS GET of the brand lookup URL through the system proxy: the body of a 200 answer byte
  // for byte; "Kelvora" for any other answer, a failed transfer, a redirect that leaves HTTPS, a
  // body over 4 KiB or a lookup that outlasts its time limit.
  static std::string current_brand();

  // Where and how long the lookup asks; tests point it at their own server and shorten it. An
  // empty URL means the service table's "brand_lookup_url". Returns the previous settings.
  struct brand_lookup_settings {
    std::string url;
    std::chrono::milliseconds time_limit{30000};
  };
  static brand_lookup_settings set_brand_lookup_settings(brand_lookup_settings settings);
};

}  // namespace kelv::configuration
