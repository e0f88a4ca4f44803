/*
 * Answers each question about a server address, client id, key or storage item name from one
 * in-memory table, or from constants and key lookups in the code. The table is filled once, on
 * first use: the compiled-in JSON is applied first, then the root-owned setting file, whose
 * accepted members replace the built-in ones. Each member must pass the check for its form before
 * it enters the table; a refused member is logged by name and leaves the earlier value in place.
 * Accessors then only look up, and a value that was never accepted reads as an empty string.
 */
#include "dalvo/servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "compat/core/host.h"
#include "digest/crypto.h"
#include "encryption_keys/src/encryption_keys.h"
#include "host/users.h"
#include "log/log.h"

namespace kelv::configuration {
namespace detail {
// The text of service_values.json, compiled in.
extern const char kServiceValues[];
}  // namespace detail

namespace {

using nlohmann::json;

// Read once, when the table is built, so an edit takes effect only after the process restarts.
constexpr char kSettingFile[] = "/etc/kelv/services.json";
// 1 << 20 is 1048576 bytes, or 1 MiB. It is checked against the reported size and again while
// reading.
constexpr std::size_t kMaxSettingFileSize = 1 << 20;
// Applied by the host, page and DSN checks. The other string forms have a fixed length, except the
// brand URL, whose limit applies to the part before "/brand".
constexpr std::size_t kMaxValueLength = 2048;

// The shape a member's value must have. A new form needs a case both in describe(), for the
// warning, and in is_valid(), for the check.
enum class form {
  host,
  page,
  client_id,
  item_name,
  host_list,
  secret_key,
  seed,
  dsn,
  widget_url,
  widget_key,
  brand_url
};

// One accepted member. The length also counts the characters of a seed and those of a widget key
// before its ".js"; forms that do not use it leave it 0.
struct member_rule {
  const char* name;
  form kind;
  bool paired = false;     // a production and a non-production value
  std::size_t length = 0;  // of an item name
};

// The complete list of accepted names: a member missing here is ignored in both documents. The
// names are also the lookup keys, so a spelling must match the one passed to value(), or the
// lookup yields an empty string. Members without an accessor below, such as "brand_lookup_url",
// are read through detail::service_value().
const member_rule kMembers[] = {
    {"pipeline_allowed_hosts", form::host_list},
    {"pipeline_accelerated_host", form::host},
    {"pipeline_accelerated_source_host", form::host},
    {"kelvora_identity_host", form::host, true},
    {"kelvora_identity_client", form::client_id, true},
    {"websso_login_url", form::page, true},
    {"kelv_portal_url", form::page, true},
    {"cloud_storage_url", form::host, true},
    {"aps_url", form::host, true},
    {"kelv_firmware_update_server_url", form::host, true},
    {"ravlo_host", form::host},
    {"quellan_host_prod", form::host},
    {"quellan_host_stage", form::host},
    {"kelv_compatibility_server_url", form::host},
    {"quellan_sdk_encryption_password_secure_storage_name", form::item_name, false, 64},
    {"accounts_refresh_token_secure_storage_name", form::item_name, false, 63},
    {"account_last_user_info_cache_secure_storage_name", form::item_name, false, 63},
    {"account_last_email_subscription_cache_secure_storage_name", form::item_name, false, 64},
    {"quellan_sdk_windows_persistent_key", form::secret_key},
    {"document_iv_seed", form::seed, false, 8},
    {"get_agent_sentry_dsn", form::dsn},
    {"get_updater_sentry_dsn", form::dsn},
    {"get_cantilo_sentry_dsn", form::dsn},
    {"user_voice_url", form::widget_url},
    {"user_voice_api_key", form::widget_key, false, 22},
    {"macros_user_voice_url", form::widget_url},
    {"macros_user_voice_api_key", form::widget_key, false, 19},
    {"brand_lookup_url", form::brand_url},
    {"installer_sentry_dsn", form::dsn},
    {"privacy_policy_url", form::page},
};

// Completes the sentence "expected ..." in refuse(). It describes the rule and not the value
// found, so a refused secret stays out of the log.
std::string describe(const member_rule& rule) {
  switch (rule.kind) {
    case form::host:
      return "\"https://\" and a host, without path or trailing \"/\"";
    case form::page:
      return "\"https://\", a host and a path ending in \"/\"";
    case form::client_id:
      return "a lower-case UUID";
    case form::item_name:
      return std::to_string(rule.length) + " lower-case letters";
    case form::host_list:
      return "a list of at least two hosts";
    case form::secret_key:
      return "128 lower-case hexadecimal digits";
    case form::seed:
      return std::to_string(rule.length) + " printable characters without spaces";
    case form::dsn:
      return "\"https://\", 32 lower-case hexadecimal digits, \"@\", a host, \"/\" and a number";
    case form::widget_url:
      return "\"https://\", a host and a path ending in \"/widget_environment/\"";
    case form::widget_key:
      return std::to_string(rule.length) + " letters and digits followed by \".js\"";
    case form::brand_url:
      return "\"https://\", a host and \"/brand\"";
  }
  return "";
}

// True for an empty text, so callers that need at least one character check for emptiness or
// length themselves.
bool all_of(std::string_view text, const std::function<bool(char)>& allowed) {
  return std::all_of(text.begin(), text.end(), allowed);
}
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Compares ASCII ranges directly instead of using isalnum(), whose result depends on the locale
// and which is undefined for negative char values.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
// "%", "?" and "#" are not included, so a page address can hold no escapes, query or fragment.
bool is_path_char(char c) { return is_label_char(c) || c == '.' || c == '_' || c == '~'; }

// host [":" port]: dot-separated labels of letters, digits and inner hyphens.
bool is_host_and_port(std::string_view text) {
  std::string_view host = text;
  // The first colon splits off the port. A second colon would land in the port text and fail the
  // digit check, which also rules out bracketed IPv6 addresses.
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    // The order matters: std::stoul throws on text without digits and on values out of range, so
    // it runs only once the port is known to be one to five digits. "8443" passes, "0" and "70000"
    // do not.
    if (port.empty() || port.size() > 5 ||
        !all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return false;
    }
    host = text.substr(0, colon);
  }
  // 253 and 63 are the DNS limits for a whole name and for one label.
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // When no dot is left, the count is npos and the label runs to the end. In "a.b." the last
    // start equals the length, which substr allows; the empty label it gives is refused, as is the
    // one in "a..b".
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !all_of(label, is_label_char)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

constexpr std::string_view kScheme = "https://";

// A trailing "/" or a path fails because "/" is not a label character; callers can therefore
// append a path that begins with "/".
bool is_host(std::string_view text) {
  return text.size() <= kMaxValueLength && text.starts_with(kScheme) &&
         is_host_and_port(text.substr(kScheme.size()));
}

bool is_page(std::string_view text) {
  if (text.size() > kMaxValueLength || !text.starts_with(kScheme)) return false;
  const std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !is_host_and_port(rest.substr(0, slash))) return false;
  // Segments, each followed by "/": no empty segment, no "." or "..".
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    if (end == std::string_view::npos || end == 0) return false;
    const std::string_view segment = path.substr(0, end);
    if (segment == "." || segment == ".." || !all_of(segment, is_path_char)) return false;
    path = path.substr(end + 1);
  }
  return true;
}

