/*
 * Formats trace records as tab-separated lines and looks after the one stream they are written to.
 * open_logfile must come first: it fills the process id and names and sets fpLog, and a record
 * that arrives while fpLog is null is dropped. A failed write or flush ends in LogFpErrorAndClose,
 * which clears the handle, while DumpLog swaps in a file of its own for the length of one dump.
 * Functions that touch the handle lock the non-recursive file mutex themselves, so a caller must
 * not hold it.
 */
#include "xlog/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "xlog/internal.h"
#include "xlog/log_buffer.h"
#include "xlog/platform.h"

namespace xlog {

std::FILE* fpLog = nullptr;
std::atomic<std::int32_t> g_pid{0};
char g_procname_full[300] = "";
char g_procname[20] = "";

namespace {

constexpr std::size_t kLineSize = 1024;

std::mutex* g_usernameMutex = new std::mutex;  // never freed; a forked child gets a new one
std::string* g_username = nullptr;

// The record's tag prefix at the start of a message: "-tag- " with no blank or "-" inside; the
// length of "-tag-", or 0.
std::size_t message_tag_length(const char* message) {
  if (message[0] != '-') return 0;
  std::size_t i = 1;
  while (message[i] != '\0' && message[i] != ' ' && message[i] != '-') ++i;
  // For "-net- up" i stops at 4 and the result is 5. A terminator at i ends the test early, so
  // message[i + 1] is never read past the end.
  if (i == 1 || message[i] != '-' || message[i + 1] != ' ') return 0;
  return i + 1;
}

// Takes ownership of `fd`: it ends up in the returned stream or is closed. The fchmod is needed
// because the umask can strip bits from the mode given to open.
std::FILE* stream_for(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0644);
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) ::close(fd);
  return stream;
}

// Root creates a file where anything of that name, a link included, is removed first.
std::FILE* create_exclusive(const char* path) {
  ::unlink(path);
  // O_EXCL makes the open fail, giving a null stream, if the name reappears after the unlink.
  return stream_for(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644), "w");
}

// The log-folder file of this second is appended to when this run made it already.
std::FILE* open_folder_file(const char* path) {
  if (::geteuid() != 0) {
    return stream_for(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), "a");
  }
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat status {};
    // Checked on the open descriptor, not the path, so the file examined is the very one that gets
    // appended to.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
        status.st_nlink == 1) {
      return stream_for(fd, "a");
    }
    ::close(fd);
  }
  return create_exclusive(path);
}

std::FILE* open_dump_file(const char* path) {
  if (::geteuid() == 0) return create_exclusive(path);
  return stream_for(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), "w+");
}

// A snapshot only: another thread may open or close the file once the lock is released.
bool log_file_open() {
  std::lock_guard lock(LogBuffer::get_fpLog_mutex());
  return fpLog != nullptr;
}

}  // namespace

namespace detail {

// Another thread may have held the mutex at the fork and does not exist in the child, so the old
// one could stay locked forever.
void fork_child_username() { g_usernameMutex = new std::mutex; }

}  // namespace detail

void sanitizeProcessName(const char* source, char* destination, std::size_t size) {
  if (size == 0) return;
  const char* start = source;
  // "/opt/My App-2.bin" becomes "MyApp2": a later separator moves the start, then copying ends at
  // the first dot.
  for (const char* p = source; *p; ++p) {
    if (*p == '/' || *p == '\\') start = p + 1;
  }
  std::size_t n = 0;
  for (const char* p = start; *p && *p != '.' && n + 1 < size; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)) && static_cast<unsigned char>(*p) < 0x80) {
      destination[n++] = *p;
    }
  }
  destination[n] = '\0';
}

std::string RedactUsername(const std::string& text) {
  std::string name;
  {
    std::lock_guard lock(*g_usernameMutex);
    if (g_username == nullptr) g_username = new std::string(XLogPlatformSpecific::username());
    name = *g_username;
  }
  // An empty name would match at every position and the loop below would never end.
  if (name.empty()) return text;
  std::string result = text;
  // The search resumes 6 characters on, the length of "<user>"; otherwise an account called "user"
  // would be found again inside its own replacement.
  for (std::size_t at = result.find(name); at != std::string::npos;
       at = result.find(name, at + 6)) {
    result.replace(at, name.size(), "<user>");
  }
  return result;
}

