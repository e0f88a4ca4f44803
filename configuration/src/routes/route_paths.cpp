/*
 * Defines the router's route strings as constants, lists their addresses in one table, and turns a
 * route template into a concrete path. A route is either fixed text or a template with exactly one
 * "%s", which stands for one whole path segment. A template goes through fill_route_path together
 * with the segment to insert and comes back as a new string; a fixed route is complete as it
 * stands and is refused there. The table points to the constants themselves and does not copy
 * them. Nothing here changes after construction, so reading needs no lock.
 */
#include "routes/route_paths.h"

namespace kelv::router::routes {

// A namespace-scope string may be constructed at run time during start-up, and the order between
// source files is not fixed. A static initialiser in another source file must therefore not read
// these constants.
const std::string devices_list = "/devices/list";
// The name follows the text: slashes become underscores and "%s" becomes "id". Filled with "7"
// this gives "/devices/7/list".
const std::string devices_id_list = "/devices/%s/list";
const std::string devices_id_info = "/devices/%s/info";
const std::string devices_id_interface_list = "/devices/%s/interface/list";
const std::string devices_map = "/devices/map";
// In the routes under "/devices/state" the second segment is a fixed word and not an id. Code that
// takes the second segment as an id has to test for the fixed routes first.
const std::string devices_state_changed = "/devices/state/changed";
const std::string devices_state_activated = "/devices/state/activated";
const std::string devices_state_deactivated = "/devices/state/deactivated";
// "trindle_cache_updated" is one segment, although the constant's name would fit a path with more
// slashes just as well. Take the split from the string, not from the name.
const std::string devices_state_trindle_cache_updated = "/devices/state/trindle_cache_updated";
// Filling devices_id_list with "ever_connected" gives exactly this text. Where paths are told
// apart by text alone, that word cannot serve as an id.
const std::string devices_ever_connected_list = "/devices/ever_connected/list";
const std::string devices_ever_connected_clear = "/devices/ever_connected/clear";
const std::string devices_bt_report = "/devices/bt_report";
// For the segment "7" the four discovery templates all begin with "/devices/7/discovery/" and
// differ only in the last word.
const std::string devices_id_discovery_advertised = "/devices/%s/discovery/advertised";
const std::string devices_id_discovery_recovery = "/devices/%s/discovery/recovery";
const std::string devices_id_discovery_status = "/devices/%s/discovery/status";
const std::string devices_id_discovery_changed = "/devices/%s/discovery/changed";
const std::string devices_id_locking_status = "/devices/%s/locking/status";
const std::string devices_id_locking_changed = "/devices/%s/locking/changed";
// Filled with "7" this is "/devices/7/pair", which is also the beginning of
// "/devices/7/pair/cancel" and of the changed and passkey paths. Compare whole paths, because a
// prefix test would take those in as well.
const std::string devices_id_pair = "/devices/%s/pair";
const std::string devices_id_pair_cancel = "/devices/%s/pair/cancel";
const std::string devices_id_pair_changed = "/devices/%s/pair/changed";
// The placeholder stays the second segment in this longer path; everything after it,
// "/pair/passkey/displayed", is copied unchanged when the template is filled.
const std::string devices_id_pair_passkey_displayed = "/devices/%s/pair/passkey/displayed";
const std::string devices_id_pair_passkey_entry = "/devices/%s/pair/passkey/entry";
const std::string devices_id_unpair = "/devices/%s/unpair";
// The first segment is "receivers", so the same id gives two distinct paths: "/receivers/7/unpair"
// here and "/devices/7/unpair" from the template above.
const std::string receivers_id_unpair = "/receivers/%s/unpair";
// A complete path that is also the parent of the four routes after it. Do not confuse it with
// devices_id_resource, which has an id and ends in the singular "resource".
const std::string devices_resources = "/devices/resources";
const std::string devices_resources_rac_slots = "/devices/resources/rac_slots";
const std::string devices_resources_default_slots = "/devices/resources/default_slots";
const std::string devices_resources_dynamic_slots = "/devices/resources/dynamic_slots";
const std::string devices_resources_default_gestures = "/devices/resources/default_gestures";
const std::string devices_id_blockers = "/devices/%s/blockers";
// Uses the singular "blocker" followed by a further segment, while the route above ends in the
// plural "blockers". For "7" the two are "/devices/7/blocker/resolve" and "/devices/7/blockers".
const std::string devices_id_blocker_resolve = "/devices/%s/blocker/resolve";
// This path and devices_support_info have the shape of devices_id_info: filling that template with
// "model" or "support" gives exactly these texts. A matcher has to try the fixed routes before the
// template.
const std::string devices_model_info = "/devices/model/info";
const std::string devices_support_info = "/devices/support/info";
const std::string devices_id_defaults = "/devices/%s/defaults";
const std::string devices_id_persistent_data = "/devices/%s/persistent_data";
// "driver_info" stands directly under "/devices", so this path has two segments where
// devices_id_info has three.
const std::string devices_driver_info = "/devices/driver_info";
// The only route whose first segment is "resources"; the other resource routes start with
// "/devices".
const std::string resources_list_depot_resources = "/resources/list_depot_resources";
const std::string devices_id_hidden_slots = "/devices/%s/hidden_slots";
const std::string devices_id_masked_zones = "/devices/%s/masked_zones";
const std::string devices_id_slots = "/devices/%s/slots";
const std::string devices_id_resource = "/devices/%s/resource";
// The leading "test" moves the placeholder to the third segment: "7" gives
// "/test/devices/7/keys_info". Code that reads the id by its position must allow for the extra
// segment.
const std::string test_devices_id_keys_info = "/test/devices/%s/keys_info";
const std::string test_devices_id_keys_state = "/test/devices/%s/keys_state";
const std::string test_devices_id_failure = "/test/devices/%s/failure";
const std::string test_devices_id_deadlock = "/test/devices/%s/deadlock";
// The thumbwheel, scrollwheel, brunzel and virtual_thumbwheel params templates differ only in
// their first segment. A mixed-up constant therefore still gives a well-formed path, but that of
// another route.
const std::string thumbwheel_id_params = "/thumbwheel/%s/params";
const std::string scrollwheel_id_params = "/scrollwheel/%s/params";
const std::string brunzel_id_params = "/brunzel/%s/params";
const std::string devices_wheel_mode_shift = "/devices/wheel_mode_shift";
const std::string gesture_configure = "/gesture/configure";
// The template has three segments once filled and the fixed route above has two. Filling can never
// produce the fixed path, because an empty segment is refused.
const std::string gesture_id_configure = "/gesture/%s/configure";
const std::string touchpad_gesture_configure = "/touchpad_gesture/configure";
const std::string touchpad_gesture_id_configure = "/touchpad_gesture/%s/configure";
const std::string virtual_thumbwheel_id_params = "/virtual_thumbwheel/%s/params";
const std::string scrollwheel_id_ratchet_change = "/scrollwheel/%s/ratchet_change";
const std::string devices_id_wheel_settings = "/devices/%s/wheel_settings";
const std::string devices_id_pedal_settings = "/devices/%s/pedal_settings";
const std::string devices_id_wheel_shifter_enabled = "/devices/%s/wheel_shifter_enabled";
const std::string devices_id_wheel_pedals_enabled = "/devices/%s/wheel_pedals_enabled";
const std::string devices_id_wheel_power_enabled = "/devices/%s/wheel_power_enabled";
// The only route with a version prefix. "api" and "v1" are segments of their own, and there is no
// placeholder, so the path cannot carry a device id.
const std::string api_v1_wheel_settings = "/api/v1/wheel_settings";
const std::string devices_preferences_changed = "/devices/preferences/changed";
// The placeholder ends this template: "%s" is at position 25 of 27 characters, so the tail to copy
// starts at 27, the end of the text, and is empty.
const std::string check_osx_device_driver_id = "/check_osx_device_driver/%s";
const std::string load_security_privacy_dialog_id = "/load_security_privacy_dialog/%s";
// A path of a single segment, like the next one. Neither has a placeholder, so fill_route_path
// returns nothing for them.
const std::string secure_input_enabled = "/secure_input_enabled";
const std::string get_secure_input_app_name = "/get_secure_input_app_name";
// From here to webcam_microphone_settings_configure the routes are fixed, with the kind of setting
// in the first segment and "configure" in the second. The path itself cannot say which device is
// meant.
const std::string mouse_settings_configure = "/mouse_settings/configure";
const std::string mouse_scroll_wheel_settings_configure = "/mouse_scroll_wheel_settings/configure";
const std::string mouse_thumb_wheel_settings_configure = "/mouse_thumb_wheel_settings/configure";
const std::string keyboard_settings_configure = "/keyboard_settings/configure";
const std::string backlight_settings_configure = "/backlight_settings/configure";
const std::string mouse_precision_mode_configure = "/mouse_precision_mode/configure";
// The first segment is "disable_keys_capabilities", whereas the templates further down begin with
// "disable_keys" and an id. The two groups share no path.
const std::string disable_keys_capabilities_configure = "/disable_keys_capabilities/configure";
const std::string disable_keys_settings_configure = "/disable_keys_settings/configure";
const std::string illumination_light_settings_configure = "/illumination_light_settings/configure";
const std::string brightness_settings_configure = "/brightness_settings/configure";
const std::string webcam_video_settings_configure = "/webcam_video_settings/configure";
const std::string webcam_camera_settings_configure = "/webcam_camera_settings/configure";
const std::string webcam_global_settings_configure = "/webcam_global_settings/configure";
const std::string webcam_crop_settings_configure = "/webcam_crop_settings/configure";
const std::string webcam_focus_settings_configure = "/webcam_focus_settings/configure";
const std::string webcam_microphone_settings_configure = "/webcam_microphone_settings/configure";
// Ends in "sync" where the webcam routes above end in "configure", and its first segment names no
// particular part such as video or crop.
const std::string webcam_settings_sync = "/webcam_settings/sync";
const std::string devices_id_fn_inversion = "/devices/%s/fn_inversion";
// "/devices/7/fn_inversion" is a text prefix of "/devices/7/fn_inversion_2" although neither is
// the parent of the other. Compare complete segments to keep the two apart.
const std::string devices_id_fn_inversion_2 = "/devices/%s/fn_inversion_2";
const std::string devices_fn_inversion_notify = "/devices/fn_inversion/notify";
const std::string devices_fn_iversion_notify_agent = "/devices/fn_iversion/notify_agent";
const std::string fn_inversion_settings_configure = "/fn_inversion_settings/configure";
const std::string devices_trindle = "/devices/trindle";
// The three trindle routes are told apart by their number of segments: "/devices/trindle" has two,
// "/devices/7/trindle" three and "/devices/7/trindle/change" four.
const std::string devices_id_trindle = "/devices/%s/trindle";
const std::string devices_id_trindle_change = "/devices/%s/trindle/change";
// "watchdog" stands where the test templates take their id, but none of those templates ends in
// "report", so no filled one equals this path.
const std::string test_devices_watchdog_report = "/test/devices/watchdog/report";
const std::string devices_unknown_connected = "/devices/unknown/connected";
const std::string touchpad_settings_configure = "/touchpad_settings/configure";
// The text after the placeholder is the same as touchpad_settings_configure, so for "7" the result
// is that fixed path with "/devices/7" in front.
const std::string devices_id_touchpad_settings_configure =
    "/devices/%s/touchpad_settings/configure";
const std::string touchpad_gesture_reporting = "/touchpad/gesture_reporting";
const std::string devices_id_touchpad_gesture_reporting = "/devices/%s/touchpad/gesture_reporting";
// Differs from the template above only in the ending, "gesture_report" against
// "gesture_reporting", and has as many segments. A swap of the two goes unnoticed by any check of
// the shape.
const std::string devices_id_touchpad_gesture_report = "/devices/%s/touchpad/gesture_report";
const std::string devices_id_brightness = "/devices/%s/brightness";
// "brightness_changed" is one segment, unlike the pair, discovery and locking routes, where
// "changed" follows a slash. Splitting at the last slash gives "brightness_changed" here and
// "changed" there.
const std::string devices_id_brightness_changed = "/devices/%s/brightness_changed";
const std::string devices_id_keep_alive = "/devices/%s/keep_alive";
const std::string devices_id_terminate_keep_alive = "/devices/%s/terminate_keep_alive";
const std::string presenter_settings_configure = "/presenter_settings/configure";
const std::string presentation_timers_configure = "/presentation_timers/configure";
const std::string presenter_vibrate = "/presenter/vibrate";
const std::string devices_quarantine_notification = "/devices/quarantine_notification";
const std::string devices_in_configuration_devices = "/devices/in_configuration_devices";
// The ending "_changed" belongs to the second segment, so this path is a sibling of the route
// above and not a child of it.
const std::string devices_in_configuration_devices_changed =
    "/devices/in_configuration_devices_changed";
const std::string devices_tamrix_device_arrival = "/devices/tamrix/device_arrival";
const std::string devices_tamrix_device_removal = "/devices/tamrix/device_removal";
const std::string devices_tamrix_device_connect = "/devices/tamrix/device_connect";
const std::string devices_tamrix_device_disconnect = "/devices/tamrix/device_disconnect";
// The raw routes add a "raw" segment and keep the last word: "/devices/tamrix/raw/device_arrival"
// and "/devices/tamrix/device_arrival" both end in "device_arrival". The last segment alone does
// not identify the route.
const std::string devices_tamrix_raw_device_arrival = "/devices/tamrix/raw/device_arrival";
const std::string devices_tamrix_raw_device_removal = "/devices/tamrix/raw/device_removal";
const std::string input_event = "/input/event";
// One segment, where input_event is "/input/event" with two. A prefix match on "/input/" takes in
// input_event but not this path.
const std::string inputxy_event = "/inputxy_event";
const std::string input_mr = "/input/mr";
const std::string input_mstate_changed = "/input/mstate/changed";
const std::string input_button_map = "/input/button_map";
// The id comes directly after "/input", where input_mstate_changed has the fixed word "mstate".
// Even the id "mstate" gives "/input/mstate/mstate", so the two cannot meet.
const std::string input_id_mstate = "/input/%s/mstate";
const std::string onboard_profiles_id_profiles = "/onboard_profiles/%s/profiles";
// One letter separates this template from the plural "profiles" above, and both accept the same
// ids, so a wrong choice shows up only as a different route.
const std::string onboard_profiles_id_profile = "/onboard_profiles/%s/profile";
const std::string onboard_profiles_id_onboard_mode = "/onboard_profiles/%s/onboard_mode";
const std::string onboard_profiles_id_active_profile = "/onboard_profiles/%s/active_profile";
const std::string onboard_profiles_id_enable_profile = "/onboard_profiles/%s/enable_profile";
const std::string onboard_profiles_id_disable_profile = "/onboard_profiles/%s/disable_profile";
const std::string onboard_profiles_id_restore_defaults = "/onboard_profiles/%s/restore_defaults";
// Ends in the singular "restore_default_profile", while the template above ends in
// "restore_defaults". They share the beginning "restore_default", so a shortened comparison cannot
// separate them.
const std::string onboard_profiles_id_restore_default_profile =
    "/onboard_profiles/%s/restore_default_profile";
const std::string onboard_profiles_id_edit_profile = "/onboard_profiles/%s/edit_profile";
const std::string dfu_id_check = "/dfu/%s/check";
const std::string dfu_update_available = "/dfu/update/available";
const std::string dfu_config_update = "/dfu/config/update";
// dfu_id_download filled with "config" gives this very text. As with the fixed device routes, the
// word is reserved wherever matching goes by text.
const std::string dfu_config_download = "/dfu/config/download";
const std::string dfu_id_info = "/dfu/%s/info";
const std::string dfu_id_download = "/dfu/%s/download";
const std::string dfu_id_start = "/dfu/%s/start";
const std::string dfu_id_update_progress = "/dfu/%s/update_progress";
const std::string dfu_id_reboot_device = "/dfu/%s/reboot_device";
const std::string dfu_id_cancel = "/dfu/%s/cancel";
// "update_result" is a single segment, so this path has two, while dfu_update_available has a
// slash after "update" and has three. The template below puts the id between "dfu" and
// "update_result".
const std::string dfu_update_result = "/dfu/update_result";
const std::string dfu_id_update_result = "/dfu/%s/update_result";
const std::string dfu_id_all_events = "/dfu/%s/all_events";
const std::string dfu_id_reset = "/dfu/%s/reset";
// Every route of the lighting group has the id as its second segment. There is no fixed form in
// the group, so each has to be filled before it is a usable path.
const std::string lighting_id_state = "/lighting/%s/state";
const std::string lighting_id_mode = "/lighting/%s/mode";
const std::string lighting_id_mode_wake = "/lighting/%s/mode/wake";
const std::string lighting_id_brightness = "/lighting/%s/brightness";
const std::string lighting_id_power_saving = "/lighting/%s/power_saving";
const std::string lighting_id_low_battery = "/lighting/%s/low_battery";
const std::string lighting_id_low_battery_dismiss = "/lighting/%s/low_battery/dismiss";
// The save route has the singular "effect" as a parent segment and the next template ends in the
// plural. For "7" they are "/lighting/7/custom/effect/save" and "/lighting/7/custom/effects".
const std::string lighting_id_custom_effect_save = "/lighting/%s/custom/effect/save";
const std::string lighting_id_custom_effects = "/lighting/%s/custom/effects";
const std::string lighting_id_firmware_effects = "/lighting/%s/firmware/effects";
const std::string lighting_id_firmware_battery_warning = "/lighting/%s/firmware/battery/warning";
const std::string lighting_id_firmware_bootup = "/lighting/%s/firmware/bootup";
// Only the "firmware" segment separates "/lighting/7/firmware/brightness" from the
// "/lighting/7/brightness" of lighting_id_brightness. Both end in the same word.
const std::string lighting_id_firmware_brightness = "/lighting/%s/firmware/brightness";
const std::string lighting_id_firmware_cycle_brightness = "/lighting/%s/firmware/cycle_brightness";
const std::string lighting_id_firmware_indicator = "/lighting/%s/firmware/indicator";
const std::string quosk_input_touch = "/quosk/input/touch";
const std::string quosk_input_gesture = "/quosk/input/gesture";
const std::string quosk_input_press = "/quosk/input/press";
const std::string quosk_input_turn = "/quosk/input/turn";
// The mode templates take an id where the four touch, gesture, press and turn routes have the
// fixed word "input". No input route ends in "mode" or "mode_change", so the two sets stay
// distinct.
const std::string quosk_id_mode = "/quosk/%s/mode";
const std::string quosk_id_mode_change = "/quosk/%s/mode_change";
const std::string mouse_id_info = "/mouse/%s/info";
const std::string mouse_id_pointer_speed = "/mouse/%s/pointer_speed";
const std::string mouse_id_angle_snapping = "/mouse/%s/angle_snapping";
const std::string mouse_id_dpi_always_on = "/mouse/%s/dpi_always_on";
const std::string mouse_id_dpi_lighting_refresh = "/mouse/%s/dpi_lighting_refresh";
const std::string mouse_id_mode_status = "/mouse/%s/mode_status";
const std::string mouse_id_dpi_shift = "/mouse/%s/dpi_shift";
const std::string mouse_id_precision_mode = "/mouse/%s/precision_mode";
const std::string mouse_swap = "/mouse/swap";
// "global" stands in the place of an id, but no mouse template ends in "swap", so filling one
// cannot reproduce this path.
const std::string mouse_global_swap = "/mouse/global/swap";
const std::string mouse_id_hybrid_engine = "/mouse/%s/hybrid_engine";
const std::string keyboard_id_keyboard_oslayout = "/keyboard/%s/keyboard_oslayout";
const std::string keyboard_lock_key_pressed = "/keyboard/lock_key_pressed";
const std::string wireless_id_report_rate = "/wireless/%s/report_rate";
const std::string surface_tuning_id_surfaces = "/surface_tuning/%s/surfaces";
const std::string surface_tuning_id_surface = "/surface_tuning/%s/surface";
const std::string surface_tuning_id_active = "/surface_tuning/%s/active";
const std::string surface_tuning_id_start = "/surface_tuning/%s/start";
const std::string surface_tuning_id_abort = "/surface_tuning/%s/abort";
const std::string surface_tuning_id_event = "/surface_tuning/%s/event";
const std::string surface_tuning_id_save = "/surface_tuning/%s/save";
const std::string disable_keys_id_capabilities = "/disable_keys/%s/capabilities";
const std::string disable_keys_id_state = "/disable_keys/%s/state";
const std::string battery_warning = "/battery/warning";
// "state" is the second segment here. battery_id_state_changed has the same words after an id,
// "/battery/7/state/changed", which makes four segments instead of three.
const std::string battery_state_changed = "/battery/state/changed";
const std::string battery_id_warning = "/battery/%s/warning";
const std::string battery_id_state = "/battery/%s/state";
const std::string battery_id_state_changed = "/battery/%s/state/changed";
const std::string battery_id_lighting = "/battery/%s/lighting";
const std::string battery_id_power_consumption_changed = "/battery/%s/power_consumption/changed";
const std::string battery_id_sleep_timer = "/battery/%s/sleep_timer";
const std::string battery_id_state_override = "/battery/%s/state_override";
// "low_battery" is the first segment here, whereas the lighting group uses the word after its id,
// as in "/lighting/7/low_battery".
const std::string low_battery_notify = "/low_battery/notify";
const std::string low_battery_rule = "/low_battery/rule";
const std::string audio_id_volume_notifications = "/audio/%s/volume_notifications";
const std::string audio_id_sidetone = "/audio/%s/sidetone";
const std::string audio_id_onboard = "/audio/%s/onboard";
const std::string audio_id_hardware_noise_reduction = "/audio/%s/hardware_noise_reduction";
const std::string audio_id_fix_sulvek_mic_defaults = "/audio/%s/fix_sulvek_mic_defaults";
// The topic is the second segment in the two fixed microphone routes and the third in the
// templates: "/microphone/polar_pattern/changed" against "/microphone/7/polar_pattern".
const std::string microphone_polar_pattern_changed = "/microphone/polar_pattern/changed";
const std::string microphone_mode_changed = "/microphone/mode/changed";
const std::string microphone_id_mode = "/microphone/%s/mode";
const std::string microphone_id_polar_pattern = "/microphone/%s/polar_pattern";
const std::string microphone_id_volume = "/microphone/%s/volume";
const std::string microphone_id_mute = "/microphone/%s/mute";
const std::string uvc_id_capabilities = "/uvc/%s/capabilities";
const std::string uvc_id_camera_settings = "/uvc/%s/camera/settings";
const std::string uvc_id_video_settings = "/uvc/%s/video/settings";
const std::string uvc_id_global_settings = "/uvc/%s/global/settings";
const std::string uvc_id_crop_settings = "/uvc/%s/crop/settings";
// Shares the parent "/uvc/7/crop" with the template above for the id "7"; only "get_settings"
// against "settings" tells them apart.
const std::string uvc_id_crop_get_settings = "/uvc/%s/crop/get_settings";
const std::string uvc_id_focus_settings = "/uvc/%s/focus/settings";
const std::string uvc_id_ambrec = "/uvc/%s/ambrec";
const std::string uvc_id_showmode_settings = "/uvc/%s/showmode/settings";
// The only fixed route of the uvc group, with "showmode" in the place where the others have their
// id. None of those ends in "notification", so this text is not reachable by filling.
const std::string uvc_showmode_notification = "/uvc/showmode/notification";
const std::string uvc_id_showmode_hidreport = "/uvc/%s/showmode/hidreport";
const std::string uvc_id_microphone_settings = "/uvc/%s/microphone/settings";
const std::string uvc_id_orientation = "/uvc/%s/orientation";
const std::string uvc_id_ambrec_hidreport = "/uvc/%s/ambrec/hidreport";
const std::string uvc_id_check_connect_failure = "/uvc/%s/check_connect_failure";
const std::string charge_pad_charging_enable = "/charge_pad/charging/enable";
// Five fixed segments. charge_pad_id_paired_device filled with "osd" gives
// "/charge_pad/osd/paired_device", the beginning of this path but not the whole of it.
const std::string charge_pad_osd_paired_device_battery_low =
    "/charge_pad/osd/paired_device/battery/low";
const std::string charge_pad_id_pairing_disconnect = "/charge_pad/%s/pairing_disconnect";
const std::string charge_pad_id_paired_device = "/charge_pad/%s/paired_device";
const std::string charge_pad_id_charge_control = "/charge_pad/%s/charge_control";
const std::string change_host_id_host = "/change_host/%s/host";
const std::string hosts_info_id_current = "/hosts_info/%s/current";
const std::string hosts_info_id_hosts_names = "/hosts_info/%s/hosts_names";
const std::string hosts_info_id_ble = "/hosts_info/%s/ble";
const std::string hosts_info_id_remove = "/hosts_info/%s/remove";
const std::string hosts_info_id_keyboardlayout = "/hosts_info/%s/keyboardlayout";
const std::string rpm_indicator_id_capabilities = "/rpm_indicator/%s/capabilities";
const std::string rpm_indicator_id_mode_list = "/rpm_indicator/%s/mode_list";
const std::string rpm_indicator_id_mode = "/rpm_indicator/%s/mode";
const std::string rpm_indicator_id_leds = "/rpm_indicator/%s/leds";
const std::string rpm_indicator_id_rpm = "/rpm_indicator/%s/rpm";
const std::string force_feedback_id_aperture = "/force_feedback/%s/aperture";
const std::string force_feedback_id_operatating_range = "/force_feedback/%s/operatating_range";
const std::string backlight_id_state = "/backlight/%s/state";
// Ends in the single segment "state_changed", while the battery template of the matching name ends
// in "/state/changed". The wording of one group is no guide to the slashes of another.
const std::string backlight_id_state_changed = "/backlight/%s/state_changed";
const std::string backlight_id_info_changed = "/backlight/%s/info_changed";
const std::string backlight_id_power_save = "/backlight/%s/power_save";
const std::string backlight_id_power_save_changed = "/backlight/%s/power_save_changed";
// The fixed counterpart of backlight_id_info_changed. An empty id in that template would give
// "/backlight//info_changed" and not this path, which is one more reason to write the fixed form
// as its own constant.
const std::string backlight_info_changed = "/backlight/info_changed";
const std::string backlight_id_backlight_effect = "/backlight/%s/backlight_effect";
const std::string backlight_id_backlight_effect_changed = "/backlight/%s/backlight_effect_changed";
const std::string backlight_id_backlight_level = "/backlight/%s/backlight_level";
const std::string backlight_id_backlight_level_changed = "/backlight/%s/backlight_level_changed";
const std::string backlight_id_backlight_duration = "/backlight/%s/backlight_duration";
const std::string backlight_id_backlight_duration_changed =
    "/backlight/%s/backlight_duration_changed";
// The number is fixed text inside the last segment and not a second value to fill in; only the id
// varies.
const std::string backlight_id_backlight_1983_settings_for =
    "/backlight/%s/backlight_1983_settings_for";
const std::string illumination_light_id_light_settings = "/illumination_light/%s/light_settings";
const std::string illumination_light_light_settings_changed =
    "/illumination_light/light_settings_changed";
// The "_id" at the end of the name is literal text. Filled with "7" this gives
// "/illumination_light/7/selected_camera_id", and the single placeholder is the one after the
// first segment.
const std::string illumination_light_id_selected_camera_id =
    "/illumination_light/%s/selected_camera_id";
const std::string illumination_light_id_color_range = "/illumination_light/%s/color_range";
const std::string illumination_light_id_color_range_changed =
    "/illumination_light/%s/color_range_changed";
// Begins with the plural "gestures"; the configure routes higher up begin with the singular
// "gesture", which is a text prefix of it. Include the following slash when matching by prefix.
const std::string gestures_id_output = "/gestures/%s/output";
const std::string gestures_id_interval_before_inertia_stop =
    "/gestures/%s/interval_before_inertia_stop";
const std::string radial_menu_show = "/radial_menu/show";
const std::string presenter_id_presenter_settings = "/presenter/%s/presenter_settings";
// Needs an id and gives "/presenter/7/vibrate", while the fixed presenter_vibrate is
// "/presenter/vibrate".
const std::string presenter_id_vibrate = "/presenter/%s/vibrate";
const std::string presenter_presenter_settings_changed = "/presenter/presenter_settings_changed";
const std::string software_events_shortcut_register_allowed =
    "/software_events/shortcut/register/allowed";
// Adds one segment to the route above, so that route's whole text is the beginning of this one.
// The try_macro routes below are nested in the same way.
const std::string software_events_shortcut_register_allowed_status =
    "/software_events/shortcut/register/allowed/status";
const std::string software_events_try_macro = "/software_events/try_macro";
const std::string software_events_try_macro_trigger_event =
    "/software_events/try_macro/trigger/event";
const std::string software_events_zdx_trigger_event = "/software_events/zdx/trigger/event";
const std::string presentation_timers_timer_settings = "/presentation_timers/timer_settings";
const std::string lux_report_id_capabilities = "/lux_report/%s/capabilities";
// "request" precedes "light_measurement" here, while in the next template "light_measurement"
// comes first and "changed" follows.
const std::string lux_report_id_request_light_measurement =
    "/lux_report/%s/request/light_measurement";
const std::string lux_report_id_light_measurement_changed =
    "/lux_report/%s/light_measurement/changed";
const std::string webcam_in_use = "/webcam_in_use";
const std::string subscribe_event = "/subscribe/event";
// The status and crash routes each come in a plain form and in forms with "updater" or "cantilo"
// as the second segment; manual_event and deadlock have the plain form alone. All are fixed text,
// so that second segment is not an id to fill in.
const std::string crash_reporting_status = "/crash_reporting/status";
const std::string crash_reporting_updater_status = "/crash_reporting/updater/status";
const std::string crash_reporting_cantilo_status = "/crash_reporting/cantilo/status";
const std::string crash_reporting_manual_event = "/crash_reporting/manual_event";
const std::string crash_reporting_crash = "/crash_reporting/crash";
const std::string crash_reporting_updater_crash = "/crash_reporting/updater/crash";
const std::string crash_reporting_cantilo_crash = "/crash_reporting/cantilo/crash";
const std::string crash_reporting_deadlock = "/crash_reporting/deadlock";

// Gives the addresses of the route constants in the order of their definitions, fixed routes and
// templates mixed. The list is kept by hand: a constant added above without an entry here still
// compiles, but is missing for whoever walks the table. No pointer is null, and the receiver does
// not own what they point to.
const std::vector<const std::string*>& all_route_paths() {
  // Built once on the first call, with concurrent first callers waiting, as the language
  // guarantees for a local static. The elements are addresses, so building the table reads none of
  // the strings, and an element can be compared by address with a constant: the first one equals
  // &devices_list.
  static const std::vector<const std::string*> table = {
      &devices_list,
      &devices_id_list,
      &devices_id_info,
      &devices_id_interface_list,
      &devices_map,
      &devices_state_changed,
      &devices_state_activated,
      &devices_state_deactivated,
      &devices_state_trindle_cache_updated,
      &devices_ever_connected_list,
      &devices_ever_connected_clear,
      &devices_bt_report,
      &devices_id_discovery_advertised,
      &devices_id_discovery_recovery,
      &devices_id_discovery_status,
      &devices_id_discovery_changed,
      &devices_id_locking_status,
      &devices_id_locking_changed,
      &devices_id_pair,
      &devices_id_pair_cancel,
      &devices_id_pair_changed,
      &devices_id_pair_passkey_displayed,
      &devices_id_pair_passkey_entry,
      &devices_id_unpair,
      &receivers_id_unpair,
      &devices_resources,
      &devices_resources_rac_slots,
      &devices_resources_default_slots,
      &devices_resources_dynamic_slots,
      &devices_resources_default_gestures,
      &devices_id_blockers,
      &devices_id_blocker_resolve,
      &devices_model_info,
      &devices_support_info,
      &devices_id_defaults,
      &devices_id_persistent_data,
      &devices_driver_info,
      &resources_list_depot_resources,
      &devices_id_hidden_slots,
      &devices_id_masked_zones,
      &devices_id_slots,
      &devices_id_resource,
      &test_devices_id_keys_info,
      &test_devices_id_keys_state,
      &test_devices_id_failure,
      &test_devices_id_deadlock,
      &thumbwheel_id_params,
      &scrollwheel_id_params,
      &brunzel_id_params,
      &devices_wheel_mode_shift,
      &gesture_configure,
      &gesture_id_configure,
      &touchpad_gesture_configure,
      &touchpad_gesture_id_configure,
      &virtual_thumbwheel_id_params,
      &scrollwheel_id_ratchet_change,
      &devices_id_wheel_settings,
      &devices_id_pedal_settings,
      &devices_id_wheel_shifter_enabled,
      &devices_id_wheel_pedals_enabled,
      &devices_id_wheel_power_enabled,
      &api_v1_wheel_settings,
      &devices_preferences_changed,
      &check_osx_device_driver_id,
      &load_security_privacy_dialog_id,
      &secure_input_enabled,
      &get_secure_input_app_name,
      &mouse_settings_configure,
      &mouse_scroll_wheel_settings_configure,
      &mouse_thumb_wheel_settings_configure,
      &keyboard_settings_configure,
      &backlight_settings_configure,
      &mouse_precision_mode_configure,
      &disable_keys_capabilities_configure,
      &disable_keys_settings_configure,
      &illumination_light_settings_configure,
      &brightness_settings_configure,
      &webcam_video_settings_configure,
      &webcam_camera_settings_configure,
      &webcam_global_settings_configure,
      &webcam_crop_settings_configure,
      &webcam_focus_settings_configure,
      &webcam_microphone_settings_configure,
      &webcam_settings_sync,
      &devices_id_fn_inversion,
      &devices_id_fn_inversion_2,
      &devices_fn_inversion_notify,
      &devices_fn_iversion_notify_agent,
      &fn_inversion_settings_configure,
      &devices_trindle,
      &devices_id_trindle,
      &devices_id_trindle_change,
      &test_devices_watchdog_report,
      &devices_unknown_connected,
      &touchpad_settings_configure,
      &devices_id_touchpad_settings_configure,
      &touchpad_gesture_reporting,
      &devices_id_touchpad_gesture_reporting,
      &devices_id_touchpad_gesture_report,
      &devices_id_brightness,
      &devices_id_brightness_changed,
      &devices_id_keep_alive,
      &devices_id_terminate_keep_alive,
      &presenter_settings_configure,
      &presentation_timers_configure,
      &presenter_vibrate,
      &devices_quarantine_notification,
      &devices_in_configuration_devices,
      &devices_in_configuration_devices_changed,
      &devices_tamrix_device_arrival,
      &devices_tamrix_device_removal,
      &devices_tamrix_device_connect,
      &devices_tamrix_device_disconnect,
      &devices_tamrix_raw_device_arrival,
      &devices_tamrix_raw_device_removal,
      &input_event,
      &inputxy_event,
      &input_mr,
      &input_mstate_changed,
      &input_button_map,
      &input_id_mstate,
      &onboard_profiles_id_profiles,
      &onboard_profiles_id_profile,
      &onboard_profiles_id_onboard_mode,
      &onboard_profiles_id_active_profile,
      &onboard_profiles_id_enable_profile,
      &onboard_profiles_id_disable_profile,
      &onboard_profiles_id_restore_defaults,
      &onboard_profiles_id_restore_default_profile,
      &onboard_profiles_id_edit_profile,
      &dfu_id_check,
      &dfu_update_available,
      &dfu_config_update,
      &dfu_config_download,
      &dfu_id_info,
      &dfu_id_download,
      &dfu_id_start,
      &dfu_id_update_progress,
      &dfu_id_reboot_device,
      &dfu_id_cancel,
      &dfu_update_result,
      &dfu_id_update_result,
      &dfu_id_all_events,
      &dfu_id_reset,
      &lighting_id_state,
      &lighting_id_mode,
      &lighting_id_mode_wake,
      &lighting_id_brightness,
      &lighting_id_power_saving,
      &lighting_id_low_battery,
      &lighting_id_low_battery_dismiss,
      &lighting_id_custom_effect_save,
      &lighting_id_custom_effects,
      &lighting_id_firmware_effects,
      &lighting_id_firmware_battery_warning,
      &lighting_id_firmware_bootup,
      &lighting_id_firmware_brightness,
      &lighting_id_firmware_cycle_brightness,
      &lighting_id_firmware_indicator,
      &quosk_input_touch,
      &quosk_input_gesture,
      &quosk_input_press,
      &quosk_input_turn,
      &quosk_id_mode,
      &quosk_id_mode_change,
      &mouse_id_info,
      &mouse_id_pointer_speed,
      &mouse_id_angle_snapping,
      &mouse_id_dpi_always_on,
      &mouse_id_dpi_lighting_refresh,
      &mouse_id_mode_status,
      &mouse_id_dpi_shift,
      &mouse_id_precision_mode,
      &mouse_swap,
      &mouse_global_swap,
      &mouse_id_hybrid_engine,
      &keyboard_id_keyboard_oslayout,
      &keyboard_lock_key_pressed,
      &wireless_id_report_rate,
      &surface_tuning_id_surfaces,
      &surface_tuning_id_surface,
      &surface_tuning_id_active,
      &surface_tuning_id_start,
      &surface_tuning_id_abort,
      &surface_tuning_id_event,
      &surface_tuning_id_save,
      &disable_keys_id_capabilities,
      &disable_keys_id_state,
      &battery_warning,
      &battery_state_changed,
      &battery_id_warning,
      &battery_id_state,
      &battery_id_state_changed,
      &battery_id_lighting,
      &battery_id_power_consumption_changed,
      &battery_id_sleep_timer,
      &battery_id_state_override,
      &low_battery_notify,
      &low_battery_rule,
      &audio_id_volume_notifications,
      &audio_id_sidetone,
      &audio_id_onboard,
      &audio_id_hardware_noise_reduction,
      &audio_id_fix_sulvek_mic_defaults,
      &microphone_polar_pattern_changed,
      &microphone_mode_changed,
      &microphone_id_mode,
      &microphone_id_polar_pattern,
      &microphone_id_volume,
      &microphone_id_mute,
      &uvc_id_capabilities,
      &uvc_id_camera_settings,
      &uvc_id_video_settings,
      &uvc_id_global_settings,
      &uvc_id_crop_settings,
      &uvc_id_crop_get_settings,
      &uvc_id_focus_settings,
      &uvc_id_ambrec,
      &uvc_id_showmode_settings,
      &uvc_showmode_notification,
      &uvc_id_showmode_hidreport,
      &uvc_id_microphone_settings,
      &uvc_id_orientation,
      &uvc_id_ambrec_hidreport,
      &uvc_id_check_connect_failure,
      &charge_pad_charging_enable,
      &charge_pad_osd_paired_device_battery_low,
      &charge_pad_id_pairing_disconnect,
      &charge_pad_id_paired_device,
      &charge_pad_id_charge_control,
      &change_host_id_host,
      &hosts_info_id_current,
      &hosts_info_id_hosts_names,
      &hosts_info_id_ble,
      &hosts_info_id_remove,
      &hosts_info_id_keyboardlayout,
      &rpm_indicator_id_capabilities,
      &rpm_indicator_id_mode_list,
      &rpm_indicator_id_mode,
      &rpm_indicator_id_leds,
      &rpm_indicator_id_rpm,
      &force_feedback_id_aperture,
      &force_feedback_id_operatating_range,
      &backlight_id_state,
      &backlight_id_state_changed,
      &backlight_id_info_changed,
      &backlight_id_power_save,
      &backlight_id_power_save_changed,
      &backlight_info_changed,
      &backlight_id_backlight_effect,
      &backlight_id_backlight_effect_changed,
      &backlight_id_backlight_level,
      &backlight_id_backlight_level_changed,
      &backlight_id_backlight_duration,
      &backlight_id_backlight_duration_changed,
      &backlight_id_backlight_1983_settings_for,
      &illumination_light_id_light_settings,
      &illumination_light_light_settings_changed,
      &illumination_light_id_selected_camera_id,
      &illumination_light_id_color_range,
      &illumination_light_id_color_range_changed,
      &gestures_id_output,
      &gestures_id_interval_before_inertia_stop,
      &radial_menu_show,
      &presenter_id_presenter_settings,
      &presenter_id_vibrate,
      &presenter_presenter_settings_changed,
      &software_events_shortcut_register_allowed,
      &software_events_shortcut_register_allowed_status,
      &software_events_try_macro,
      &software_events_try_macro_trigger_event,
      &software_events_zdx_trigger_event,
      &presentation_timers_timer_settings,
      &lux_report_id_capabilities,
      &lux_report_id_request_light_measurement,
      &lux_report_id_light_measurement_changed,
      &webcam_in_use,
      &subscribe_event,
      &crash_reporting_status,
      &crash_reporting_updater_status,
      &crash_reporting_cantilo_status,
      &crash_reporting_manual_event,
      &crash_reporting_crash,
      &crash_reporting_updater_crash,
      &crash_reporting_cantilo_crash,
      &crash_reporting_deadlock,
  };
  // Returned by reference to the one static object, so callers may keep the reference while the
  // program runs and need not copy the vector.
  return table;
}

// Replaces the single "%s" of a template with the segment and returns a new string that does not
// depend on the arguments afterwards. An empty optional means the input was refused; a filled path
// is never empty, since the segment is not. Accepted segments go in unchanged, without escaping.
// "/devices/%s/pair/cancel" with "7" gives "/devices/7/pair/cancel".
std::optional<std::string> fill_route_path(std::string_view route, std::string_view segment) {
  // Position of the first placeholder, counted from 0: in "/devices/%s/info" it is 9, the length
  // of "/devices/".
  const auto at = route.find("%s");
  // The order of the tests matters: the second search starts at at + 2, which is meaningful only
  // once npos is excluded. A second "%s" is refused because one segment cannot fill two places.
  // The segment must be exactly one path segment, so empty text and text with "/" are refused;
  // "a/b" would add a level to the path. "%" is refused as well, so that a segment such as "%s"
  // cannot leave a placeholder in the result.
  if (at == std::string_view::npos || route.find("%s", at + 2) != std::string_view::npos ||
      segment.empty() || segment.find_first_of("/%") != std::string_view::npos) {
    // A fixed route such as "/devices/list" ends up here too. Code that walks all_route_paths has
    // to separate the fixed routes from the refused segments itself.
    return std::nullopt;
  }
  // From here on the input is known to be valid, and the copy makes the result independent of the
  // views. For "/devices/%s/info" it starts as "/devices/".
  std::string filled(route.substr(0, at));
  filled += segment;
  // Skips the two characters of "%s". at + 2 is at most the length of the route, where substr
  // gives an empty view and does not throw. For "/devices/%s/info" the tail starts at 11 and adds
  // "/info".
  filled += route.substr(at + 2);
  return filled;
}

}  // namespace kelv::router::routes
