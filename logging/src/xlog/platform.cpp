/*
 * Supplies the tracing core with its settings and platform services: format conversion, system log
 * lines, process identity, the log folder and the removal of old log files. A settings lookup
 * tries its sources in order and ends at the caller's default, and nothing is cached between
 * lookups. The log folder made by getLogPath is also where purgeOldLogFiles searches. The purge
 * reports through xTrace2a, so it re-enters the core that started it from xLogInit.
 */
#include "xlog/platform.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "compat/foundation/file_manager.h"
#include "compat/foundation/process_info.h"
#include "compat/foundation/system_log.h"
#include "compat/foundation/user_defaults.h"
#include "xlog/log_file.h"
#include "xlog/xlog.h"

namespace xlog {
namespace {

namespace foundation = kelv::compat::foundation;

constexpr const char* kDomain = "com.kelvora.xlog";

enum class Kind { boolean, integer, text };

// Types match strictly: 3.0 is no integer and the string "1" is no boolean, and neither is
// converted.
bool is_kind(const nlohmann::json& value, Kind kind) {
  switch (kind) {
    case Kind::boolean:
      return value.is_boolean();
    case Kind::integer:
      return value.is_number_integer();
    case Kind::text:
      return value.is_string();
  }
  return false;
}

// The false argument keeps the parser from throwing, so bad text arrives as a discarded value.
// Absent, malformed and mistyped entries thus look alike to the callers, which go on to their next
// source.
std::optional<nlohmann::json> parsed(const std::optional<std::string>& text, Kind kind) {
  if (!text) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !is_kind(value, kind)) return std::nullopt;
  return value;
}

std::string key(const char* name) { return std::string(kDomain) + "." + name; }

// From the settings file only.
std::optional<nlohmann::json> from_file(const char* name, Kind kind) {
  return parsed(foundation::copy_json_value(key(name), XLogPlatformSpecific::settings_file()),
                kind);
}

// From the user defaults, echoed to the system log, then from the settings file.
std::optional<nlohmann::json> from_defaults_then_file(const char* name, Kind kind) {
  if (auto value = parsed(foundation::UserDefaults::standard().json_for_key(key(name)), kind)) {
    const std::string shown =
        value->is_boolean() ? (value->get<bool>() ? "1" : "0") : value->dump();
    foundation::system_log("xLog: reading " + key(name) + ", value = " + shown);
    return value;
  }
  return from_file(name, kind);
}

// The library keeps signed and unsigned integers apart, hence the two reads. The cast keeps the
// low 32 bits: -1 becomes 4294967295, which as a threshold lets every level through.
std::uint32_t as_level(const nlohmann::json& value) {
  return value.is_number_unsigned() ? static_cast<std::uint32_t>(value.get<std::uint64_t>())
                                    : static_cast<std::uint32_t>(value.get<std::int64_t>());
}

// The C format for a platform format: "%@" becomes "%s"; everything else stays.
std::string c_format(const char* format) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    out += *p;
    if (*p != '%') continue;
    // Flags, width, precision and length modifiers are copied first, so that just the conversion
    // character is tested: "%-10@" becomes "%-10s". The second character of "%%" is consumed here
    // as well, which leaves the "@" in "%%@" a plain character.
    ++p;
    while (*p && std::strchr("-+ #0123456789.*'hlLqjzt", *p)) out += *p++;
    // A format that ends inside a conversion stops here; otherwise the loop's own step would move
    // past the terminator.
    if (!*p) break;
    out += *p == '@' ? 's' : *p;
  }
  return out;
}

}  // namespace

// A "logging" value from either source outranks "enableLogging": with false for the first and true
// for the second, the result is false.
bool IsLogEnabled(bool default_value) {
  if (auto value = from_defaults_then_file("logging", Kind::boolean)) return value->get<bool>();
  if (auto value = from_file("enableLogging", Kind::boolean)) return value->get<bool>();
  return default_value;
}

std::uint32_t GetTracingLevel(std::uint32_t default_value) {
  if (auto value = from_defaults_then_file("loggingLevel", Kind::integer)) return as_level(*value);
  return default_value;
}

std::uint32_t GetTracingOutput(std::uint32_t default_value) {
  if (auto value = from_defaults_then_file("loggingOutput", Kind::integer)) {
    return as_level(*value);
  }
  if (auto value = from_file("tracingOutput", Kind::integer)) return as_level(*value);
  return default_value;
}

std::uint32_t GetLogTagLevel(std::uint32_t default_value) {
  if (auto value = from_file("logTagLevel", Kind::integer)) return as_level(*value);
  return default_value;
}

