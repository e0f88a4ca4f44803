#pragma once
// Names and locations of the suite's processes, locks, files and folders, and the expansion of
// path templates. Every process of the suite computes these independently, so each text here is
// shared knowledge: one process writes a file at the path another one computes.
//
// Every accessor is a static function that builds its text afresh on each call, so a result
// follows a change of the product source folder, the feature flags or the console user at once.
// Folder elements are joined with a single "/" and nothing is normalised (a ".." stays in the
// text); a standard folder the system does not report yields the remaining elements as a relative
// path. Nothing here creates, checks or removes a file or folder, except that dump_all() asks
// whether three paths exist.
//
// Standard folders: "local" folders are the machine's (/Applications, /Library, /Users); "process
// user" folders lie in the home of the user this process runs as; "console user" folders in the
// home of the user logged in at the screen, which for a process running as root is that user's,
// not root's.
//
// Errors: no accessor reports one of its own. kelv::filesystem::filesystem_error passes through
// from the temporary-folder query (dump names, agent_logs_paths), from the executable's folder
// (analytics_client_path, crashpad_handler_path) and from dump_all's existence checks.
//
// Threads: every accessor may be called from any thread. The product source folder is the one
// unguarded value: set it, if at all, during start-up before other threads ask for paths.

#include <map>
#include <string>
#include <vector>

namespace kelv::configuration {

class paths {
 public:
  // Names shared between processes for cross-process locks.
  struct ipc_ids {
    // The named mutex a writer of devices_cache_file() holds while it writes.
    static constexpr const char* s_devices_cache_file =
        "Pilvex_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F";
  };

  // The placeholders of path templates, braces included.
  struct placeholders {
    static constexpr const char* backend_root = "{backend_root}";
    static constexpr const char* frontend_root = "{frontend_root}";
    static constexpr const char* cantilo_root = "{cantilo_root}";
    static constexpr const char* updater_root = "{updater_root}";
    static constexpr const char* integrations_root = "{integrations_root}";
    static constexpr const char* card_presets_dir = "{card_presets_dir}";
    static constexpr const char* backend_parent_dir = "{backend_parent_dir}";
    // Not filled by configuration_dictionary(): a caller that knows the plug-in installer adds
    // these to its copy of the map.
    static constexpr const char* plugin_installer_path = "{plugin_installer_path}";
    static constexpr const char* plugin_installer_path_as_user = "{plugin_installer_path_as_user}";
  };

  // ---- Fixed names ----
  static std::string backend_process_name_base();       // "kelvpilvex_agent"
  static std::string backend_instance_lock_name();      // "kelvpilvex_agent_instance_lock"
  static std::string cantilo_process_name_base();       // "kelvpilvex_cantilo"
  static std::string cantilo_instance_lock_name();      // "kelvpilvex_cantilo_instance_lock"
  static std::string frontend_process_name_base();      // "kelvpilvex"
  static std::string kelv_ostrel_instance_lock_name();  // "kelvpilvex_kelv_ostrel_instance_lock"
  static std::string logging_product();                 // "pilvex"
  static std::string device_ownership_folder();         // "SharedSupport"
  // "pipeline://kelvpilvex/data/devices.json": the resource data/devices.json of that depot.
  static std::string supported_devices_uri();
  static std::string pro_equalizer_presets_file();  // ""
  static std::string drelmo_presets_file();         // ""

  // Process and bundle names.
  static std::string backend_process_name();           // "kelvpilvex_agent"
  static std::string updater_process_name();           // "kelvpilvex_updater"
  static std::string app_broker_process_name();        // "kelvpilvex_appbroker"
  static std::string cantilo_process_name();           // "kelvpilvex_cantilo"
  static std::string analytics_client_process_name();  // "kelv_analytics_client"
  static std::string crashpad_handler_process_name();  // "kelv_crashpad_handler"
  static std::string kelv_saywell_name_base();         // "Kelv Saywell"
  static std::string kelv_saywell_process_name();      // "Kelv Saywell.app"
  static std::string kelv_ostrel_name_base();          // "kelv_ostrel"
  static std::string kelv_ostrel_process_name();       // "kelv_ostrel.app"
  static std::string frontend_executable_name();       // "kelvpilvex.app"
  static std::string analytics_register();             // "registry.json"
  // "com.kelv.pilvex.", the prefix of the suite's bundle identifiers, ending in a dot.
  static std::string product_bundle_prefix();

  // Names of the suite's items in the system's secure storage.
  static std::string secure_storage_service();       // "Kelv Pilvex Software"
  static std::string secure_storage_label();         // "com.kelv.cp-dev-mgr"
  static std::string secure_storage_access_group();  // "ZX81PLMQ3T.com.kelv.pilvex.shared_items"