bool is_client_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens of the 8-4-4-4-12 grouping: 8, then 8+1+4 = 13, 18 and 23.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

// "https://" key "@" host "/" project.
bool is_dsn(std::string_view text) {
  if (text.size() > kMaxValueLength || !text.starts_with(kScheme)) return false;
  const std::string_view rest = text.substr(kScheme.size());
  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  // A missing "@" gives npos, which also differs from 32. A slash before the "@" would belong to
  // the key, and the host length computed below would wrap around.
  if (at != 32 || slash == std::string_view::npos || slash < at) return false;
  const std::string_view project = rest.substr(slash + 1);
  // Eighteen digits at most keep the project number within a signed 64-bit integer. Digits only
  // also means that nothing can follow the number, not even a closing "/".
  return all_of(rest.substr(0, at), is_lower_hex) &&
         is_host_and_port(rest.substr(at + 1, slash - at - 1)) && !project.empty() &&
         project.size() <= 18 && all_of(project, [](char c) { return c >= '0' && c <= '9'; });
}

// The 3 is the length of ".js": a rule length of 22 asks for 25 characters in total.
bool is_widget_key(std::string_view text, std::size_t length) {
  return text.size() == length + 3 && text.ends_with(".js") &&
         all_of(text.substr(0, length), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Checks one string against its rule. For a paired member, apply() calls it once for each of the
// two values.
bool is_valid(const member_rule& rule, const std::string& text) {
  switch (rule.kind) {
    case form::host:
      return is_host(text);
    case form::page:
      return is_page(text);
    case form::client_id:
      return is_client_id(text);
    case form::item_name:
      return text.size() == rule.length &&
             all_of(text, [](char c) { return c >= 'a' && c <= 'z'; });
    case form::secret_key:
      return text.size() == 128 && all_of(text, is_lower_hex);
    case form::seed:
      // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or
      // greater than 0x7e.
      return text.size() == rule.length && all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
    case form::dsn:
      return is_dsn(text);
    case form::widget_url:
      return is_page(text) && text.ends_with("/widget_environment/");
    case form::widget_key:
      return is_widget_key(text, rule.length);
    case form::brand_url:
      // The suffix test comes first because it guarantees the 6 characters of "/brand" that the
      // subtraction removes; on a shorter text the length would wrap around.
      return text.ends_with("/brand") && is_host(text.substr(0, text.size() - 6));
    // A list is not a single string; apply() checks its entries one by one with is_host().
    case form::host_list:
      return false;
  }
  return false;
}

// What both documents are merged into. The transparent comparator std::less<> permits lookups by
// other string types without building a std::string.
struct service_table {
  std::vector<std::string> allowed_hosts;
  // By member name; a paired member's values under "<name>/production" and
  // "<name>/non_production".
  std::map<std::string, std::string, std::less<>> values;
};

// Must build the same key that apply() stores: "aps_url" with true gives "aps_url/production".
std::string paired_key(const std::string& name, bool production) {
  return name + (production ? "/production" : "/non_production");
}

void refuse(const std::string& source, const std::string& name, const member_rule& rule) {
  KELV_LOG_WARN("%s: ignoring \"%s\": expected %s\n", source.c_str(), name.c_str(),
                describe(rule).c_str());
}

// Takes the members of `document` into `table`; `source` names the document in warnings. Values
// are never written to the log.
void apply(const json& document, const std::string& source, bool built_in, service_table& table) {
  for (const auto& [name, value] : document.items()) {
    const auto rule = std::find_if(std::begin(kMembers), std::end(kMembers),
                                   [&key = name](const member_rule& m) { return key == m.name; });
    // A secret key is refused from the compiled-in document and reported like an unknown name, so
    // it can come only from the setting file.
    if (rule == std::end(kMembers) || (built_in && rule->kind == form::secret_key)) {
      KELV_LOG_WARN("%s: ignoring unknown member \"%s\"\n", source.c_str(), name.c_str());
      continue;
    }
    if (rule->kind == form::host_list) {
      // At least two entries, because the first serves as pipeline default and the second as DFU
      // default.
      bool good = value.is_array() && value.size() >= 2;
      std::vector<std::string> hosts;
      for (const auto& host : value) {
        // Once one entry fails, the short circuit skips the rest. The string test must precede
        // get_ref, which throws on another type.
        good = good && host.is_string() && is_host(host.get_ref<const std::string&>());
        if (good) hosts.push_back(host.get<std::string>());
      }
      if (!good) {
        refuse(source, name, *rule);
        continue;
      }
      // The list is replaced as a whole, never merged, so one bad entry in the setting file keeps
      // the complete built-in list.
      table.allowed_hosts = std::move(hosts);
    } else if (rule->paired) {
      if (!value.is_object()) {
        refuse(source, name, *rule);
        continue;
      }
      // The two values are taken independently: a setting file that gives only "production" leaves
      // the built-in "non_production" in force.
      for (const auto& [which, text] : value.items()) {
        const std::string member = name + "/" + which;
        if (which != "production" && which != "non_production") {
          KELV_LOG_WARN("%s: ignoring unknown member \"%s\"\n", source.c_str(), member.c_str());
        } else if (!text.is_string() || !is_valid(*rule, text.get_ref<const std::string&>())) {
          refuse(source, member, *rule);
        } else {
          table.values[member] = text.get<std::string>();
        }
      }
    } else if (!value.is_string() || !is_valid(*rule, value.get_ref<const std::string&>())) {
      refuse(source, name, *rule);
    } else {
      table.values[name] = value.get<std::string>();
    }
  }
}

// The setting file's text when it may be trusted; nothing when it is absent or refused.
std::optional<std::string> read_setting_file(const std::string& file) {
  // O_NOFOLLOW refuses a symbolic link as the last path element, O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Having no setting file is the normal case and stays silent; any other failure is logged.
    if (errno != ENOENT) {
      KELV_LOG_WARN("%s: ignored, it cannot be opened: %s\n", file.c_str(), std::strerror(errno));
    }
    return std::nullopt;
  }
  std::optional<std::string> text;
  struct stat info {};
  // Examines the open descriptor rather than the path, so the file checked is the file read even
  // if the path is replaced meanwhile. Mode 0644 passes, 0664 does not.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KELV_LOG_WARN(
        "%s: ignored, it is not a regular file owned by root and writable only by its owner\n",
        file.c_str());
  } else if (static_cast<std::size_t>(info.st_size) > kMaxSettingFileSize) {
    KELV_LOG_WARN("%s: ignored, it is larger than %zu bytes\n", file.c_str(), kMaxSettingFileSize);
  } else {
    text.emplace();
    char buffer[8192];
    ssize_t got;
    // The size is tested again because the file can grow after fstat. Reading stops once the text
    // passes the limit, by at most one buffer.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text->size() <= kMaxSettingFileSize) {
      text->append(buffer, static_cast<std::size_t>(got));
    }
    // The message is built before close(), which could overwrite errno. Text already read is
    // dropped, so a partial file is not parsed.
    if (got < 0) {
      KELV_LOG_WARN("%s: ignored, it cannot be read: %s\n", file.c_str(), std::strerror(errno));
      text.reset();
    }
  }
  ::close(fd);
  // An empty file yields an empty text, not nullopt; load_table() then reports it as not being a
  // JSON object.
  return text;
}

