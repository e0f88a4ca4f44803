/*
 * Pins what the accessors of paths return and what makes their answers change. Each test builds a
 * host_root and compares texts with paths composed below it. One large table covers the accessors
 * in their default state; the later tests vary the inputs, namely the source folder and its flag,
 * the firmware switch, the files on disk and the place of the running program. The source folder
 * and the switch are set through static calls and outlive a test, so the test that changes them
 * puts them back.
 */
#include "dalvo/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "compat/foundation/file_manager.h"
#include "dalvo/logging.h"
#include "feature_flags/features.h"
#include "feature_flags/loaders.h"
#include "filesystem/operations.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/shell.h"

namespace {

using kelv::configuration::paths;
namespace ff = kelv::util::feature_flags;

// A feature-flag registry for one test, when none exists; removed again at the end.
class flag_registry {
 public:
  // m_made is initialised before the body runs, so it tells whether the singleton was missing
  // before create_singleton() was called.
  flag_registry() : m_made(!ff::features::s_instance) { ff::features::create_singleton(); }
  ~flag_registry() {
    // A registry that was there before this object is left in place, with whatever flags a test
    // loaded into it.
    if (m_made) ff::features::s_instance.reset();
  }
  // A copy would carry the same m_made, and the first of the two to be destroyed would remove the
  // registry while the other still counts on it.
  flag_registry(const flag_registry&) = delete;
  flag_registry& operator=(const flag_registry&) = delete;