  // ---- Product source folder ----
  // The source tree of the build, fixed when the program was configured; only read while the
  // feature flag "use_configs_from_source_enabled" is on.
  static std::string product_source_dir();
  // Replaces it, unchecked. Start-up only (see Threads above).
  static void set_product_source_dir(const std::string& folder);

  // ---- Standard folders as they are ----
  static std::string local_storage_directory();         // console user's Application Support
  static std::string current_user_library_directory();  // process user's Library
  static std::string frontend_directory();              // local Applications
  static std::string application_folder();              // local Applications

  // ---- The installed suite ----
  // The backend parent folder: local Application Support / "Kelvora.localized" / "KelvPilvex".
  static std::string backend_parent_directory();
  // The agent's executable folder: backend parent / "kelvpilvex_agent.app/Contents/MacOS".
  static std::string backend_directory();
  // The updater inside the agent bundle: the parent of backend_directory() /
  // "Frameworks/kelvpilvex_updater.app/Contents/MacOS".
  static std::string updater_directory();
  // Backend parent / "kelvpilvex_cantilo.app/Contents/MacOS".
  static std::string cantilo_directory();
  // cantilo_directory() / "kelvpilvex_cantilo.app" (the bundle name repeated below MacOS).
  static std::string cantilo_application_path();
  static std::string kelv_saywell_path();  // backend parent / "kelv_saywell/Kelv Saywell.app"
  static std::string kelv_ostrel_path();   // backend parent / "kelv_ostrel.app"
  static std::string plugin_installer_directory();  // backend parent / "Plugins"
  static std::string uxp_ccx_files_path();          // backend parent / "Plugins/UXP"
  static std::string integrations_folder();         // backend parent / "integrations"
  // Backend parent / "Dorvak34.app" while kelv::configuration::dfu::get_use_version_34(), else
  // "Dorvak.app"; the switch is read on every call.
  static std::string backend_firmware_app_bundle();
  static std::string backend_firmware_exe_file();    // that bundle / "Contents/MacOS/Dorvak"
  static std::string application_permission_file();  // backend parent / "app_permissions.json"
  // With "use_configs_from_source_enabled" off (or no flag registry yet):
  // backend_directory() / "../Resources/data"; on: product_source_dir() / "depots/dalvo/data".
  static std::string application_data_folder();
  // Flag off: backend parent / "card_presets"; on: application_data_folder() / "card_presets".
  static std::string card_presets_directory();
  static std::string frontend_application_path();  // local Applications / "kelvpilvex.app"
  // frontend_application_path() / "Contents/MacOS/kelvpilvex".
  static std::string frontend_executable_path();
  static std::string kernel_extensions_folder();  // local Library / "Extensions"

  // ---- Machine-wide shared folders ----
  // The updater storage folder: the Users folder / "Shared/KelvPilvex".
  static std::string updater_storage_directory();
  static std::string kelvshrd_path();              // the Users folder / "Shared/.kelvshrd"
  static std::string quellan_storage_directory();  // kelvshrd_path() / "KelvPilvex/analytics"

  // Files in the updater storage folder.
  static std::string pipeline_update_current_file();  // "current.json"
  static std::string pipeline_update_next_file();     // "next.json"
  static std::string groups_path();                   // "groups.json"
  static std::string keys_path();                     // "keys.json"
  static std::string pipeline_configuration_file();   // "pipeline.json"
  static std::string pipeline_periodic_file();        // "periodic_check.json"
  static std::string pipeline_installation_file();    // "installation.json"
  // "devices.json"; written under the named mutex ipc_ids::s_devices_cache_file.
  static std::string devices_cache_file();
  static std::string supported_devices_file();  // the same path as devices_cache_file()
  static std::string features_cache();          // "features_cache.json"

  // ---- Per-user folders ----
  // The user storage folder: console user's Application Support / "KelvPilvex".
  static std::string current_user_storage_directory();
  // Console user's Application Support / "Kelv/KelvQuarn".
  static std::string current_user_quarn_storage_directory();
  // Console user's Application Support / "kelvpilvex".
  static std::string frontend_ui_setting_directory();
  // Console user's Application Support / "Kelvora/Productivity".
  static std::string Vantor_user_directory();
  // Console user's Application Support / "Kelvora/marlclient/registry.json".
  static std::string analytics_register_path();
  // Console user's Application Support / "Adobe/UXP/Plugins/External".
  static std::string adobe_uxp_plugin_dir_path();
  // Process user's Application Support / "kelvpilvex/trevo/devices".
  static std::string trevo_devices_folder_path();
  // current_user_storage_directory() / "permissions.json".
  static std::string permissions_file_path();