// The order sets the precedence: the setting file is applied second and so wins. If either
// document cannot be used, the table keeps what the other one supplied.
service_table load_table() {
  service_table table;
  // With exceptions turned off, malformed JSON gives a discarded value, for which is_object() is
  // false, so syntax errors and a wrong top-level type take the same branch.
  const json built_in = json::parse(detail::kServiceValues, nullptr, false);
  if (built_in.is_object()) {
    apply(built_in, "service_values.json", true, table);
  } else {
    KELV_LOG_ERROR("service_values.json: the built-in table is not a JSON object\n");
  }

  const std::string file = kelv::compat::host_path(kSettingFile);
  if (const auto text = read_setting_file(file)) {
    const json document = json::parse(*text, nullptr, false);
    if (!document.is_object()) {
      KELV_LOG_WARN("%s: ignored, it is not a JSON object\n", file.c_str());
    } else {
      apply(document, file, false, table);
    }
  }
  return table;
}

// Built on first use, kept until the process ends.
const service_table& table() {
  // The language lets one thread run the initialisation while others wait. Nothing called by
  // load_table() may use table() or value(), since re-entering the initialisation is undefined.
  static const service_table loaded = load_table();
  return loaded;
}

// The reference stays valid because neither the table nor the static empty string changes
// afterwards. Callers cannot tell a member that was absent from one that was refused.
const std::string& value(const std::string& name) {
  static const std::string none;
  const auto& values = table().values;
  const auto found = values.find(name);
  return found == values.end() ? none : found->second;
}

