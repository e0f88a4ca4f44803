#pragma once
// The suite's service endpoints, the update pipeline's defaults, and the names of its local
// servers: the same values in every process of the suite.
//
// Where the values come from: the built-in table (service_values.json beside this file, compiled
// in), overlaid by the setting file "/etc/kelv/services.json" under the host root. That file is
// read once, on the first call of any accessor here, and only when it is a regular file owned by
// root and writable by nobody else; otherwise it is ignored with a warning. It is a JSON object
// whose members are named after the accessors below and have the built-in file's forms:
//
//   hosts                 "https://" host [":" port], no path, no trailing "/"
//   sign-in and portal    the same followed by "/" and an optional path ending in "/"
//   client identifiers    lower-case UUID text, 8-4-4-4-12
//   item names            lower-case letters a to z, of the accessor's length
//   pipeline_allowed_hosts  a list of at least two hosts
//   document_iv_seed      8 printable ASCII characters without spaces
//   a value chosen by a bool  {"production": ..., "non_production": ...}, either or both
//   *sentry_dsn           "https://" 32 lower-case hexadecimal digits "@" host "/" a project number
//   *user_voice_url       a sign-in form ending in "/widget_environment/"
//   *user_voice_api_key   the widget key (letters and digits, 22 or 19 of them) followed by ".js"
//   brand_lookup_url      a host followed by "/brand"
//   quellan_sdk_windows_persistent_key  128 lower-case hexadecimal digits (the one secret: it is
//                         never built in and never logged)
//
// An unknown member or a member of the wrong form is ignored with a warning that names it without
// echoing its value; the rest of the file still counts. The resulting table lives until the
// process ends.
//
// Threads: every accessor may be called from any thread; the first call of each server-name
// accessor computes it once while concurrent first callers wait. Nothing throws except on
// exhausted memory.

#include <string>
#include <string_view>
#include <vector>

namespace kelv::configuration {

class servers {
 public:
  // ---- Update-pipeline defaults ----
  // The hosts the update pipeline may use, in this order: the suite's production update host, a
  // cloud object-store bucket, the maker's production pipeline host, its stage pipeline host.
  static std::vector<std::string> pipeline_allowed_hosts();
  static std::string pipeline_default_host();      // pipeline_allowed_hosts()[0]
  static std::string dfu_default_host();           // pipeline_allowed_hosts()[1]
  static std::string pipeline_default_channel();   // "public"
  static std::string pipeline_additional_group();  // ""
  static std::string pipeline_default_password();  // ""
  static std::string pipeline_application();       // "pilvex3"
  // The download-acceleration pair: a download URL that holds the source host is tried with the
  // accelerated host first. Both "" (no accelerated attempt) unless the setting file names them.
  static std::string pipeline_accelerated_host();
  static std::string pipeline_accelerated_source_host();
  // The text from which the IV of an encrypted update document is derived; it must equal the
  // pipeline server's.
  static std::string document_iv_seed();
  // The suite's current and next signing public keys ("pilvex" of the built-in keys).
  static std::string current_public_key();
  static std::string next_public_key();

  // ---- Endpoints chosen by a bool: true gives the production value ----
  static std::string kelvora_identity_host(bool production);
  static std::string kelvora_identity_client(bool production);
  static std::string websso_login_url(bool production);  // ends in "/"
  static std::string kelv_portal_url(bool production);   // ends in "/"
  static std::string cloud_storage_url(bool production);
  static std::string cloud_storage_app_id(bool production);  // "pilvex", or "" for false
  static std::string aps_url(bool production);
  // A view of the table's text, valid until the process ends.
  static std::string_view kelv_firmware_update_server_url(bool production);

  // ---- Other endpoints and names ----
  // The production base URL of the ravlo service: the default of the stored ravlo host.
  static std::string ravlo_default_host();
  // The ravlo host the user chose, stored in the settings store under "ravlo" (any text, not
  // checked); ravlo_default_host() when none is stored or there is no store, where the setter
  // does nothing.
  static std::string ravlo_host();
  static void ravlo_host(const std::string& host);
  static std::string quellan_host_prod();
  static std::string quellan_host_stage();
  // The analytics SDK's persistent key from the setting file; "" when it names none.
  static std::string quellan_sdk_windows_persistent_key();
  static std::string aps_app_id();  // "pilvex"
  static std::string kelv_compatibility_server_url();
  static std::string kelv_compatibility_location();      // "DeviceCompatibility.json"
  static std::string kelv_compatibility_location_sig();  // "DeviceCompatibility.json.sigx"
  // Secure-storage item names: 64, 63, 63 and 64 lower-case letters, all different.
  static std::string quellan_sdk_encryption_password_secure_storage_name();
  static std::string accounts_refresh_token_secure_storage_name();
  static std::string account_last_user_info_cache_secure_storage_name();
  static std::string account_last_email_subscription_cache_secure_storage_name();

  // ---- Local server names ----
  // "kelvora_dalvo_agent-" / "kelvora_dalvo_cantilo-" followed by the MD5 (lower-case hex) of the
  // console user's name, or of "default" when nobody is logged in (with a warning). Computed on
  // the accessor's first call and kept for the life of the process.
  static std::string agent_server_name();
  static std::string cantilo_server_name();
  static std::string updater_server_name();  // "kelvora_dalvo_updater"
};

}  // namespace kelv::configuration