  // Files in the user storage folder.
  static std::string settings_file();                           // "settings.db"
  static std::string macros_file();                             // "macros.db"
  static std::string cantilo_settings_file();                   // "cantilo_settings.db"
  static std::string kelv_ostrel_settings_file();               // "kelv_ostrel_settings.db"
  static std::string icon_cache_folder();                       // "icon_cache"
  static std::string tamrix_cache_folder();                     // "tamrix_cache"
  static std::string scripts_folder();                          // "scripts"
  static std::string user_logs_config_path();                   // "user_logs_config.json"
  static std::string dfu_folder();                              // "dfu"
  static std::string unified_profiles_activity_db_file();       // "profiles_v3/activities.db"
  static std::string unified_profiles_configuration_db_file();  // "profiles_v3/configurations.db"
  // "settings.json" in current_user_quarn_storage_directory().
  static std::string settings_file_quarn();

  // ---- Log folders ----
  // Console user's Library / "Logs/xlog_kelvora".
  static std::string current_user_tamrix_logs_folder_path();
  static std::string tamrix_logs_folder_path();  // process user's Library / "Logs/xlog_kelvora"
  // Console user's Library / "Logs/Kelvora/KelvPilvex/PluginInstaller".
  static std::string current_user_plugin_installer_log_folder();
  // Process user's Library / "Logs/Kelvora/KelvPilvex/PluginInstaller".
  static std::string plugin_installer_log_folder();

  // ---- Data files ----
  // "applications.json" in application_data_folder(); with "use_configs_from_source_enabled" on,
  // in product_source_dir() / "build/kelv/pilvex_backend/data" instead.
  static std::string application_database_file();
  // The rest lie in application_data_folder() and follow the flag through it.
  static std::string dynamic_card_templates();            // "dynamic_card_templates.json"
  static std::string cardtypes_for_slot_database_file();  // "cardtypes_for_slot.json"
  static std::string equalizer_presets_file();            // "eq_presets.json"
  static std::string camera_presets_file();               // "camera_presets.json"
  static std::string video_filters_file();                // "video_filters.json"
  static std::string lighting_effect_folder();            // "lighting/effects"
  static std::string lighting_effect_prefabs_file();      // "lighting/effect_prefabs.json"
  static std::string lighting_effect_presets_file();      // "lighting/effect_presets.json"
  static std::string lighting_screen_regions_file();      // "lighting/screen_regions.json"
  static std::string backend_strings_folder();            // "strings"
  static std::string supported_options_devices_file();    // "options_devices.json"
  static std::string supported_pellam_devices_file();     // "pellam_devices.json"
  static std::string device_compatibility_file();         // "DeviceCompatibility.json"
  static std::string korvane_public_key_file();           // "firmware.pem"
  static std::string kelvora_lap_public_key_file();       // "kelvora-lap-public.pem"
  // "defaults/defaults_control_osx.json", "defaults/defaults_slot_osx.json",
  // "defaults/defaults_gesture_osx.json".
  static std::string defaults_control_database_file();
  static std::string defaults_slot_database_file();
  static std::string defaults_gesture_database_file();
  // "macros/predefined_osx.json", "macros/devices_predefined_map_osx.json",
  // "macros/common_application_cards_osx.json", "macros/extended_application_cards_map_osx.json".
  static std::string macros_predefined_file();
  static std::string macros_devices_predefined_file();
  static std::string macros_common_application_cards_file();
  static std::string macros_extended_application_cards_database();
  static std::string adapter_card_presets_file();  // "adapter_card_presets_osx.json"
  // "rap/available_card_tags_slot.json", "rap/available_card_tags_control.json",
  // "rap/recommendations_slot_osx.json", "rap/recommendations_control_osx.json".
  static std::string availability_slot_database_file();
  static std::string availability_control_database_file();
  static std::string recommendations_slot_database_file();
  static std::string recommendations_control_database_file();
  // "recommendations/recommendations_osx.json".
  static std::string recommendations_database_file();
  // "migration/application_settings_osx.json", "migration/device_app_table_osx.json",
  // "migration/task_id_card_map_osx.json".
  static std::string application_settings_map_database_file();
  static std::string device_app_guid_database_file();
  static std::string task_card_map_database_file();