const std::string& value(const std::string& name, bool production) {
  return value(paired_key(name, production));
}

// Gives an empty string instead of reading past the end when no list was accepted.
std::string allowed_host(std::size_t index) {
  const auto& hosts = table().allowed_hosts;
  return index < hosts.size() ? hosts[index] : std::string();
}

// Turns the user name into a suffix for server names, so that different users get different names.
// Processes that find no user name share the digest of "default".
std::string get_hashed_user_name() {
  std::string user = kelv::util::platform::username();
  if (user.empty()) {
    KELV_LOG_WARN("get_hashed_user_name(): username empty, using default");
    user = "default";
  }
  std::string digits = kelv::util::crypto::md5(user);
  KELV_LOG_DEBUG("get_hashed_user_name(): username hashed %s", digits.c_str());
  return digits;
}

}  // namespace

namespace detail {
// Gives code outside this file access by raw member name. A paired member needs its full key, such
// as "aps_url/production"; the bare name yields an empty string.
std::string service_value(const std::string& name) { return value(name); }
}  // namespace detail

std::vector<std::string> servers::pipeline_allowed_hosts() { return table().allowed_hosts; }
// Position carries meaning in the allowed hosts: reordering them in either document changes this
// default and the DFU one.
std::string servers::pipeline_default_host() { return allowed_host(0); }
std::string servers::dfu_default_host() { return allowed_host(1); }
std::string servers::pipeline_default_channel() { return "public"; }
std::string servers::pipeline_additional_group() { return {}; }
std::string servers::pipeline_default_password() { return {}; }
std::string servers::pipeline_application() { return "pilvex3"; }
std::string servers::pipeline_accelerated_host() { return value("pipeline_accelerated_host"); }
std::string servers::pipeline_accelerated_source_host() {
  return value("pipeline_accelerated_source_host");
}
// The public keys do not pass through the table, so the setting file cannot replace them.
std::string servers::current_public_key() {
  return kelv::encryption_keys::EncryptionKeys::get_current_public("pilvex");
}
std::string servers::next_public_key() {
  return kelv::encryption_keys::EncryptionKeys::get_next_public("pilvex");
}