char* xlog_seconds_since_start(std::int64_t microseconds, char* buffer, std::size_t size) {
  std::snprintf(buffer, size, "%llu.%06u", static_cast<unsigned long long>(microseconds / 1000000),
                static_cast<unsigned>(microseconds % 1000000));
  return buffer;
}

char* xlog_time_string(std::int64_t wall_us, char* buffer, std::size_t size) {
  const std::time_t seconds = static_cast<std::time_t>(wall_us / 1000000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // 19 characters of date and time, a dot, three digits and the terminator make 24. The
  // milliseconds go in at offset 19, over the terminator strftime left.
  if (size < 24) {
    if (size > 0) buffer[0] = '\0';
    return buffer;
  }
  std::strftime(buffer, size, "%Y/%m/%d %H:%M:%S", &local);
  std::snprintf(buffer + 19, size - 19, ".%03u", static_cast<unsigned>((wall_us % 1000000) / 1000));
  return buffer;
}

void open_logfile(const char* path) {
  g_pid = XLogPlatformSpecific::getProcessId();
  static std::once_flag names;
  // Runs before fpLog is set under the mutex, so a writer that has seen an open file also sees the
  // finished names.
  std::call_once(names, [] {
    XLogPlatformSpecific::getProcessName(g_procname_full, sizeof g_procname_full);
    sanitizeProcessName(g_procname_full, g_procname, sizeof g_procname);
  });
  char name[300];
  const bool folder_file = path == nullptr;
  if (folder_file) {
    if (!XLogPlatformSpecific::getLogPath(name, sizeof name)) {
      XLOG_SELF(0, "%s", "Could not get path for log files");
      if (log_file_open()) xlog_info();
      return;
    }
    char started[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(started, sizeof started, "%Y%m%d_%H%M%S", &local);
    // The file name is appended to the folder path already in `name`; the remaining size bounds
    // it.
    const std::size_t used = std::strlen(name);
    std::snprintf(name + used, sizeof name - used, "xlog_%s_%u_%s_%s.dblog", started,
                  static_cast<unsigned>(g_pid.load()), g_procname, "xlog");
    path = name;
  }
  bool already_open = false;
  bool opened = false;
  {
    // Test and open share one lock, so two simultaneous callers cannot both open a file. Tracing
    // waits until it is released, since a record written directly after shutdown takes the same
    // mutex.
    std::lock_guard lock(LogBuffer::get_fpLog_mutex());
    if (fpLog != nullptr) {
      already_open = true;
    } else {
      fpLog = folder_file ? open_folder_file(path) : open_dump_file(path);
      opened = fpLog != nullptr;
    }
  }
  const std::string shown = RedactUsername(path);
  if (already_open) {
    XLOG_SELF(0, "%s", "Logfile already open, not reopening");
    return;
  }
  if (!opened) {
    XLOG_SELF(0, "Could not create log file %s", shown.c_str());
    return;
  }
  xlog_info();
  XLOG_SELF(2, "logfile=%s", shown.c_str());
}

void xlog_output_to_file(std::int64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread,
                         std::uint32_t level, const char* record) {
  // Nothing to format for a closed file; taking the mutex also orders this after the opening
  // that filled the process names.
  if (!log_file_open()) return;
  const char* tag = record;
  std::size_t tag_length = std::strlen(tag);
  const char* signature = tag + tag_length + 1;
  const char* message = signature + std::strlen(signature) + 1;
  // A tag at the start of the message replaces the record's own: "-net- up" is logged under
  // "-net-" with the text "up".
  if (const std::size_t own = message_tag_length(message); own != 0) {
    tag = message;
    tag_length = own;
    message += own + 1;
  }
  std::size_t offset = 0;
  std::size_t name_length = 0;
  const char* name = signature + xlog_extract_class_func(signature, offset, name_length);
  if (name_length > offset) {
    message += xlog_matching_name_length(message, name + offset, name_length - offset);
  }
  if (name_length != 0) message += xlog_matching_name_length(message, name, name_length);

  char elapsed[32];
  char date[32];
  xlog_seconds_since_start(monotonic_us, elapsed, sizeof elapsed);
  xlog_time_string(wall_us, date, sizeof date);
  bool first = true;
  const char* line = message;
  // An empty message still yields one line, and a final newline adds none: "a\nb\n" gives "a"
  // after the function name and "b" after ">".
  do {
    const char* end = std::strchr(line, '\n');
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
    char text[kLineSize];
    snprintf_logerr(text, sizeof text, "%s\t%s\t%d\t<%05d>.%s.%s\t%d\t%-20.*s\t%.*s %.*s\n",
                    elapsed, date, g_pid.load(), static_cast<int>(thread), "xlog", g_procname,
                    static_cast<int>(level), static_cast<int>(tag_length), tag,
                    first ? static_cast<int>(name_length) : 1, first ? name : ">",
                    static_cast<int>(length), line);
    bool failed = false;
    int error = 0;
    {
      // Locked per line, so the handle is tested again each time: it may have been closed since
      // the previous line.
      std::lock_guard lock(LogBuffer::get_fpLog_mutex());
      if (fpLog != nullptr && std::fputs(text, fpLog) < 0) {
        failed = true;
        error = errno;
      }
    }
    if (failed) {
      // LogFpErrorAndClose reads errno on entry, and unlocking may have changed it. It also locks
      // the file mutex, hence the call outside the block.
      errno = error;
      LogFpErrorAndClose("fputs", "output_to_file");
      return;
    }
    first = false;
    line = end != nullptr ? end + 1 : nullptr;
  } while (line != nullptr && *line != '\0');
}

void xlog_output_flush(const char* caller) {
  bool failed = false;
  int error = 0;
  {
    std::lock_guard lock(LogBuffer::get_fpLog_mutex());
    if (fpLog != nullptr && std::fflush(fpLog) != 0) {
      failed = true;
      error = errno;
    }
  }
  if (failed) {
    errno = error;
    LogFpErrorAndClose("fflush", caller);
  }
}

void LogFpErrorAndClose(const char* operation, const char* where) {
  const int error = errno;
  errno = 0;
  bool close_failed = false;
  int close_error = 0;
  {
    std::lock_guard lock(LogBuffer::get_fpLog_mutex());
    if (fpLog != nullptr) {
      close_failed = std::fclose(fpLog) != 0;
      close_error = errno;
      // Cleared even when fclose fails, as the stream is unusable either way. It must happen
      // before the tracing below, which could otherwise write to the same failing stream and come
      // back here.
      fpLog = nullptr;
    }
  }
  XLOG_SELF(0, "%s failed in %s, errno=%d", operation, where, error);
  if (close_failed) {
    XLOG_SELF(0, "fclose failed after %s failure in %s, errno=%d", operation, where, close_error);
  }
}

// `path` must not be null, although open_logfile accepts that. With both output bits set, the file
// bit wins and the result is 1.
unsigned DumpLog(const char* path) {
  const std::uint32_t output = gTracingOutput.load();
  if ((output & XLOG_OUTPUT_FILE) != 0) {
    XLOG_SELF(2, "skipping dumping log because we are in XLOG_OUTPUT_FILE mode, mode=%d",
              static_cast<int>(output));
    return 1;
  }
  if ((output & XLOG_OUTPUT_MEMORY) == 0) {
    XLOG_SELF(2, "skipping dumping log because we are not in XLOG_OUTPUT_MEMORY mode, mode=%d",
              static_cast<int>(output));
    return 2;
  }
  const std::string shown = RedactUsername(path);
  XLOG_SELF(2, "dumping log to %s", shown.c_str());
  {
    // open_logfile refuses to replace an open file, so the current one is closed first.
    std::lock_guard lock(LogBuffer::get_fpLog_mutex());
    if (fpLog != nullptr) std::fclose(fpLog);
    fpLog = nullptr;
  }
  open_logfile(path);
  // open_logfile returns nothing, so success is read from the handle.
  if (!log_file_open()) {
    XLOG_SELF(0, "could not create dump file %s", shown.c_str());
    return 3;
  }
  LogBuffer::dump();
  {
    std::lock_guard lock(LogBuffer::get_fpLog_mutex());
    if (fpLog != nullptr) std::fclose(fpLog);
    fpLog = nullptr;
  }
  // Traced after the close, so this record is not in the dump it reports.
  XLOG_SELF(2, "finished dumping log to %s", shown.c_str());
  return 0;
}

}  // namespace xlog
