/*
 * Works out the names and locations of the suite's programs, settings, data files, logs and dumps
 * on macOS, and fills path templates with them. Paths are built in layers: a platform query gives
 * a standard folder, small helpers add the product's folders, and the public methods append the
 * last elements and return plain strings. Results are computed anew on each call, and apart from
 * dump_all's existence check the code neither creates nor tests what it names. Two pieces of
 * shared state steer the outcome, the product source folder and the firmware-update switch,
 * together with the flag that takes configurations from the source tree. Set these before asking
 * for paths, because strings already returned do not follow a later change.
 */
#include "dalvo/paths.h"

#include <algorithm>
#include <boost/format.hpp>
#include <sstream>
#include <string_view>

#include "compat/foundation/bundle.h"
#include "dalvo/logging.h"
#include "digest/time.h"
#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "host/users.h"
#include "log/log.h"
#include "platform/processes.h"
#include "process/current_process.h"

namespace kelv::configuration {

namespace {

using kelv::filesystem::path;
using kelv::util::platform::process_user;
using kelv::util::platform::session_user;
using kelv::util::platform::user_type;

// The search-path values of the standard folders.
constexpr unsigned long kApplications = 1;
constexpr unsigned long kLibrary = 5;
constexpr unsigned long kUsers = 7;
constexpr unsigned long kDesktop = 12;
constexpr unsigned long kApplicationSupport = 14;
// The domain picks whose copy of a standard folder is meant: with kLibrary, 1 gives the Library in
// a user's home and 2 gives the machine's /Library.
constexpr unsigned long kUserDomain = 1;
constexpr unsigned long kLocalDomain = 2;

// Part of the storage, log and archive locations alike. Changing it makes the suite look in new
// folders, and settings already stored under the old name are no longer found.
constexpr char kProductFolder[] = "KelvPilvex";
constexpr char kLogComponent[] = "agent";
// Shared by the activity and configuration databases, so both move together when it changes.
constexpr char kProfilesFolder[] = "profiles_v3";

// Gives a machine-wide folder, such as /Library/Application Support for kApplicationSupport. The
// domain is fixed here, so callers choose only the kind.
path local_folder(unsigned long kind) {
  return path(kelv::util::platform::query_directory(kind, kLocalDomain, process_user));
}

// A user-domain folder of the process user or of the console user.
path user_folder(unsigned long kind, user_type who) {
  // The choice of user matters when the process does not run as the person at the screen. A
  // process running as root gets root's folders with process_user, and needs session_user to reach
  // the files of the logged-in user.
  return path(kelv::util::platform::query_directory(kind, kUserDomain, who));
}

// Root of the installed suite: /Library/Application Support/Kelvora.localized/KelvPilvex. The
// agent, its sibling programs, plugins and integrations hang below it.
path backend_parent() {
  return local_folder(kApplicationSupport) / "Kelvora.localized" / kProductFolder;
}

// These three wrappers turn the public string results back into paths, so that the methods below
// can append elements with the / operator.
path updater_storage() { return path(paths::updater_storage_directory()); }
path user_storage() { return path(paths::current_user_storage_directory()); }
path application_data() { return path(paths::application_data_folder()); }

// Asked again on each call instead of being remembered. It affects application_data_folder,
// card_presets_directory and application_database_file, and through the first of these the other
// data files too.
bool configs_from_source() {
  return kelv::util::feature_flags::is_enabled(
      kelv::util::feature_flags::keys::use_configs_from_source_enabled, false);
}

// The static is set up on first use from the build-time folder and returned by reference, which is
// how set_product_source_dir can replace it. No lock protects the string, so set it before other
// threads start reading paths.
std::string& product_source_folder() {
  static std::string folder = KELV_PRODUCT_SOURCE_DIR;
  return folder;
}

// The reason as part of one file-name element.
std::string reason_word(const std::string& reason) {
  // A slash would split the name into a folder and a file, and a null character would end it early
  // in system calls. Thus "disk/full" becomes "disk_full"; other characters stay as they are, and
  // an empty reason stays empty.
  std::string word = reason;
  std::replace_if(
      word.begin(), word.end(), [](char c) { return c == '/' || c == '\0'; }, '_');
  return word;
}

// dump_folder() / ("kelvpilvex_<pid>" + rest).
std::string dump_file(const std::string& rest) {
  // For process 412 and the rest "_agent.log" the name is kelvpilvex_412_agent.log. The process id
  // keeps programs that run side by side apart, while repeated calls in one process give the same
  // path again.
  const std::string name =
      "kelvpilvex_" + std::to_string(kelv::util::platform::process_id()) + rest;
  return (path(paths::dump_folder()) / name).string();
}

std::string saved_logs_archive_on(const path& desktop) {
  // The time is read during the call, so two calls can yield different names. Keep the returned
  // path when the same archive has to be opened again.
  std::ostringstream name;
  name << kProductFolder << "-" << kelv::util::time::now() << "-logs.zip.log";
  return (desktop / name.str()).string();
}

// Reports the state at this moment only; a missing file is logged, not treated as an error.
void log_path_status(const std::string& label, const std::string& file) {
  const char* status = kelv::filesystem::exists(path(file)) ? "(exists)" : "(NOT FOUND)";
  KELV_LOG_INFO("%s: %s %s\n", label.c_str(), file.c_str(), status);
}

}  // namespace

// ---- Fixed names ----

std::string paths::backend_process_name_base() { return "kelvpilvex_agent"; }
std::string paths::backend_instance_lock_name() { return "kelvpilvex_agent_instance_lock"; }
std::string paths::cantilo_process_name_base() { return "kelvpilvex_cantilo"; }
std::string paths::cantilo_instance_lock_name() { return "kelvpilvex_cantilo_instance_lock"; }
std::string paths::frontend_process_name_base() { return "kelvpilvex"; }
std::string paths::kelv_ostrel_instance_lock_name() {
  return "kelvpilvex_kelv_ostrel_instance_lock";
}
// Goes into the log folder name that agent_logs_paths builds, so changing it changes where the
// agent's logs are looked for.
std::string paths::logging_product() { return "pilvex"; }
std::string paths::device_ownership_folder() { return "SharedSupport"; }
std::string paths::supported_devices_uri() { return "pipeline://kelvpilvex/data/devices.json"; }
std::string paths::pro_equalizer_presets_file() { return {}; }
std::string paths::drelmo_presets_file() { return {}; }

std::string paths::backend_process_name() { return "kelvpilvex_agent"; }
std::string paths::updater_process_name() { return "kelvpilvex_updater"; }
std::string paths::app_broker_process_name() { return "kelvpilvex_appbroker"; }
std::string paths::cantilo_process_name() { return "kelvpilvex_cantilo"; }
std::string paths::analytics_client_process_name() { return "kelv_analytics_client"; }
std::string paths::crashpad_handler_process_name() { return "kelv_crashpad_handler"; }
std::string paths::kelv_saywell_name_base() { return "Kelv Saywell"; }
std::string paths::kelv_saywell_process_name() { return "Kelv Saywell.app"; }
std::string paths::kelv_ostrel_name_base() { return "kelv_ostrel"; }
std::string paths::kelv_ostrel_process_name() { return "kelv_ostrel.app"; }
// Names the application bundle, which is a folder, not the program inside it;
// frontend_executable_path leads to the program.
std::string paths::frontend_executable_name() { return "kelvpilvex.app"; }
std::string paths::analytics_register() { return "registry.json"; }
// The final dot belongs to the prefix, so callers append the last part directly.
std::string paths::product_bundle_prefix() { return "com.kelv.pilvex."; }

std::string paths::secure_storage_service() { return "Kelv Pilvex Software"; }
std::string paths::secure_storage_label() { return "com.kelv.cp-dev-mgr"; }
// Built from product_bundle_prefix, so the group ends in com.kelv.pilvex.shared_items and changes
// whenever the prefix does. Items stored under one group are not found under another.
std::string paths::secure_storage_access_group() {
  return "ZX81PLMQ3T." + product_bundle_prefix() + "shared_items";
}

// ---- Product source folder ----

std::string paths::product_source_dir() { return product_source_folder(); }
// Replaces the folder for the whole process. Apart from product_source_dir itself, the data paths
// use it only while configurations come from the source tree.
void paths::set_product_source_dir(const std::string& folder) { product_source_folder() = folder; }

// ---- Standard folders ----

std::string paths::local_storage_directory() {
  return user_folder(kApplicationSupport, session_user).string();
}
// Uses the process user, unlike the storage folder above, so the two can belong to different
// homes.
std::string paths::current_user_library_directory() {
  return user_folder(kLibrary, process_user).string();
}
std::string paths::frontend_directory() { return local_folder(kApplications).string(); }
std::string paths::application_folder() { return local_folder(kApplications).string(); }

// ---- The installed suite ----

std::string paths::backend_parent_directory() { return backend_parent().string(); }
// Points at the folder of the agent's program inside its bundle. updater_directory and
// application_data_folder step up from here, so they rely on the result ending in Contents/MacOS.
std::string paths::backend_directory() {
  return (backend_parent() / "kelvpilvex_agent.app" / "Contents" / "MacOS").string();
}
std::string paths::updater_directory() {
  // parent_path drops the last element, MacOS, which leads from the agent's Contents to
  // Contents/Frameworks. The updater therefore lives inside the agent's bundle, and moving or
  // replacing the agent takes the updater along.
  return (path(backend_directory()).parent_path() / "Frameworks" / "kelvpilvex_updater.app" /
          "Contents" / "MacOS")
      .string();
}
std::string paths::cantilo_directory() {
  return (backend_parent() / "kelvpilvex_cantilo.app" / "Contents" / "MacOS").string();
}
std::string paths::cantilo_application_path() {
  return (path(cantilo_directory()) / "kelvpilvex_cantilo.app").string();
}
std::string paths::kelv_saywell_path() {
  return (backend_parent() / "kelv_saywell" / "Kelv Saywell.app").string();
}
std::string paths::kelv_ostrel_path() { return (backend_parent() / "kelv_ostrel.app").string(); }
std::string paths::plugin_installer_directory() { return (backend_parent() / "Plugins").string(); }
std::string paths::uxp_ccx_files_path() { return (backend_parent() / "Plugins" / "UXP").string(); }
std::string paths::integrations_folder() { return (backend_parent() / "integrations").string(); }
// The switch is read on each call. If it changes between asking for the bundle and asking for the
// program in it, the two answers refer to different bundles.
std::string paths::backend_firmware_app_bundle() {
  const char* bundle = dfu::get_use_version_34() ? "Dorvak34.app" : "Dorvak.app";
  return (backend_parent() / bundle).string();
}
std::string paths::backend_firmware_exe_file() {
  // The program is called Dorvak in both bundles; only the name of the bundle around it varies.
  return (path(backend_firmware_app_bundle()) / "Contents" / "MacOS" / "Dorvak").string();
}
// Lies beside the agent's bundle rather than in it, so the file is no part of the bundle's
// contents.
std::string paths::application_permission_file() {
  return (path(backend_parent_directory()) / "app_permissions.json").string();
}
std::string paths::application_data_folder() {
  // With the flag on and a source folder of /src, the data comes from /src/depots/dalvo/data
  // instead of the installed bundle.
  if (configs_from_source()) {
    return (path(product_source_dir()) / "depots" / "dalvo" / "data").string();
  }
  // The ".." stays in the returned text, giving .../Contents/MacOS/../Resources/data. It opens the
  // right folder, but comparing it as text with a path that was already resolved fails.
  return (path(backend_directory()) / ".." / "Resources" / "data").string();
}
std::string paths::card_presets_directory() {
  // The two layouts differ: in the source tree the presets are a subfolder of the data folder,
  // while an installed suite keeps them next to the agent's bundle.
  if (configs_from_source()) return (application_data() / "card_presets").string();
  return (path(backend_parent_directory()) / "card_presets").string();
}
std::string paths::frontend_application_path() {
  return (local_folder(kApplications) / frontend_executable_name()).string();
}
std::string paths::frontend_executable_path() {
  // Leads to /Applications/kelvpilvex.app/Contents/MacOS/kelvpilvex; here the last element is the
  // program and carries no ending.
  return (path(frontend_application_path()) / "Contents" / "MacOS" / "kelvpilvex").string();
}
std::string paths::kernel_extensions_folder() {
  return (local_folder(kLibrary) / "Extensions").string();
}

// ---- Machine-wide shared folders ----

std::string paths::updater_storage_directory() {
  return (local_folder(kUsers) / "Shared" / kProductFolder).string();
}
std::string paths::kelvshrd_path() {
  // The leading dot hides the folder in Finder and in plain listings.
  return (local_folder(kUsers) / "Shared" / ".kelvshrd").string();
}
std::string paths::quellan_storage_directory() {
  // A sibling of the folder that analytics_stash_folder returns; both sit in the product's part of
  // the hidden shared folder.
  return (path(kelvshrd_path()) / kProductFolder / "analytics").string();
}

std::string paths::pipeline_update_current_file() {
  return (updater_storage() / "current.json").string();
}
std::string paths::pipeline_update_next_file() {
  return (updater_storage() / "next.json").string();
}
std::string paths::groups_path() { return (updater_storage() / "groups.json").string(); }
std::string paths::keys_path() { return (updater_storage() / "keys.json").string(); }
std::string paths::pipeline_configuration_file() {
  return (updater_storage() / "pipeline.json").string();
}
std::string paths::pipeline_periodic_file() {
  return (updater_storage() / "periodic_check.json").string();
}
std::string paths::pipeline_installation_file() {
  return (updater_storage() / "installation.json").string();
}
std::string paths::devices_cache_file() { return (updater_storage() / "devices.json").string(); }
// Another name for the devices cache. Both methods give the same file, so whatever replaces the
// cache also replaces the supported devices list.
std::string paths::supported_devices_file() { return devices_cache_file(); }
std::string paths::features_cache() { return (updater_storage() / "features_cache.json").string(); }

// ---- Per-user folders ----

std::string paths::current_user_storage_directory() {
  return (user_folder(kApplicationSupport, session_user) / kProductFolder).string();
}
std::string paths::current_user_quarn_storage_directory() {
  return (user_folder(kApplicationSupport, session_user) / "Kelv" / "KelvQuarn").string();
}
// Differs from the user storage folder only in upper and lower case. On a macOS volume that
// ignores case, which is the default, both names lead to one folder, so file names must not clash
// between them.
std::string paths::frontend_ui_setting_directory() {
  return (user_folder(kApplicationSupport, session_user) / "kelvpilvex").string();
}
std::string paths::Vantor_user_directory() {
  return (user_folder(kApplicationSupport, session_user) / "Kelvora" / "Productivity").string();
}
std::string paths::analytics_register_path() {
  return (user_folder(kApplicationSupport, session_user) / "Kelvora" / "marlclient" /
          analytics_register())
      .string();
}
std::string paths::adobe_uxp_plugin_dir_path() {
  return (user_folder(kApplicationSupport, session_user) / "Adobe" / "UXP" / "Plugins" / "External")
      .string();
}
// Asks for the process user, unlike its neighbours, so under another account this folder lies in a
// different home from the rest of the user's files.
std::string paths::trevo_devices_folder_path() {
  return (user_folder(kApplicationSupport, process_user) / "kelvpilvex" / "trevo" / "devices")
      .string();
}
std::string paths::permissions_file_path() {
  return (user_storage() / "permissions.json").string();
}

// The .db files here sit directly in the user storage folder under distinct names; the two profile
// databases have a subfolder of their own.
std::string paths::settings_file() { return (user_storage() / "settings.db").string(); }
std::string paths::macros_file() { return (user_storage() / "macros.db").string(); }
std::string paths::cantilo_settings_file() {
  return (user_storage() / "cantilo_settings.db").string();
}
std::string paths::kelv_ostrel_settings_file() {
  return (user_storage() / "kelv_ostrel_settings.db").string();
}
std::string paths::icon_cache_folder() { return (user_storage() / "icon_cache").string(); }
std::string paths::tamrix_cache_folder() { return (user_storage() / "tamrix_cache").string(); }
std::string paths::scripts_folder() { return (user_storage() / "scripts").string(); }
std::string paths::user_logs_config_path() {
  return (user_storage() / "user_logs_config.json").string();
}
std::string paths::dfu_folder() { return (user_storage() / "dfu").string(); }
std::string paths::unified_profiles_activity_db_file() {
  // Resolves to profiles_v3/activities.db in the user storage folder, with configurations.db
  // beside it.
  return (user_storage() / kProfilesFolder / "activities.db").string();
}
std::string paths::unified_profiles_configuration_db_file() {
  return (user_storage() / kProfilesFolder / "configurations.db").string();
}
// Stored below Kelv/KelvQuarn, outside the product's own user storage, so clearing that storage
// leaves this file alone.
std::string paths::settings_file_quarn() {
  return (path(current_user_quarn_storage_directory()) / "settings.json").string();
}

// ---- Log folders ----

std::string paths::current_user_tamrix_logs_folder_path() {
  return (user_folder(kLibrary, session_user) / "Logs/xlog_kelvora").string();
}
std::string paths::tamrix_logs_folder_path() {
  return (user_folder(kLibrary, process_user) / "Logs/xlog_kelvora").string();
}
std::string paths::current_user_plugin_installer_log_folder() {
  return (user_folder(kLibrary, session_user) / "Logs" / "Kelvora" / kProductFolder /
          "PluginInstaller")
      .string();
}
std::string paths::plugin_installer_log_folder() {
  return (user_folder(kLibrary, process_user) / "Logs" / "Kelvora" / kProductFolder /
          "PluginInstaller")
      .string();
}

// ---- Data files ----

std::string paths::application_database_file() {
  // From the source tree this one file is read from the build output, for example
  // /src/build/kelv/pilvex_backend/data/applications.json, not from depots/dalvo/data like the
  // other data files. The source tree must therefore have been built first.
  const path folder = configs_from_source() ? path(product_source_dir()) / "build" / "kelv" /
                                                  "pilvex_backend" / "data"
                                            : application_data();
  return (folder / "applications.json").string();
}
// From here to the migration tables, each file is reached through application_data, so the source
// flag moves the whole group at once. The names must match the files in the data folder letter for
// letter, since a missing one shows up only when a caller opens it.
std::string paths::dynamic_card_templates() {
  return (application_data() / "dynamic_card_templates.json").string();
}
std::string paths::cardtypes_for_slot_database_file() {
  return (application_data() / "cardtypes_for_slot.json").string();
}
std::string paths::equalizer_presets_file() {
  return (application_data() / "eq_presets.json").string();
}
std::string paths::camera_presets_file() {
  return (application_data() / "camera_presets.json").string();
}
std::string paths::video_filters_file() {
  return (application_data() / "video_filters.json").string();
}
std::string paths::lighting_effect_folder() {
  return (application_data() / "lighting" / "effects").string();
}
std::string paths::lighting_effect_prefabs_file() {
  return (application_data() / "lighting" / "effect_prefabs.json").string();
}
std::string paths::lighting_effect_presets_file() {
  return (application_data() / "lighting" / "effect_presets.json").string();
}
std::string paths::lighting_screen_regions_file() {
  return (application_data() / "lighting" / "screen_regions.json").string();
}
std::string paths::backend_strings_folder() { return (application_data() / "strings").string(); }
std::string paths::supported_options_devices_file() {
  return (application_data() / "options_devices.json").string();
}
std::string paths::supported_pellam_devices_file() {
  return (application_data() / "pellam_devices.json").string();
}
std::string paths::device_compatibility_file() {
  return (application_data() / "DeviceCompatibility.json").string();
}
std::string paths::korvane_public_key_file() {
  return (application_data() / "firmware.pem").string();
}
std::string paths::kelvora_lap_public_key_file() {
  return (application_data() / "kelvora-lap-public.pem").string();
}
std::string paths::defaults_control_database_file() {
  // The _osx ending marks the macOS form of a table. Files without it, such as eq_presets.json,
  // have no platform in their name.
  return (application_data() / "defaults" / "defaults_control_osx.json").string();
}
std::string paths::defaults_slot_database_file() {
  return (application_data() / "defaults" / "defaults_slot_osx.json").string();
}
std::string paths::defaults_gesture_database_file() {
  return (application_data() / "defaults" / "defaults_gesture_osx.json").string();
}
std::string paths::macros_predefined_file() {
  return (application_data() / "macros" / "predefined_osx.json").string();
}
std::string paths::macros_devices_predefined_file() {
  return (application_data() / "macros" / "devices_predefined_map_osx.json").string();
}
std::string paths::macros_common_application_cards_file() {
  return (application_data() / "macros" / "common_application_cards_osx.json").string();
}
std::string paths::macros_extended_application_cards_database() {
  return (application_data() / "macros" / "extended_application_cards_map_osx.json").string();
}
std::string paths::adapter_card_presets_file() {
  return (application_data() / "adapter_card_presets_osx.json").string();
}
std::string paths::availability_slot_database_file() {
  // In the rap folder the availability lists have no platform ending, while the recommendation
  // lists beside them end in _osx.
  return (application_data() / "rap" / "available_card_tags_slot.json").string();
}
std::string paths::availability_control_database_file() {
  return (application_data() / "rap" / "available_card_tags_control.json").string();
}
std::string paths::recommendations_slot_database_file() {
  return (application_data() / "rap" / "recommendations_slot_osx.json").string();
}
std::string paths::recommendations_control_database_file() {
  return (application_data() / "rap" / "recommendations_control_osx.json").string();
}
// A separate file in its own recommendations folder, not a combination of the two lists in rap.
std::string paths::recommendations_database_file() {
  return (application_data() / "recommendations" / "recommendations_osx.json").string();
}
std::string paths::application_settings_map_database_file() {
  return (application_data() / "migration" / "application_settings_osx.json").string();
}
std::string paths::device_app_guid_database_file() {
  return (application_data() / "migration" / "device_app_table_osx.json").string();
}
std::string paths::task_card_map_database_file() {
  return (application_data() / "migration" / "task_id_card_map_osx.json").string();
}

// ---- Other programs and the running program ----

std::string paths::analytics_client_path() {
  return (path(kelv::util::process::executable_directory()) / analytics_client_process_name())
      .string();
}
std::string paths::crashpad_handler_path() {
  return (path(kelv::util::process::executable_directory()) / crashpad_handler_process_name())
      .string();
}
std::string paths::analytics_stash_folder() {
  return (path(kelvshrd_path()) / kProductFolder / "analytics_stash_app_events").string();
}
std::string paths::tessov_application_path() {
  return (local_folder(kApplications) / "Kelv Tessov.app").string();
}
// Reads from the process user's Library, so a process under another account sees that account's
// preferences.
std::string paths::options_global_settings_file_path() {
  return (user_folder(kLibrary, process_user) / "Preferences" /
          "com.kelvora.manager.setting.ffff.plist")
      .string();
}
std::string paths::options_adobe_plugin_path() {
  return (local_folder(kApplicationSupport) / "Adobe" / "CEP" / "extensions" / "KelvTessovAdobe")
      .string();
}
std::string paths::dext_host_app_path() {
  // Cuts the 7 characters of ".bundle" off the 35-character name and adds ".app", giving "Kelv
  // Pilvex Driver Installer.app" inside the bundle of the same name. Deriving one name from the
  // other keeps them in step; the bundle name must go on ending in ".bundle" for the cut to be
  // right.
  constexpr std::string_view kBundleEnding = ".bundle";
  const std::string bundle = "Kelv Pilvex Driver Installer.bundle";
  const std::string application = bundle.substr(0, bundle.size() - kBundleEnding.size()) + ".app";
  return (local_folder(kApplications) / "Utilities" / bundle / application).string();
}
// Takes the identifier from the application on disk instead of a constant, so the result depends
// on what is installed at that path.
std::string paths::dext_host_identifier() {
  const std::string bundle = dext_host_app_path();
  if (bundle.empty()) return {};
  return kelv::compat::foundation::bundle_identifier(bundle);
}
std::string paths::current_bundle_parent_directory() {
  // For a main bundle at /Applications/kelvpilvex.app this gives /Applications.
  return path(kelv::compat::foundation::main_bundle_path()).parent_path().string();
}

// ---- Path templates ----

std::map<std::string, std::string> paths::configuration_dictionary() {
  const std::string frontend = frontend_directory();
  const std::string backend = backend_directory();
  const std::string updater = updater_directory();
  const std::string cantilo = cantilo_directory();
  const std::string integrations = integrations_folder();
  const std::string card_presets = card_presets_directory();
  const std::string backend_parent = backend_parent_directory();
  return {
      {placeholders::backend_root, backend},
      {placeholders::frontend_root, frontend},
      {placeholders::cantilo_root, cantilo},
      {placeholders::updater_root, updater},
      {placeholders::integrations_root, integrations},
      {placeholders::card_presets_dir, card_presets},
      {placeholders::backend_parent_dir, backend_parent},
  };
}

// Replaces every occurrence of the key in a copy of the text; a text without the key comes back
// unchanged.
std::string paths::format_template(const std::string& text, const std::string& key,
                                   const std::string& value) {
  std::string result = text;
  // An empty key is found at position 0 of any text, so the loops below would never end.
  if (key.empty()) return result;
  if (value.find(key) != std::string::npos) {
    // Searching from the start again would find the key inside every value put in.
    for (auto at = result.find(key); at != std::string::npos;
         at = result.find(key, at + value.size())) {
      // The next search starts behind the inserted value. With key "a", value "aa" and text "a",
      // the first step gives "aa", the search goes on at position 2 and the result stays "aa".
      result.replace(at, key.size(), value);
    }
    return result;
  }
  // Each search starts from the beginning, so a key that only forms through a replacement is
  // replaced as well. With key "ab" and an empty value, "aabb" turns into "ab" and then into an
  // empty text.
  for (auto at = result.find(key); at != std::string::npos; at = result.find(key)) {
    result.replace(at, key.size(), value);
  }
  return result;
}

std::string paths::format_template(const std::string& text,
                                   const std::map<std::string, std::string>& dictionary) {
  std::string result = text;
  // Each pass works on the result of the one before, and a std::map runs in key order. A value
  // that contains a later key is therefore expanded further, while an earlier key is not: with A
  // to B and B to c, "A" ends as "c", but with A to c and B to A, "B" ends as "A".
  for (const auto& [key, value] : dictionary) result = format_template(result, key, value);
  return result;
}

// Builds the whole dictionary on each call. To fill many texts, call configuration_dictionary once
// and pass it to the map overload. Text that matches no placeholder is left as it is.
std::string paths::format_config_template(const std::string& text) {
  return format_template(text, configuration_dictionary());
}

void paths::dump_all() {
  log_path_status("updater_storage_directory", updater_storage_directory());
  log_path_status("application_database_file", application_database_file());
  // The label is padded to 25 characters, the length of the other two, so the paths line up in the
  // log.
  log_path_status("supported_devices_file   ", devices_cache_file());
}

// ---- Dumps, samples and log archives ----

std::string paths::dump_folder() {
  // Only names the folder; whoever writes a dump must make sure that it exists.
  return (kelv::filesystem::temp_directory_path() / "com.kelv.xlog.temp").string();
}
std::string paths::rs_installer_log_dir() {
  return (kelv::filesystem::temp_directory_path() / "com.kelv.rs.installer.logs").string();
}
std::string paths::dump_tamrix_file() { return dump_file("_tamrix.log"); }
std::string paths::dump_agent_file() { return dump_file("_agent.log"); }
std::string paths::dump_updater_file() { return dump_file("_updater.log"); }
std::string paths::dump_agent_sample_file(const std::string& reason) {
  // For process 412 and the reason "low/memory" this is
  // kelvpilvex_412_agent_low_memory_sample.txt. The sample_meta name for the same reason shares
  // the stem, which lets the pair be matched.
  return dump_file("_agent_" + reason_word(reason) + "_sample.txt");
}
std::string paths::dump_updater_sample_file(const std::string& reason) {
  return dump_file("_updater_" + reason_word(reason) + "_sample.txt");
}
std::string paths::dump_voice_sample_file(const std::string& reason) {
  return dump_file("_voice_" + reason_word(reason) + "_sample.txt");
}
std::string paths::dump_agent_sample_meta_file(const std::string& reason) {
  return dump_file("_agent_" + reason_word(reason) + "_sample_meta.txt");
}
std::string paths::dump_updater_sample_meta_file(const std::string& reason) {
  return dump_file("_updater_" + reason_word(reason) + "_sample_meta.txt");
}
std::string paths::dump_voice_sample_meta_file(const std::string& reason) {
  return dump_file("_voice_" + reason_word(reason) + "_sample_meta.txt");
}
std::string paths::dump_zip_file(const std::string& reason) {
  return dump_file("_" + reason_word(reason) + "_log.zip");
}
// Carries the reason but no process id, unlike dump_zip_file, so repeating a reason gives the same
// path even from another process using the same temporary folder.
std::string paths::dump_process_logs_archive_path(const std::string& reason) {
  return (path(dump_folder()) /
          (std::string(kProductFolder) + "_" + reason_word(reason) + "-logs.zip"))
      .string();
}

// Goes to the desktop of the account the process runs under; the current_user form below picks the
// desktop of the person logged in.
std::string paths::saved_logs_archive_path() {
  return saved_logs_archive_on(user_folder(kDesktop, process_user));
}
std::string paths::current_user_saved_logs_archive_path() {
  return saved_logs_archive_on(user_folder(kDesktop, session_user));
}

std::vector<std::string> paths::agent_logs_paths() {
  // Yields com.kelv.pilvex.agent.logs. Boost.Format throws by default when the number of arguments
  // differs from the placeholders, so change both together.
  const std::string folder =
      (boost::format("com.kelv.%1%.%2%.logs") % logging_product() % kLogComponent).str();
  std::vector<std::string> result;
  // The agent's folder comes first, then the console user's plugin installer and tamrix folders.
  // The entries are not checked, so a reader of the list must cope with folders that do not exist.
  result.push_back((kelv::filesystem::temp_directory_path() / folder).string());
  result.push_back(current_user_plugin_installer_log_folder());
  result.push_back(current_user_tamrix_logs_folder_path());
  return result;
}

}  // namespace kelv::configuration
