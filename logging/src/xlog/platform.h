#pragma once
// What the tracing library asks of the platform: settings lookups, formatting with the
// platform's "%@", the system log, identities, the log folder and the purge of old files.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace xlog {

class XLogPlatformSpecific {
 public:
  // Replaces each setting by IsLogEnabled, GetTracingLevel and GetTracingOutput of its value.
  static void getLogSettings(std::uint32_t& enable, std::uint32_t& level, std::uint32_t& output);
  // The tag level from the settings file when present; the tag expression and true when present.
  static bool initTags(std::string& tags, std::uint32_t& tag_level);
  // The format with "%@" taking a `const char*`; the full length of the text, or negative.
  static int vsnprintf_logerr(char* buffer, std::size_t size, const char* format,
                              va_list arguments);
  // The line to the system log.
  static void outputToConsole(const char* line);
  static std::uint64_t getThreadId();
  static std::int32_t getProcessId();
  static void getProcessName(char* buffer, std::size_t size);
  // The log folder, with a final "/", created (one level) when missing; false, with
  // "getLogPath failed" in the system log, without HOME or a folder.
  static bool getLogPath(char* buffer, std::size_t size);
  // Removes this process name's log files 7 or more days older than the newest of them.
  static void purgeOldLogFiles(const char* process_name, const char* library_name);
  static std::string username();
  // The log thread's priority hook; nothing here.
  static void nice() {}

  // The settings file of the effective user.
  static std::string settings_file();
};

}  // namespace xlog