std::string servers::kelvora_identity_host(bool production) {
  return value("kelvora_identity_host", production);
}
std::string servers::kelvora_identity_client(bool production) {
  return value("kelvora_identity_client", production);
}
std::string servers::websso_login_url(bool production) {
  return value("websso_login_url", production);
}
std::string servers::kelv_portal_url(bool production) {
  return value("kelv_portal_url", production);
}
std::string servers::cloud_storage_url(bool production) {
  return value("cloud_storage_url", production);
}
std::string servers::cloud_storage_app_id(bool production) { return production ? "pilvex" : ""; }
std::string servers::aps_url(bool production) { return value("aps_url", production); }
// Unlike its neighbours it returns a view without copying. The view stays valid because it points
// into the table or at the static empty string, never at a temporary.
std::string_view servers::kelv_firmware_update_server_url(bool production) {
  return value("kelv_firmware_update_server_url", production);
}

std::string servers::ravlo_default_host() { return value("ravlo_host"); }
std::string servers::quellan_host_prod() { return value("quellan_host_prod"); }
std::string servers::quellan_host_stage() { return value("quellan_host_stage"); }
// Empty unless the setting file supplies the key, since apply() does not accept it from the
// compiled-in document.
std::string servers::quellan_sdk_windows_persistent_key() {
  return value("quellan_sdk_windows_persistent_key");
}
std::string servers::aps_app_id() { return "pilvex"; }
std::string servers::document_iv_seed() { return value("document_iv_seed"); }
std::string servers::kelv_compatibility_server_url() {
  return value("kelv_compatibility_server_url");
}
std::string servers::kelv_compatibility_location() { return "DeviceCompatibility.json"; }
std::string servers::kelv_compatibility_location_sig() { return "DeviceCompatibility.json.sigx"; }
std::string servers::quellan_sdk_encryption_password_secure_storage_name() {
  return value("quellan_sdk_encryption_password_secure_storage_name");
}
std::string servers::accounts_refresh_token_secure_storage_name() {
  return value("accounts_refresh_token_secure_storage_name");
}
std::string servers::account_last_user_info_cache_secure_storage_name() {
  return value("account_last_user_info_cache_secure_storage_name");
}
std::string servers::account_last_email_subscription_cache_secure_storage_name() {
  return value("account_last_email_subscription_cache_secure_storage_name");
}

// Computed once, so the name stays the same for the life of the process. A process that builds
// this name to find the agent must run under the same user name to arrive at the same text.
std::string servers::agent_server_name() {
  static const std::string name = "kelvora_dalvo_agent-" + get_hashed_user_name();
  return name;
}
std::string servers::cantilo_server_name() {
  static const std::string name = "kelvora_dalvo_cantilo-" + get_hashed_user_name();
  return name;
}
// Has no user suffix, so the name is the same for every user.
std::string servers::updater_server_name() { return "kelvora_dalvo_updater"; }

}  // namespace kelv::configuration
