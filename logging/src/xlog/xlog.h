#pragma once
// xlog: a small, self-contained tracing library with its own settings, an in-memory record buffer
// (xlog/log_buffer.h) and its own log files (xlog/log_file.h).
//
// Settings. The first trace of the process (and the first after EnableLogging) reads them: the
// keys "com.kelvora.xlog.logging", "...loggingLevel" and "...loggingOutput" from the user defaults
// (each value found there is echoed to the system log), then from the settings file
// "<home>/Library/Preferences/com.kelvora.xlog.json" of the effective user, read afresh at every
// lookup; "...enableLogging", "...tracingOutput", "...logTagLevel" and "...logTags" only from the
// file. A key of another JSON type counts as absent. Without settings, tracing is on with output
// 8: records stay in memory and reach a file only through DumpLog.
//
// Levels: 0 "ERROR", 1 "WARNING", 2 "INFO", 3 "DEBUG", 4 and above "VERBOSE"; a message passes a
// threshold when its level is at most the threshold. Output bits: 1 standard output, 2 system log,
// 4 continuous log file, 8 records kept in memory.
//
// Failures are reported by results, never by exceptions: xTrace2a is false only when its record
// was due for the buffer and could not be queued. Any thread may trace; the settings are atomics.
// After XLogShutdown (also run by an exit hook) traces still work and go straight to the open log
// file. A forked child starts with a fresh buffer, no log thread and no log file.
//
// The distributed notification "com.kelvora.xlog.info" carries the tag report of notifyLogTags;
// the host observes tag requests itself and hands them to processIncludeLogTagsOSX, which
// applies only those sent by root or by the process's own effective user.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace kelv::compat::foundation {
struct DistributedNotification;
}

namespace xlog {

inline constexpr std::uint32_t XLOG_OUTPUT_FILE = 4;
inline constexpr std::uint32_t XLOG_OUTPUT_MEMORY = 8;

// The process-wide settings (initial values 1, 1, 8, 3, 4) and flags (1, 0).
extern std::atomic<std::uint32_t> gEnableTracing;
extern std::atomic<std::uint32_t> gTracingLevel;
extern std::atomic<std::uint32_t> gTracingOutput;
extern std::atomic<std::uint32_t> gLogTagLevel;
extern std::atomic<std::uint32_t> gFileLevel;
extern std::atomic<std::uint8_t> gTagsAllDisabled;
extern std::atomic<std::uint8_t> gInitialized;

// The level word of `level`.
const char* level_word(std::uint32_t level);

// A format in the platform's string form: like a C format, and "%@" takes a `const char*`.
struct PlatformFormat {
  const char* utf8;
};

// One trace message under `tag` (null counts as empty) at `level` for the function `signature`.
bool xTrace2a(const char* tag, std::uint32_t level, const char* signature, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool xTrace2a(const char* tag, std::uint32_t level, const char* signature, PlatformFormat format,
              ...);
// The common path of both forms.
bool xTrace2b(bool platform_format, const char* tag, std::uint32_t level, const char* signature,
              const char* format, va_list arguments);

// True when `condition` is false; then, while logging is on, writes
// "<file>(<line>): ASSERT FAILURE! Expression: <expression>" at level 0. Never stops the process.
bool xAssert(bool condition, const char* expression, const char* file, std::int32_t line);

bool GetLoggingEnabled();
// Logging on or off with output 4 and file level 4; the next trace reads the settings again.
void EnableLogging(bool on);
// Replaces the output bits; opens or closes the log file to match bit 4.
void SetTraceOutput(std::uint32_t bits);

// A setting as the settings say, or the default when they do not.
bool IsLogEnabled(bool default_value);
std::uint32_t GetTracingLevel(std::uint32_t default_value);
std::uint32_t GetTracingOutput(std::uint32_t default_value);
std::uint32_t GetLogTagLevel(std::uint32_t default_value);

// Reads the tag expression, sets the output mode and opens the log file (output 4) or writes
// the banner.
void xLogInit();
// The banner.
void xlog_info();

// Only the given tags (and those enabled before) pass above the tracing level.
void includeOnlyTags(const std::vector<std::string>& tags);
// Every tag passes; the tags seen are forgotten.
void disableTagFiltering();
// Posts the tags seen as "com.kelvora.xlog.info"; nothing before the first tagged console message.
void notifyLogTags();
// Applies a tag request; ignored unless its sender is root or the process's effective user.
void processIncludeLogTagsOSX(const kelv::compat::foundation::DistributedNotification& request);

// `text` cut at every `delimiter` (empty pieces count); no piece for an empty text.
unsigned split(const std::string& text, std::vector<std::string>& pieces, char delimiter);
// The class and function name in a function signature: its start (after a leading "xlog::"),
// its length and the offset of the function part inside it (0 when there is no "::").
std::size_t xlog_extract_class_func(const char* signature, std::size_t& function_offset,
                                    std::size_t& name_length);
// name_length, plus one when a blank follows, when `text` begins with the name; else 0.
std::size_t xlog_matching_name_length(const char* text, const char* name, std::size_t name_length);

// vsnprintf/snprintf into `size` bytes, with " (vsnprintf error) " or " (truncated) " marking a
// failed or cut text (a format ending in a newline keeps its newline). The length written.
int snprintf_logerr(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vsnprintf_logerr(bool platform_format, char* buffer, std::size_t size, const char* format,
                     va_list arguments);

// Joins the log thread after it has written every pending record (continuous mode); later records
// go straight to the log file. Forgets the tags. Both names do the same.
void XLogShutdown();
void XLogUnbuffer();
// Creates the buffer's shared state ahead of use.
void StaticInit();

}  // namespace xlog
