#pragma once
// The tracing library's files: the log folder "<home>/Library/Logs/xlog_kelvora/", the log file
// "xlog_<local start time>_<pid>_<process name>_xlog.dblog", the tab-separated line of every
// record, the dump of the records held in memory, and the removal of old files.
//
// The one log file handle is opened, written, flushed and closed only under the file mutex
// (LogBuffer::get_fpLog_mutex()), the innermost lock; nothing traces while holding it. Files are
// created 0644. Reopening the log-folder file of this second appends to it; for root only when it
// is a regular root-owned file with one link, and otherwise it is removed and created anew
// (O_EXCL, O_NOFOLLOW). A dump path always starts empty (for root: removed, then created with
// O_EXCL). A failed write or flush closes the file and is traced once; later records are dropped
// until a file is opened again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace xlog {

// The log file handle (null when none is open); guarded by the file mutex.
extern std::FILE* fpLog;
// Process identity: the id set each time a log file is opened; the names filled when the first
// log file is opened (they do not change for the life of the process).
extern std::atomic<std::int32_t> g_pid;
extern char g_procname_full[300];
extern char g_procname[20];

// Opens the log-folder file (null) or `path`, and writes the banner and "logfile=<path>".
void open_logfile(const char* path);
// Writes one record's lines. `record` is "-<tag>-\0<signature>\0<message>\0".
void xlog_output_to_file(std::int64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread,
                         std::uint32_t level, const char* record);
void xlog_output_flush(const char* caller);
// Closes the log file after a failed `operation` in `where` and traces the error.
void LogFpErrorAndClose(const char* operation, const char* where);
// The records held in memory into `path`: 0 written, 1 output bit 4 set (nothing done), 2 no
// output bit 8 (nothing done), 3 the file could not be created.
unsigned DumpLog(const char* path);
// `text` with every occurrence of the account name replaced by "<user>".
std::string RedactUsername(const std::string& text);
// The letters and digits of the last path component of `source`, up to its first ".", at most
// size - 1 of them.
void sanitizeProcessName(const char* source, char* destination, std::size_t size);
// "<seconds>.<six digits>".
char* xlog_seconds_since_start(std::int64_t microseconds, char* buffer, std::size_t size);
// "%Y/%m/%d %H:%M:%S.mmm" of the local time.
char* xlog_time_string(std::int64_t wall_us, char* buffer, std::size_t size);

}  // namespace xlog