std::string XLogPlatformSpecific::settings_file() {
  return foundation::preferences_file(foundation::home_directory_for_current_user(), kDomain);
}

void XLogPlatformSpecific::getLogSettings(std::uint32_t& enable, std::uint32_t& level,
                                          std::uint32_t& output) {
  enable = IsLogEnabled(enable != 0) ? 1 : 0;
  level = GetTracingLevel(level);
  output = GetTracingOutput(output);
}

bool XLogPlatformSpecific::initTags(std::string& tags, std::uint32_t& tag_level) {
  // The level is replaced even when the method then returns false for a missing expression, so a
  // caller must not tie its use to the result.
  tag_level = GetLogTagLevel(tag_level);
  auto value = from_file("logTags", Kind::text);
  if (!value) return false;
  tags = value->get<std::string>();
  return true;
}

int XLogPlatformSpecific::vsnprintf_logerr(char* buffer, std::size_t size, const char* format,
                                           va_list arguments) {
  // "%@" and "%s" both take one `const char*`, so the argument list fits the converted format
  // unchanged.
  const std::string converted = c_format(format);
  return std::vsnprintf(buffer, size, converted.c_str(), arguments);
}

void XLogPlatformSpecific::outputToConsole(const char* line) { foundation::system_log(line); }

std::uint64_t XLogPlatformSpecific::getThreadId() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

std::int32_t XLogPlatformSpecific::getProcessId() { return ::getpid(); }

void XLogPlatformSpecific::getProcessName(char* buffer, std::size_t size) {
  if (size == 0) return;
  std::snprintf(buffer, size, "%s", foundation::process_name().c_str());
}

std::string XLogPlatformSpecific::username() { return foundation::user_name(); }

bool XLogPlatformSpecific::getLogPath(char* buffer, std::size_t size) {
  // HOME is tested for being set, while the path itself comes from
  // home_directory_for_current_user.
  if (std::getenv("HOME") != nullptr && size > 0) {
    std::snprintf(buffer, size, "%s/Library/Logs/xlog_kelvora/",
                  foundation::home_directory_for_current_user().c_str());
    struct stat status {};
    if (::stat(buffer, &status) == 0 || ::mkdir(buffer, 0755) == 0) return true;
  }
  foundation::system_log("getLogPath failed");
  return false;
}

// Works in two passes because ages count back from the newest matching file, not from the clock:
// the first pass collects the files and finds that date, the second keeps or removes. A process
// that has not logged for a year therefore keeps its last week of files.
void XLogPlatformSpecific::purgeOldLogFiles(const char* process_name, const char* library_name) {
  char folder[300];
  if (!getLogPath(folder, sizeof folder)) return;
  const std::string prefix = "xlog_";
  char suffix_text[400];
  std::snprintf(suffix_text, sizeof suffix_text, "_%s_%s.dblog", process_name, library_name);
  const std::string suffix = suffix_text;

  namespace fs = std::filesystem;
  struct Found {
    std::string path;
    fs::file_time_type date;
  };
  std::vector<Found> files;
  fs::file_time_type newest = fs::file_time_type::min();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The name is relative to the log folder, so a file in a subfolder matches only if the
    // subfolder's own name begins with the prefix.
    const std::string entry = it->path().lexically_relative(folder).string();
    // The length test comes first: it stops prefix and suffix from sharing characters and keeps
    // the subtraction in compare from wrapping below zero.
    if (entry.size() < prefix.size() + suffix.size() || entry.rfind(prefix, 0) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::error_code date_error;
    const auto date = fs::last_write_time(it->path(), date_error);
    // A file without a readable date is left alone and has no say in which date is the newest.
    if (date_error) continue;
    files.push_back({std::string(folder) + entry, date});
    newest = std::max(newest, date);
  }
  for (const auto& file : files) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(newest - file.date);
    // Division drops the part day: 604799 seconds give 6 and the file stays, 604800 give 7 and it
    // goes. The newest file has age 0, so it is kept.
    const int days = static_cast<int>(seconds.count() / 86400);
    const std::string shown = RedactUsername(file.path);
    if (days < 7) {
      xTrace2a("Untagged", 4, __PRETTY_FUNCTION__, "Keeping %d day old log file %s", days,
               shown.c_str());
    } else if (::unlink(file.path.c_str()) == 0) {
      xTrace2a("Untagged", 4, __PRETTY_FUNCTION__, "Purging %d day old log file %s", days,
               shown.c_str());
    } else {
      xTrace2a("Untagged", 1, __PRETTY_FUNCTION__, "DeleteFile failed on %s", shown.c_str());
    }
  }
}

}  // namespace xlog