 private:
  bool m_made;
};

// The folder of the running test program. /proc/self/exe is a symbolic link, and canonical()
// resolves it to the real file, so starting the test through a link gives the same folder. The
// table uses it for the helper programs expected beside the executable.
std::string executable_folder() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// Every accessor of the table against the folders it is documented to derive from, in a process
// whose console user is "nobody". The texts are written out here, not computed from each other.
TEST(PathsTest, EveryAccessorNamesItsPlace) {
  kelv::testing::host_root root(R"({"console_user": "nobody"})");
  const std::string R = root.path();
  // The process user's home: root's own folder when running as root.
  const std::string H = kelv::compat::foundation::home_directory_for_current_user();
  if (::geteuid() == 0) {
    EXPECT_EQ(H, R + "/var/root");
  }
  // C is the console user's home and H the process user's. Where the two differ, a row shows which
  // of them an accessor follows: current_user_tamrix_logs_folder_path lies below C,
  // tamrix_logs_folder_path below H.
  const std::string C = R + "/Users/nobody";
  const std::string BP = R + "/Library/Application Support/Kelvora.localized/KelvPilvex";
  // The ".." stays in the expected text because the rows are compared as strings and the accessor
  // joins its parts without resolving them.
  const std::string AD = BP + "/kelvpilvex_agent.app/Contents/MacOS/../Resources/data";
  const std::string US = R + "/Users/Shared/KelvPilvex";
  const std::string CS = C + "/Library/Application Support/KelvPilvex";
  // Three rows rest on this folder. With the test at /a/bin/t, E is /a/bin, the analytics client
  // is expected at /a/bin/kelv_analytics_client and the bundle parent is /a.
  const std::string E = executable_folder();

  // ROW turns one accessor name into both the text printed on failure and the address of the
  // static function, so the two cannot drift apart. A new accessor is covered only once a row is
  // added for it.
  const struct {
    const char* name;
    std::function<std::string()> accessor;
    std::string expected;
  } table[] = {
#define ROW(accessor, expected) {#accessor, &paths::accessor, expected}
      ROW(backend_process_name_base, "kelvpilvex_agent"),
      ROW(backend_instance_lock_name, "kelvpilvex_agent_instance_lock"),
      ROW(cantilo_process_name_base, "kelvpilvex_cantilo"),
      ROW(cantilo_instance_lock_name, "kelvpilvex_cantilo_instance_lock"),
      ROW(frontend_process_name_base, "kelvpilvex"),
      ROW(kelv_ostrel_instance_lock_name, "kelvpilvex_kelv_ostrel_instance_lock"),
      ROW(logging_product, "pilvex"),
      ROW(device_ownership_folder, "SharedSupport"),
      ROW(supported_devices_uri, "pipeline://kelvpilvex/data/devices.json"),
      ROW(pro_equalizer_presets_file, ""),
      ROW(drelmo_presets_file, ""),
      ROW(backend_process_name, "kelvpilvex_agent"),
      ROW(updater_process_name, "kelvpilvex_updater"),
      ROW(app_broker_process_name, "kelvpilvex_appbroker"),
      ROW(cantilo_process_name, "kelvpilvex_cantilo"),
      ROW(analytics_client_process_name, "kelv_analytics_client"),
      ROW(crashpad_handler_process_name, "kelv_crashpad_handler"),
      ROW(kelv_saywell_name_base, "Kelv Saywell"),
      ROW(kelv_saywell_process_name, "Kelv Saywell.app"),
      ROW(kelv_ostrel_name_base, "kelv_ostrel"),
      ROW(kelv_ostrel_process_name, "kelv_ostrel.app"),
      ROW(frontend_executable_name, "kelvpilvex.app"),
      ROW(analytics_register, "registry.json"),
      ROW(product_bundle_prefix, "com.kelv.pilvex."),
      ROW(secure_storage_service, "Kelv Pilvex Software"),
      ROW(secure_storage_label, "com.kelv.cp-dev-mgr"),
      ROW(secure_storage_access_group, "ZX81PLMQ3T.com.kelv.pilvex.shared_items"),
      ROW(product_source_dir, KELV_SOURCE_DIR),
      // Standard folders and the installed suite.
      ROW(local_storage_directory, C + "/Library/Application Support"),
      ROW(current_user_library_directory, H + "/Library"),
      ROW(frontend_directory, R + "/Applications"),
      ROW(application_folder, R + "/Applications"),
      ROW(backend_parent_directory, BP),
      ROW(backend_directory, BP + "/kelvpilvex_agent.app/Contents/MacOS"),
      ROW(updater_directory,
          R + "/Library/Application Support/Kelvora.localized/KelvPilvex/kelvpilvex_agent.app/"
              "Contents/Frameworks/kelvpilvex_updater.app/Contents/MacOS"),
      ROW(cantilo_directory, BP + "/kelvpilvex_cantilo.app/Contents/MacOS"),
      ROW(cantilo_application_path,
          BP + "/kelvpilvex_cantilo.app/Contents/MacOS/kelvpilvex_cantilo.app"),
      ROW(kelv_saywell_path, BP + "/kelv_saywell/Kelv Saywell.app"),
      ROW(kelv_ostrel_path, BP + "/kelv_ostrel.app"),
      ROW(plugin_installer_directory, BP + "/Plugins"),
      ROW(uxp_ccx_files_path, BP + "/Plugins/UXP"),
      ROW(integrations_folder, BP + "/integrations"),
      ROW(backend_firmware_app_bundle, BP + "/Dorvak.app"),
      ROW(backend_firmware_exe_file, BP + "/Dorvak.app/Contents/MacOS/Dorvak"),
      ROW(application_permission_file, BP + "/app_permissions.json"),
      ROW(application_data_folder, AD),
      ROW(card_presets_directory, BP + "/card_presets"),
      ROW(frontend_application_path, R + "/Applications/kelvpilvex.app"),
      ROW(frontend_executable_path, R + "/Applications/kelvpilvex.app/Contents/MacOS/kelvpilvex"),
      ROW(kernel_extensions_folder, R + "/Library/Extensions"),
      // Shared folders and the updater storage files.
      ROW(updater_storage_directory, US),
      ROW(kelvshrd_path, R + "/Users/Shared/.kelvshrd"),
      ROW(quellan_storage_directory, R + "/Users/Shared/.kelvshrd/KelvPilvex/analytics"),
      ROW(pipeline_update_current_file, US + "/current.json"),
      ROW(pipeline_update_next_file, US + "/next.json"),
      ROW(groups_path, US + "/groups.json"),
      ROW(keys_path, US + "/keys.json"),
      ROW(pipeline_configuration_file, US + "/pipeline.json"),
      ROW(pipeline_periodic_file, US + "/periodic_check.json"),
      ROW(pipeline_installation_file, US + "/installation.json"),
      ROW(devices_cache_file, US + "/devices.json"),
      ROW(supported_devices_file, US + "/devices.json"),
      ROW(features_cache, US + "/features_cache.json"),
      // Per-user folders and files.
      ROW(current_user_storage_directory, CS),
      ROW(current_user_quarn_storage_directory, C + "/Library/Application Support/Kelv/KelvQuarn"),
      ROW(frontend_ui_setting_directory, C + "/Library/Application Support/kelvpilvex"),
      ROW(Vantor_user_directory, C + "/Library/Application Support/Kelvora/Productivity"),
      ROW(analytics_register_path,
          C + "/Library/Application Support/Kelvora/marlclient/registry.json"),
      ROW(adobe_uxp_plugin_dir_path, C + "/Library/Application Support/Adobe/UXP/Plugins/External"),
      ROW(trevo_devices_folder_path, H + "/Library/Application Support/kelvpilvex/trevo/devices"),
      ROW(permissions_file_path, CS + "/permissions.json"),
      ROW(settings_file, CS + "/settings.db"),
      ROW(macros_file, CS + "/macros.db"),
      ROW(cantilo_settings_file, CS + "/cantilo_settings.db"),
      ROW(kelv_ostrel_settings_file, CS + "/kelv_ostrel_settings.db"),
      ROW(icon_cache_folder, CS + "/icon_cache"),
      ROW(tamrix_cache_folder, CS + "/tamrix_cache"),
      ROW(scripts_folder, CS + "/scripts"),
      ROW(user_logs_config_path, CS + "/user_logs_config.json"),
      ROW(dfu_folder, CS + "/dfu"),
      ROW(unified_profiles_activity_db_file, CS + "/profiles_v3/activities.db"),
      ROW(unified_profiles_configuration_db_file, CS + "/profiles_v3/configurations.db"),
      ROW(settings_file_quarn, C + "/Library/Application Support/Kelv/KelvQuarn/settings.json"),
      ROW(current_user_tamrix_logs_folder_path, C + "/Library/Logs/xlog_kelvora"),
      ROW(tamrix_logs_folder_path, H + "/Library/Logs/xlog_kelvora"),
      ROW(current_user_plugin_installer_log_folder,
          C + "/Library/Logs/Kelvora/KelvPilvex/PluginInstaller"),
      ROW(plugin_installer_log_folder, H + "/Library/Logs/Kelvora/KelvPilvex/PluginInstaller"),
      // Data files.
      ROW(application_database_file, AD + "/applications.json"),
      ROW(dynamic_card_templates, AD + "/dynamic_card_templates.json"),
      ROW(cardtypes_for_slot_database_file, AD + "/cardtypes_for_slot.json"),
      ROW(equalizer_presets_file, AD + "/eq_presets.json"),
      ROW(camera_presets_file, AD + "/camera_presets.json"),
      ROW(video_filters_file, AD + "/video_filters.json"),
      ROW(lighting_effect_folder, AD + "/lighting/effects"),
      ROW(lighting_effect_prefabs_file, AD + "/lighting/effect_prefabs.json"),
      ROW(lighting_effect_presets_file, AD + "/lighting/effect_presets.json"),
      ROW(lighting_screen_regions_file, AD + "/lighting/screen_regions.json"),
      ROW(backend_strings_folder, AD + "/strings"),
      ROW(supported_options_devices_file, AD + "/options_devices.json"),
      ROW(supported_pellam_devices_file, AD + "/pellam_devices.json"),
      ROW(device_compatibility_file, AD + "/DeviceCompatibility.json"),
      ROW(korvane_public_key_file, AD + "/firmware.pem"),
      ROW(kelvora_lap_public_key_file, AD + "/kelvora-lap-public.pem"),
      ROW(defaults_control_database_file, AD + "/defaults/defaults_control_osx.json"),
      ROW(defaults_slot_database_file, AD + "/defaults/defaults_slot_osx.json"),
      ROW(defaults_gesture_database_file, AD + "/defaults/defaults_gesture_osx.json"),
      ROW(macros_predefined_file, AD + "/macros/predefined_osx.json"),
      ROW(macros_devices_predefined_file, AD + "/macros/devices_predefined_map_osx.json"),
      ROW(macros_common_application_cards_file, AD + "/macros/common_application_cards_osx.json"),
      ROW(macros_extended_application_cards_database,
          AD + "/macros/extended_application_cards_map_osx.json"),
      ROW(adapter_card_presets_file, AD + "/adapter_card_presets_osx.json"),
      ROW(availability_slot_database_file, AD + "/rap/available_card_tags_slot.json"),
      ROW(availability_control_database_file, AD + "/rap/available_card_tags_control.json"),
      ROW(recommendations_slot_database_file, AD + "/rap/recommendations_slot_osx.json"),
      ROW(recommendations_control_database_file, AD + "/rap/recommendations_control_osx.json"),
      ROW(recommendations_database_file, AD + "/recommendations/recommendations_osx.json"),
      ROW(application_settings_map_database_file, AD + "/migration/application_settings_osx.json"),
      ROW(device_app_guid_database_file, AD + "/migration/device_app_table_osx.json"),
      ROW(task_card_map_database_file, AD + "/migration/task_id_card_map_osx.json"),
      // Other programs and the running program.
      ROW(analytics_client_path, E + "/kelv_analytics_client"),
      ROW(crashpad_handler_path, E + "/kelv_crashpad_handler"),
      ROW(analytics_stash_folder,
          R + "/Users/Shared/.kelvshrd/KelvPilvex/analytics_stash_app_events"),
      ROW(tessov_application_path, R + "/Applications/Kelv Tessov.app"),
      ROW(options_global_settings_file_path,
          H + "/Library/Preferences/com.kelvora.manager.setting.ffff.plist"),
      ROW(options_adobe_plugin_path,
          R + "/Library/Application Support/Adobe/CEP/extensions/KelvTessovAdobe"),
      ROW(dext_host_app_path, R + "/Applications/Utilities/Kelv Pilvex Driver Installer.bundle/"
                                  "Kelv Pilvex Driver Installer.app"),
      ROW(dext_host_identifier, ""),
      ROW(current_bundle_parent_directory, std::filesystem::path(E).parent_path().string()),
#undef ROW
  };
  // EXPECT_EQ lets the loop go on, so one run reports each wrong row by name. The accessors run
  // here, not while the table is built, since the rows hold only their addresses.
  for (const auto& row : table) EXPECT_EQ(row.accessor(), row.expected) << row.name;
  EXPECT_STREQ(paths::ipc_ids::s_devices_cache_file, "Pilvex_A7D4B139-F9F9-44A6-9F5D-7BC0A9B8B80F");
  // Composing touched nothing.
  EXPECT_FALSE(std::filesystem::exists(R + "/Users"));
  EXPECT_FALSE(std::filesystem::exists(R + "/Library"));
}

// Calls the same accessors before and after a change within one process, which shows that they
// look at the current setting and do not keep an earlier answer.
TEST(PathsTest, SourceFolderFlagAndFirmwareSwitchShowAtTheNextCall) {
  kelv::testing::host_root root;
  const std::string BP = root / "Library/Application Support/Kelvora.localized/KelvPilvex";
  const std::string AD = BP + "/kelvpilvex_agent.app/Contents/MacOS/../Resources/data";
  // The source folder is static state, so the value found here is kept and set again on the last
  // line of the test.
  const std::string initial_source = paths::product_source_dir();
  paths::set_product_source_dir("/src");
  flag_registry registry;

  // Flag not defined: the installed agent's data.
  EXPECT_EQ(paths::application_database_file(), AD + "/applications.json");
  // The source folder is already /src at this point, yet the installed paths are returned: setting
  // the folder alone changes nothing here without the flag.
  EXPECT_EQ(paths::card_presets_directory(), BP + "/card_presets");
  EXPECT_EQ(paths::equalizer_presets_file(), AD + "/eq_presets.json");

  root.write("cfg/features.cfg", "use_configs_from_source_enabled=1\n");
  ff::list_loader(ff::kDefaultListFile).load_path(root / "cfg", false);
  // A flag that did not load would return the default false and make the expectations below fail
  // for the wrong reason, so the test stops here instead.
  ASSERT_TRUE(ff::is_enabled("use_configs_from_source_enabled", false));
  // The flag does not send all files to one place. applications.json is taken from the build tree,
  // while the data folder, the card presets and the equalizer presets come from the depot folder.
  EXPECT_EQ(paths::application_database_file(),
            "/src/build/kelv/pilvex_backend/data/applications.json");
  EXPECT_EQ(paths::application_data_folder(), "/src/depots/dalvo/data");
  EXPECT_EQ(paths::card_presets_directory(), "/src/depots/dalvo/data/card_presets");
  EXPECT_EQ(paths::equalizer_presets_file(), "/src/depots/dalvo/data/eq_presets.json");
  EXPECT_EQ(paths::configuration_dictionary().at("{card_presets_dir}"),
            "/src/depots/dalvo/data/card_presets");

  EXPECT_EQ(paths::backend_firmware_exe_file(), BP + "/Dorvak.app/Contents/MacOS/Dorvak");
  kelv::configuration::dfu::set_use_version_34(true);
  // The switch changes only the name of the bundle; the program inside is called Dorvak in both.
  EXPECT_EQ(paths::backend_firmware_exe_file(), BP + "/Dorvak34.app/Contents/MacOS/Dorvak");
  kelv::configuration::dfu::set_use_version_34(false);
  paths::set_product_source_dir(initial_source);
}

TEST(PathsTest, FeaturesCacheIsReadWhereTheAccessorPoints) {
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  flag_registry registry;

  ff::json_loader().load(paths::features_cache());
  EXPECT_EQ(log.take(), "error|Cannot load json features flags! '" + paths::features_cache() +
                            "' does not exist!\n");
  // The path is spelled out instead of taken from features_cache(), so the flags below can only
  // turn up if the accessor names this very place.
  root.write("Users/Shared/KelvPilvex/features_cache.json",
             R"({"featureFlags":["x","device_enabled."]})");
  ff::json_loader().load(paths::features_cache());
  EXPECT_TRUE(ff::is_enabled("x", false));
  EXPECT_TRUE(ff::is_enabled("device_enabled.", false));
}

TEST(PathsTest, DumpAllLogsThreePathsAndWhetherTheyExist) {
  kelv::testing::host_root root;
  const std::string R = root.path();
  // Only this folder is made, so the dump has one path that exists and two that do not, and shows
  // both wordings.
  kelv::testing::make_folders(R + "/Users/Shared/KelvPilvex");
  kelv::testing::log_capture log;
  paths::dump_all();
  EXPECT_EQ(log.take(),
            "info|updater_storage_directory: " + R + "/Users/Shared/KelvPilvex (exists)\n" +
                "info|application_database_file: " + R +
                "/Library/Application Support/Kelvora.localized/KelvPilvex/kelvpilvex_agent.app/"
                "Contents/MacOS/../Resources/data/applications.json (NOT FOUND)\n" +
                "info|supported_devices_file   : " + R +
                "/Users/Shared/KelvPilvex/devices.json (NOT FOUND)\n");

  // Without a default logger nothing is written, and nothing fails.
  spdlog::set_default_logger(nullptr);
  EXPECT_NO_THROW(paths::dump_all());
}

// A path that is absent is logged as NOT FOUND, but a status that cannot be read is an error and
// is thrown. Mode 0 on the suite's folder causes it: looking up anything below needs search
// permission there, so the check fails with a permission error.
TEST(PathsTest, DumpAllStopsAtAPathWhoseStatusCannotBeRead) {
  kelv::testing::host_root root;
  const std::string R = root.path();
  const std::string parent = R + "/Library/Application Support/Kelvora.localized/KelvPilvex";
  kelv::testing::make_folders(parent);
  ASSERT_EQ(::chmod(parent.c_str(), 0), 0);
  // Returns a code instead of using test macros, because it may run in a child process: 0 is the
  // expected outcome, 1 means nothing was thrown, 2 means the exception came after the wrong log
  // lines.
  const auto body = [&] {
    kelv::testing::log_capture log;
    try {
      paths::dump_all();
    } catch (const kelv::filesystem::filesystem_error&) {
      const auto lines = log.lines();
      // Exactly one line is right. updater_storage_directory lies under Users/Shared, outside the
      // locked folder, and is logged first; application_database_file lies inside it and throws,
      // so the third path is not reached.
      return lines.size() == 1 && lines[0].starts_with("info|updater_storage_directory: ") ? 0 : 2;
    }
    return 1;
  };
  // Root passes every permission check; an unprivileged child does not.
  const int code = ::geteuid() == 0 ? kelv::testing::run_as_nobody(body) : body();
  ::chmod(parent.c_str(), 0755);
  // The mode is put back before this point, since an owner other than root could not enter the
  // folder to remove its contents.
  EXPECT_EQ(code, 0);
}

// The accessor's answer depends on where the running program lies, so a small tool is copied to
// two places and started from each; this test process could only show its own place.
TEST(PathsTest, BundleParentIsTheFolderHoldingTheRunningBundle) {
  kelv::testing::host_root root;
  const std::string R = root.path();
  const std::string in_bundle = R + "/Applications/T.app/Contents/MacOS/t";
  const std::string bare = R + "/F/bin/t";
  for (const std::string& copy : {in_bundle, bare}) {
    kelv::testing::make_folders(std::filesystem::path(copy).parent_path().string());
    std::filesystem::copy_file(KELV_BUNDLE_PARENT_TOOL, copy);
  }
  // From Applications/T.app/Contents/MacOS/t the answer is the folder that holds T.app, four
  // levels above the program file.
  EXPECT_EQ(kelv::testing::shell_output(kelv::testing::quote(in_bundle)), R + "/Applications\n");
  // Outside a bundle it is the folder above the program's own: F/bin/t gives F.
  EXPECT_EQ(kelv::testing::shell_output(kelv::testing::quote(bare)), R + "/F\n");
}

TEST(PathsTest, DriverHostIdentifierComesFromItsInfoPlist) {
  kelv::testing::host_root root;
  const std::string plist = paths::dext_host_app_path() + "/Contents/Info.plist";
  const std::string identifier =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key>\n  <string>com.example.dexthost</string>\n</dict>\n"
      "</plist>\n";
  // A missing file gives an empty identifier, not an error.
  EXPECT_EQ(paths::dext_host_identifier(), "");
  // The integer case is well-formed, but the value has the wrong type. The truncated case keeps 60
  // characters: 38 of the XML declaration, a newline and the 21 of the opening plist tag, so the
  // document ends with that element still open.
  const struct {
    const char* what;
    std::string info;
    std::string expected;
  } cases[] = {
      {"a string", identifier, "com.example.dexthost"},
      {"an integer",
       "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer></dict>"
       "</plist>",
       ""},
      {"a truncated file", identifier.substr(0, 60), ""},
      {"an empty file", "", ""},
  };
  for (const auto& c : cases) {
    // The same file is overwritten each time. The valid identifier comes first, so a remembered
    // answer would fail the cases after it.
    kelv::testing::write_file(plist, c.info);
    EXPECT_EQ(paths::dext_host_identifier(), c.expected) << c.what;
  }
}

}  // namespace
