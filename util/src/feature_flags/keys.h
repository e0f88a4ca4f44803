/*
 * Gives each flag text a constant and repeats the constants in an array, which lets code walk the
 * whole table. The constants are inline variables, so source files that include this header share
 * one object for each. The registry finds a flag by comparing its complete text, so a text changed
 * here no longer matches definitions stored under the old one. Constant and text are two separate
 * spellings that the compiler does not compare, and the registry sees only the text. A new flag
 * needs a constant, an array entry and a higher array size.
 */
#pragma once
// The suite's one list of feature-flag names, shared by the list files, the features cache,
// the feature configuration of downloaded builds and the code. Query a flag through its constant,
// never by writing its text anew. The table carries no values: each call site passes its default.
// Two names end in a dot and can only be defined by the features cache; "TP_support_enabled" is
// the one name with capitals.

#include <array>

namespace kelv::util::feature_flags::keys {

// The dot is part of the key. A definition stored as device_enabled without it is another map
// entry, and a query through this constant would still give the caller's default.
inline constexpr char device_enabled[] = "device_enabled.";
// The registry links no flags with one another. Setting this one to false leaves
// logging_to_file_enabled and the other logging names at their own values, so code that depends on
// two of them has to query both.
inline constexpr char logging_enabled[] = "logging_enabled";
inline constexpr char logging_to_file_enabled[] = "logging_to_file_enabled";
inline constexpr char tamrix_logging_enabled[] = "tamrix_logging_enabled";
inline constexpr char logging_to_console_enabled[] = "logging_to_console_enabled";
inline constexpr char remember_account_enabled[] = "remember_account_enabled";
// The _enabled ending is a habit of many names and means nothing to the lookup. Adding it here
// would name a different, undefined flag.
inline constexpr char show_all_applications[] = "show_all_applications";
// A lookup matches no prefixes or endings: dfu_enabled, closed_beta_dfu and bootloader_dfu_enabled
// are three entries, each with its own value.
inline constexpr char dfu_enabled[] = "dfu_enabled";
inline constexpr char closed_beta_dfu[] = "closed_beta_dfu";
inline constexpr char bootloader_dfu_enabled[] = "bootloader_dfu_enabled";
inline constexpr char websocket_debug_enabled[] = "websocket_debug_enabled";
inline constexpr char xdelta_enabled[] = "xdelta_enabled";
// The registry returns the stored value without inverting it, so true here means disabled. A
// default of true copied from an _enabled query would therefore have the opposite sense.
inline constexpr char sentry_disabled[] = "sentry_disabled";
inline constexpr char tamrix_debug_enabled[] = "tamrix_debug_enabled";
inline constexpr char dx9_enforced[] = "dx9_enforced";
inline constexpr char divert_thumbwheel_enabled[] = "divert_thumbwheel_enabled";
inline constexpr char divert_scrollwheel_enabled[] = "divert_scrollwheel_enabled";
inline constexpr char test_gestures_provider_enabled[] = "test_gestures_provider_enabled";
inline constexpr char remove_input_tracker_logging_filter[] = "remove_input_tracker_logging_filter";
// This flag and orvelle_discovery_listen_only can both be true in the registry, which sees no
// conflict; any precedence between them is up to the code that queries them.
inline constexpr char orvelle_broadcast_discovery_enabled[] = "orvelle_broadcast_discovery_enabled";
inline constexpr char orvelle_nodestore_discovery_enabled[] = "orvelle_nodestore_discovery_enabled";
inline constexpr char orvelle_discovery_listen_only[] = "orvelle_discovery_listen_only";
inline constexpr char trevo_sentry_verbose[] = "trevo_sentry_verbose";
inline constexpr char force_entities_update[] = "force_entities_update";
inline constexpr char delay_fw_download[] = "delay_fw_download";
// One letter away from dfu_enabled. Both constants are character arrays that convert to the same
// parameter type, so using the wrong one compiles and quietly queries the other flag.
inline constexpr char bdfu_enabled[] = "bdfu_enabled";
inline constexpr char zero_mainapp_version[] = "zero_mainapp_version";
inline constexpr char trevo_enabled[] = "trevo_enabled";
// From here to voov_meeting_predefined_application_enabled the texts share one ending and differ
// in how they begin. No key covers the group: each flag needs its own definition, and one left out
// falls back to the default at its call site.
inline constexpr char photoshop_predefined_application_enabled[] =
    "photoshop_predefined_application_enabled";
inline constexpr char premiere_pro_predefined_application_enabled[] =
    "premiere_pro_predefined_application_enabled";
inline constexpr char excel_predefined_application_enabled[] =
    "excel_predefined_application_enabled";
inline constexpr char word_predefined_application_enabled[] = "word_predefined_application_enabled";
inline constexpr char power_point_predefined_application_enabled[] =
    "power_point_predefined_application_enabled";
inline constexpr char edge_predefined_application_enabled[] = "edge_predefined_application_enabled";
inline constexpr char chrome_predefined_application_enabled[] =
    "chrome_predefined_application_enabled";
inline constexpr char safari_predefined_application_enabled[] =
    "safari_predefined_application_enabled";
inline constexpr char zoom_predefined_application_enabled[] = "zoom_predefined_application_enabled";
// The key starts with ms_teams, so a definition written as teams_predefined_application_enabled
// would not reach it.
inline constexpr char ms_teams_predefined_application_enabled[] =
    "ms_teams_predefined_application_enabled";
inline constexpr char final_cut_pro_predefined_application_enabled[] =
    "final_cut_pro_predefined_application_enabled";
inline constexpr char indesign_predefined_application_enabled[] =
    "indesign_predefined_application_enabled";
inline constexpr char illustrator_predefined_application_enabled[] =
    "illustrator_predefined_application_enabled";
inline constexpr char lightroom_classic_predefined_application_enabled[] =
    "lightroom_classic_predefined_application_enabled";
// Separate from the voov_meeting name that follows; a value meant for both has to be defined
// twice.
inline constexpr char tencent_meeting_predefined_application_enabled[] =
    "tencent_meeting_predefined_application_enabled";
inline constexpr char voov_meeting_predefined_application_enabled[] =
    "voov_meeting_predefined_application_enabled";
inline constexpr char zembra_deep_integration_enabled[] = "zembra_deep_integration_enabled";
inline constexpr char fail_integration_install[] = "fail_integration_install";
// Not connected with the unified_profiles migration names further down, which have their own
// entries.
inline constexpr char settings_migration_enabled[] = "settings_migration_enabled";
inline constexpr char log_debug_route_enabled[] = "log_debug_route_enabled";
inline constexpr char dalvo_sso_enabled[] = "dalvo_sso_enabled";
// The registry gives names that begin with test_ no special treatment: once defined, they answer
// like the others.
inline constexpr char test_device_watchdog[] = "test_device_watchdog";
inline constexpr char demands_rcvr_build_16[] = "demands_rcvr_build_16";
inline constexpr char test_device_state[] = "test_device_state";
inline constexpr char deadlock_tracking_enabled[] = "deadlock_tracking_enabled";
inline constexpr char crash_route_enabled[] = "crash_route_enabled";
// is_enabled takes a std::string reference, so passing this array builds a temporary string at
// each call. At 40 characters it exceeds the short-string buffer of the common standard libraries
// and costs an allocation. A local bool avoids that in a tight loop but does not see later
// definitions.
inline constexpr char update_interval_from_config_file_enabled[] =
    "update_interval_from_config_file_enabled";
inline constexpr char use_configs_from_source_enabled[] = "use_configs_from_source_enabled";
inline constexpr char endpoint_heart_beat_enabled[] = "endpoint_heart_beat_enabled";
inline constexpr char memory_usage_collection[] = "memory_usage_collection";
inline constexpr char uxp_plugin_integration_enabled[] = "uxp_plugin_integration_enabled";
// The constant is lowercase while its text begins with capitals. A definition stored as
// tp_support_enabled does not answer a query through this constant, because T and t are different
// characters to the map.
inline constexpr char tp_support_enabled[] = "TP_support_enabled";
inline constexpr char use_installer_pipeline_enabled[] = "use_installer_pipeline_enabled";
inline constexpr char macros_execution_when_logged_out_enabled[] =
    "macros_execution_when_logged_out_enabled";
inline constexpr char macros_predefined_suggestion_for_devices_enabled[] =
    "macros_predefined_suggestion_for_devices_enabled";
inline constexpr char pluven_support_enabled[] = "pluven_support_enabled";
inline constexpr char light_support_enabled[] = "light_support_enabled";
// Not a parent of cantilo_search_enabled: with this one false and that one true, the two queries
// answer false and true.
inline constexpr char cantilo_enabled[] = "cantilo_enabled";
inline constexpr char cantilo_search_enabled[] = "cantilo_search_enabled";
// Code that acts when this flag is off has to negate the answer itself.
inline constexpr char ai_overlay_disabled[] = "ai_overlay_disabled";
// The text ostrel also occurs in ostrel_logging_enabled, which is a separate entry with its own
// use count.
inline constexpr char kelv_ostrel_enabled[] = "kelv_ostrel_enabled";
inline constexpr char pipelinejson_accessgroups_enabled[] = "pipelinejson_accessgroups_enabled";
// Does not govern radial_menu_analog_element_enabled, whose value is stored and returned
// independently.
inline constexpr char radial_menu_enabled[] = "radial_menu_enabled";
inline constexpr char uvc_devices_enabled[] = "uvc_devices_enabled";
inline constexpr char analog_memory[] = "analog_memory";
inline constexpr char star_rating_enabled[] = "star_rating_enabled";
inline constexpr char kelv_plugin_service_enabled[] = "kelv_plugin_service_enabled";
// The three high_cpu_ flags are unrelated to the high_cpu dump reason as far as create_sentry_dump
// goes: it compares its reason argument and consults no flag.
inline constexpr char high_cpu_monitor_enabled[] = "high_cpu_monitor_enabled";
inline constexpr char high_cpu_simulation_enabled[] = "high_cpu_simulation_enabled";
inline constexpr char high_cpu_sentry_as_fatal[] = "high_cpu_sentry_as_fatal";
inline constexpr char dext_support_enabled[] = "dext_support_enabled";
inline constexpr char cc_support_enabled[] = "cc_support_enabled";
inline constexpr char action_halo_for_zenit_devices_enabled[] =
    "action_halo_for_zenit_devices_enabled";
inline constexpr char radial_menu_analog_element_enabled[] = "radial_menu_analog_element_enabled";
inline constexpr char flyout_enabled[] = "flyout_enabled";
// While no registry instance exists, the free is_enabled returns the default passed in. The
// default chosen at the call site is thus also the answer before the registry is created and after
// its release.
inline constexpr char check_api_client_signature[] = "check_api_client_signature";
inline constexpr char remain_log_files_enabled[] = "remain_log_files_enabled";
inline constexpr char device_recommendation_enabled[] = "device_recommendation_enabled";
inline constexpr char presenter_support_enabled[] = "presenter_support_enabled";
inline constexpr char presentation_timers_enabled[] = "presentation_timers_enabled";
// Not a wildcard for names that begin with oriel. The oriel4k, oriel1080p and oriel_a, oriel_b and
// oriel_c texts are keys of their own, and defining this one changes none of them.
inline constexpr char oriel_webcam_support_enabled[] = "oriel_webcam_support_enabled";
inline constexpr char oriel4k_webcam_support_enabled[] = "oriel4k_webcam_support_enabled";
inline constexpr char fennick_webcam_support_enabled[] = "fennick_webcam_support_enabled";
inline constexpr char rap_v2_enabled[] = "rap_v2_enabled";
// The order here is a, c, b, and the array repeats it; a change of order has to be made in both
// places to keep them in step.
inline constexpr char oriel_a_webcam_support_enabled[] = "oriel_a_webcam_support_enabled";
inline constexpr char oriel_c_webcam_support_enabled[] = "oriel_c_webcam_support_enabled";
inline constexpr char oriel_b_webcam_support_enabled[] = "oriel_b_webcam_support_enabled";
inline constexpr char oriel1080p_webcam_support_enabled[] = "oriel1080p_webcam_support_enabled";
inline constexpr char wk410_webcam_support_enabled[] = "wk410_webcam_support_enabled";
inline constexpr char wk412_webcam_support_enabled[] = "wk412_webcam_support_enabled";
// Differs from the wk440n name in a single letter, and both texts have the same length, so a swap
// is easy to overlook.
inline constexpr char wk440s_webcam_support_enabled[] = "wk440s_webcam_support_enabled";
inline constexpr char wk440n_webcam_support_enabled[] = "wk440n_webcam_support_enabled";
// With no definition and a default of false the answer is false, meaning not disabled. True comes
// only from a stored true or from a caller that passes true.
inline constexpr char quellan_encryption_disabled[] = "quellan_encryption_disabled";
inline constexpr char app_events_trigger_enabled[] = "app_events_trigger_enabled";
// This flag, the migration flag and the cleanup flag are stored without any dependency. The
// registry accepts cleanup as true while migration is false, so a required order has to be
// enforced by the code that queries them.
inline constexpr char unified_profiles_enabled[] = "unified_profiles_enabled";
inline constexpr char unified_profiles_migration_enabled[] = "unified_profiles_migration_enabled";
inline constexpr char unified_profiles_migration_cleanup_enabled[] =
    "unified_profiles_migration_cleanup_enabled";
// Differs from unified_profiles_migration_enabled at both ends, by the device_ prefix and the
// final dot. The constant's own name does not show the dot, so a definition copied from the
// identifier would miss this key.
inline constexpr char device_unified_profiles_migration_enabled[] =
    "device_unified_profiles_migration_enabled.";
inline constexpr char offer_redemption_service_enabled[] = "offer_redemption_service_enabled";
inline constexpr char offer_redemption_test_data_enabled[] = "offer_redemption_test_data_enabled";
inline constexpr char glimmet_features_for_mice_enabled[] = "glimmet_features_for_mice_enabled";
// An ordinary entry to the registry itself: add_feature_definition does not consult it and stores
// a value whatever this flag says. A caller that wants it to act as a gate must query it first.
inline constexpr char set_feature_flag_enabled[] = "set_feature_flag_enabled";
inline constexpr char stage_account_config_enabled[] = "stage_account_config_enabled";
inline constexpr char crash_macos_installer_on_downloading_enabled[] =
    "crash_macos_installer_on_downloading_enabled";
inline constexpr char ostrel_logging_enabled[] = "ostrel_logging_enabled";
inline constexpr char secure_input_notification_enabled[] = "secure_input_notification_enabled";
inline constexpr char tamrix_use_blepp[] = "tamrix_use_blepp";
// Can be true together with sentry_disabled; the registry reports both values and resolves nothing
// between them.
inline constexpr char sentry_device_info_enabled[] = "sentry_device_info_enabled";
inline constexpr char rs_sharedsettings_enabled[] = "rs_sharedsettings_enabled";
// The agent, updater and app_broker parts belong to three separate keys, and the registry does not
// know which process is asking. They also differ from the origins create_sentry_dump accepts,
// which are backend, updater and voice, so one cannot be built from the other.
inline constexpr char simulate_startup_deadlock_agent_enabled[] =
    "simulate_startup_deadlock_agent_enabled";
inline constexpr char simulate_startup_deadlock_updater_enabled[] =
    "simulate_startup_deadlock_updater_enabled";
inline constexpr char simulate_startup_deadlock_app_broker_enabled[] =
    "simulate_startup_deadlock_app_broker_enabled";
// The two minutes exist only in the name: the value is a boolean, and the registry measures no
// time.
inline constexpr char exit_deadlock_after_two_mins[] = "exit_deadlock_after_two_mins";
inline constexpr char requests_journaling_enabled[] = "requests_journaling_enabled";
inline constexpr char components_restart_enabled[] = "components_restart_enabled";
// The array that follows states its size, 124, by hand. An extra entry without a higher number
// does not compile, while a higher number without an entry compiles and leaves a null pointer at
// the end, which must not be turned into a std::string.
inline constexpr char rs_install_enabled[] = "rs_install_enabled";

// Every name above, in the table's fixed order.
inline constexpr std::array<const char*, 124> all = {
    device_enabled,
    logging_enabled,
    logging_to_file_enabled,
    tamrix_logging_enabled,
    logging_to_console_enabled,
    remember_account_enabled,
    show_all_applications,
    dfu_enabled,
    closed_beta_dfu,
    bootloader_dfu_enabled,
    websocket_debug_enabled,
    xdelta_enabled,
    sentry_disabled,
    tamrix_debug_enabled,
    dx9_enforced,
    divert_thumbwheel_enabled,
    divert_scrollwheel_enabled,
    test_gestures_provider_enabled,
    remove_input_tracker_logging_filter,
    orvelle_broadcast_discovery_enabled,
    orvelle_nodestore_discovery_enabled,
    orvelle_discovery_listen_only,
    trevo_sentry_verbose,
    force_entities_update,
    delay_fw_download,
    bdfu_enabled,
    zero_mainapp_version,
    trevo_enabled,
    photoshop_predefined_application_enabled,
    premiere_pro_predefined_application_enabled,
    excel_predefined_application_enabled,
    word_predefined_application_enabled,
    power_point_predefined_application_enabled,
    edge_predefined_application_enabled,
    chrome_predefined_application_enabled,
    safari_predefined_application_enabled,
    zoom_predefined_application_enabled,
    ms_teams_predefined_application_enabled,
    final_cut_pro_predefined_application_enabled,
    indesign_predefined_application_enabled,
    illustrator_predefined_application_enabled,
    lightroom_classic_predefined_application_enabled,
    tencent_meeting_predefined_application_enabled,
    voov_meeting_predefined_application_enabled,
    zembra_deep_integration_enabled,
    fail_integration_install,
    settings_migration_enabled,
    log_debug_route_enabled,
    dalvo_sso_enabled,
    test_device_watchdog,
    demands_rcvr_build_16,
    test_device_state,
    deadlock_tracking_enabled,
    crash_route_enabled,
    update_interval_from_config_file_enabled,
    use_configs_from_source_enabled,
    endpoint_heart_beat_enabled,
    memory_usage_collection,
    uxp_plugin_integration_enabled,
    tp_support_enabled,
    use_installer_pipeline_enabled,
    macros_execution_when_logged_out_enabled,
    macros_predefined_suggestion_for_devices_enabled,
    pluven_support_enabled,
    light_support_enabled,
    cantilo_enabled,
    cantilo_search_enabled,
    ai_overlay_disabled,
    kelv_ostrel_enabled,
    pipelinejson_accessgroups_enabled,
    radial_menu_enabled,
    uvc_devices_enabled,
    analog_memory,
    star_rating_enabled,
    kelv_plugin_service_enabled,
    high_cpu_monitor_enabled,
    high_cpu_simulation_enabled,
    high_cpu_sentry_as_fatal,
    dext_support_enabled,
    cc_support_enabled,
    action_halo_for_zenit_devices_enabled,
    radial_menu_analog_element_enabled,
    flyout_enabled,
    check_api_client_signature,
    remain_log_files_enabled,
    device_recommendation_enabled,
    presenter_support_enabled,
    presentation_timers_enabled,
    oriel_webcam_support_enabled,
    oriel4k_webcam_support_enabled,
    fennick_webcam_support_enabled,
    rap_v2_enabled,
    oriel_a_webcam_support_enabled,
    oriel_c_webcam_support_enabled,
    oriel_b_webcam_support_enabled,
    oriel1080p_webcam_support_enabled,
    wk410_webcam_support_enabled,
    wk412_webcam_support_enabled,
    wk440s_webcam_support_enabled,
    wk440n_webcam_support_enabled,
    quellan_encryption_disabled,
    app_events_trigger_enabled,
    unified_profiles_enabled,
    unified_profiles_migration_enabled,
    unified_profiles_migration_cleanup_enabled,
    device_unified_profiles_migration_enabled,
    offer_redemption_service_enabled,
    offer_redemption_test_data_enabled,
    glimmet_features_for_mice_enabled,
    set_feature_flag_enabled,
    stage_account_config_enabled,
    crash_macos_installer_on_downloading_enabled,
    ostrel_logging_enabled,
    secure_input_notification_enabled,
    tamrix_use_blepp,
    sentry_device_info_enabled,
    rs_sharedsettings_enabled,
    simulate_startup_deadlock_agent_enabled,
    simulate_startup_deadlock_updater_enabled,
    simulate_startup_deadlock_app_broker_enabled,
    exit_deadlock_after_two_mins,
    requests_journaling_enabled,
    components_restart_enabled,
    rs_install_enabled,
};

}  // namespace kelv::util::feature_flags::keys