  // ---- Other programs and the running program ----
  // The analytics client and the crash handler beside the running executable.
  static std::string analytics_client_path();
  static std::string crashpad_handler_path();
  // kelvshrd_path() / "KelvPilvex/analytics_stash_app_events".
  static std::string analytics_stash_folder();
  // Local Applications / "Kelv Tessov.app", the older device-settings application.
  static std::string tessov_application_path();
  // Process user's Library / "Preferences/com.kelvora.manager.setting.ffff.plist".
  static std::string options_global_settings_file_path();
  // Local Application Support / "Adobe/CEP/extensions/KelvTessovAdobe".
  static std::string options_adobe_plugin_path();
  // Local Applications / "Utilities/Kelv Pilvex Driver Installer.bundle/Kelv Pilvex Driver
  // Installer.app", the host application of the suite's driver extension.
  static std::string dext_host_app_path();
  // The bundle identifier of the bundle at dext_host_app_path(); "" when there is no bundle or no
  // identifier. Never throws.
  static std::string dext_host_identifier();
  // The folder holding the running program's bundle (for a program outside a bundle, the parent
  // of its executable's folder).
  static std::string current_bundle_parent_directory();

  // ---- Path templates ----
  // The seven folder placeholders (all of placeholders except the plug-in installer's two) mapped
  // to their folders, filled afresh on every call.
  static std::map<std::string, std::string> configuration_dictionary();
  // `text` with every occurrence of `key` replaced by `value`. After each replacement the search
  // starts again at the beginning, so an occurrence the replacement forms with the text around it
  // is replaced too. An empty key leaves the text unchanged; a value that holds its own key is
  // replaced in one left-to-right pass instead, so that the expansion ends.
  static std::string format_template(const std::string& text, const std::string& key,
                                     const std::string& value);
  // format_template(current, key, value) for each entry in ascending key order, each step on the
  // previous step's result: a value holding a placeholder that sorts later is expanded too.
  static std::string format_template(const std::string& text,
                                     const std::map<std::string, std::string>& dictionary);
  // format_template(text, configuration_dictionary()).
  static std::string format_config_template(const std::string& text);
  // Logs, at info level on the default logger (nothing without one), the updater storage folder,
  // the application database and the devices cache, each with "(exists)" or "(NOT FOUND)". An
  // existence check that fails otherwise than by absence throws filesystem_error; the lines
  // logged before it stay.
  static void dump_all();

  // ---- Dumps, samples and log archives ----
  // The temporary folder / "com.kelv.xlog.temp". The temporary folder is the calling user's
  // private one; this and every accessor naming a file in it throw filesystem_error when it
  // cannot be determined.
  static std::string dump_folder();
  // The temporary folder / "com.kelv.rs.installer.logs".
  static std::string rs_installer_log_dir();
  // Dump names in dump_folder(): "kelvpilvex_<pid>" followed by the accessor's part, where pid is
  // this process's id. A reason (a plain word such as "high_cpu") has every "/" and NUL replaced
  // by "_", so the name stays one element of the dump folder.
  static std::string dump_tamrix_file();   // "kelvpilvex_<pid>_tamrix.log"
  static std::string dump_agent_file();    // "kelvpilvex_<pid>_agent.log"
  static std::string dump_updater_file();  // "kelvpilvex_<pid>_updater.log"
  // "_agent_<reason>_sample.txt", "_updater_<reason>_sample.txt", "_voice_<reason>_sample.txt",
  // and the same with "_sample_meta.txt" in place of "_sample.txt".
  static std::string dump_agent_sample_file(const std::string& reason);
  static std::string dump_updater_sample_file(const std::string& reason);
  static std::string dump_voice_sample_file(const std::string& reason);
  static std::string dump_agent_sample_meta_file(const std::string& reason);
  static std::string dump_updater_sample_meta_file(const std::string& reason);
  static std::string dump_voice_sample_meta_file(const std::string& reason);
  // "kelvpilvex_<pid>_<reason>_log.zip".
  static std::string dump_zip_file(const std::string& reason);
  // dump_folder() / "KelvPilvex_<reason>-logs.zip", without a process id.
  static std::string dump_process_logs_archive_path(const std::string& reason);
  // "KelvPilvex-<UTC time %Y%m%dT%H%M%S>-logs.zip.log" on the process user's Desktop, or on the
  // console user's.
  static std::string saved_logs_archive_path();
  static std::string current_user_saved_logs_archive_path();
  // The agent's log folders, in this order: the temporary folder / "com.kelv.pilvex.agent.logs",
  // current_user_plugin_installer_log_folder(), current_user_tamrix_logs_folder_path().
  static std::vector<std::string> agent_logs_paths();
};

}  // namespace kelv::configuration
