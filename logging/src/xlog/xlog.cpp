/*
 * Turns a trace call into a buffer record, a console line or both. The xTrace2a forms pack their
 * arguments for xTrace2b, which has the settings read on the first call, chooses the destinations
 * from output bits, levels and tags, formats the message once and hands it on. Settings are
 * separate atomics, while the tag sets share pgTagsMutex. That mutex must not be held while
 * tracing, because a tagged console message locks it again in tag_passes. Shutdown ends the buffer
 * first and then frees the tag sets.
 */
#include "xlog/xlog.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "compat/foundation/distributed_notifications.h"
#include "xlog/internal.h"
#include "xlog/log_buffer.h"
#include "xlog/log_file.h"
#include "xlog/platform.h"

namespace xlog {

std::atomic<std::uint32_t> gEnableTracing{1};
// With console output on, levels up to this one print whatever their tag, and levels from here to
// gLogTagLevel depend on it. With 1 and 3, level 1 prints, level 2 needs a passing or empty tag,
// and level 4 stays off the console.
std::atomic<std::uint32_t> gTracingLevel{1};
std::atomic<std::uint32_t> gTracingOutput{8};
std::atomic<std::uint32_t> gLogTagLevel{3};
std::atomic<std::uint32_t> gFileLevel{4};
std::atomic<std::uint8_t> gTagsAllDisabled{1};
// Zero makes the next trace read the settings.
std::atomic<std::uint8_t> gInitialized{0};

namespace {

constexpr const char* kLevelWords[] = {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};
constexpr std::size_t kMessageSize = 1024;

using TagSet = std::set<std::string>;

// The tag state. The mutex is made once and never freed (a forked child gets a new one); the
// sets are null until first use and after disableTagFiltering.
std::mutex* pgTagsMutex = new std::mutex;
// Holds the tags seen, for notifyLogTags to report; it plays no part in filtering.
TagSet* pgAllTags = nullptr;
TagSet* pgTagsEnabled = nullptr;
TagSet* pgTagsDisabled = nullptr;

// The tag at the start of a format: "-tag- " with no blank or "-" inside; its length or 0.
std::size_t format_tag_length(const char* format) {
  if (format == nullptr || format[0] != '-') return 0;
  std::size_t i = 1;
  while (format[i] != '\0' && format[i] != ' ' && format[i] != '-') ++i;
  // "-net- up" gives 3, while "--" and "-a b- " give 0. Looking at format[i + 1] stays inside the
  // string because format[i] is known to be a dash by then.
  if (i == 1 || format[i] != '-' || format[i + 1] != ' ') return 0;
  return i - 1;
}

// Registers a console-eligible tag and says whether its line is due above the tracing level.
bool tag_passes(const std::string& tag, std::uint32_t level) {
  std::lock_guard lock(*pgTagsMutex);
  // Once shutdown has begun no set is created, so the one freed by disableTagFiltering does not
  // come back. Registration precedes the level test, so tags of low-level messages are reported
  // too.
  if (!LogBuffer::shutting_down()) {
    try {
      if (pgAllTags == nullptr) pgAllTags = new TagSet;
      pgAllTags->insert(tag);
    } catch (const std::bad_alloc&) {
      // The tag is not registered; the trace goes on.
    }
  }
  if (level <= gTracingLevel.load()) return true;
  // A disabled tag loses even if it is also in the enabled set. After that, gTagsAllDisabled
  // decides about unlisted tags: nonzero refuses them, zero lets them pass.
  if (pgTagsDisabled != nullptr && pgTagsDisabled->count(tag) != 0) return false;
  if (gTagsAllDisabled.load() != 0) {
    return pgTagsEnabled != nullptr && pgTagsEnabled->count(tag) != 0;
  }
  return true;
}

// The function part and then the whole name of the signature, when the text starts with them.
const char* skip_names(const char* text, const char* signature) {
  std::size_t offset = 0;
  std::size_t length = 0;
  const std::size_t start = xlog_extract_class_func(signature, offset, length);
  const char* name = signature + start;
  // Drops names that the console line prints anyway: for "bool Foo::bar(int)" the text "bar
  // failed" becomes "failed". The comparison also covers an offset beyond the name, since the
  // search for "::" runs on into the parameters: "int f(std::string)" gives length 1 and offset 7.
  if (length > offset) text += xlog_matching_name_length(text, name + offset, length - offset);
  if (length != 0) text += xlog_matching_name_length(text, name, length);
  return text;
}

void first_call_settings_read() {
  std::uint8_t expected = 0;
  // The exchange lets one thread do the reading. The flag is set before the work starts, so traces
  // made during the reading return here instead of recursing; until the new values are stored,
  // they run with the old ones.
  if (gInitialized.load() != 0 || !gInitialized.compare_exchange_strong(expected, 1)) return;
  std::uint32_t enable = gEnableTracing.load();
  std::uint32_t level = gTracingLevel.load();
  std::uint32_t output = gTracingOutput.load();
  XLogPlatformSpecific::getLogSettings(enable, level, output);
  // Stored before xLogInit, which picks file or banner from gTracingOutput.
  gEnableTracing = enable;
  gTracingLevel = level;
  gTracingOutput = output;
  if (enable != 0) xLogInit();
}

void apply_tag_expression(const std::string& expression) {
  std::vector<std::string> pieces;
  std::lock_guard lock(*pgTagsMutex);
  if (pgTagsEnabled == nullptr) pgTagsEnabled = new TagSet;
  if (pgTagsDisabled == nullptr) pgTagsDisabled = new TagSet;
  // An empty expression leaves gTagsAllDisabled as it was, but the sets now exist.
  if (split(expression, pieces, ' ') == 0) return;
  gTagsAllDisabled = 0;
  // Pieces apply from left to right and later ones win: "+net -* +db" leaves just "db" enabled. A
  // piece without a sign is ignored. As the flag was cleared above, "-net" alone blocks that one
  // tag and lets unlisted ones pass.
  for (const auto& piece : pieces) {
    if (piece == "-*") {
      gTagsAllDisabled = 1;
      pgTagsEnabled->clear();
      pgTagsDisabled->clear();
    } else if (!piece.empty() && piece[0] == '+') {
      pgTagsEnabled->insert(piece.substr(1));
      pgTagsDisabled->erase(piece.substr(1));
    } else if (!piece.empty() && piece[0] == '-') {
      pgTagsDisabled->insert(piece.substr(1));
      pgTagsEnabled->erase(piece.substr(1));
    }
  }
}

}  // namespace

namespace detail {

std::int64_t monotonic_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds, rounded down: 2 s and 1500999 ns give 2001500.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

std::int64_t wall_us() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

std::uint32_t thread_id() {
  // Kept per thread, so a thread pays for the system call once.
  thread_local const auto id = static_cast<std::uint32_t>(XLogPlatformSpecific::getThreadId());
  return id;
}

// With the mutex taken before a fork, no other thread can be halfway through changing the sets
// when the child's copy is made. The parent has to follow with fork_parent_tags, or its next
// tagged console message blocks.
void fork_prepare_tags() { pgTagsMutex->lock(); }
void fork_parent_tags() { pgTagsMutex->unlock(); }
void fork_child_tags() { pgTagsMutex = new std::mutex; }  // the old one may stay locked

}  // namespace detail

const char* level_word(std::uint32_t level) {
  return kLevelWords[std::min<std::uint32_t>(level, 4)];
}

bool xTrace2a(const char* tag, std::uint32_t level, const char* signature, const char* format,
              ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool result = xTrace2b(false, tag, level, signature, format, arguments);
  va_end(arguments);
  return result;
}

bool xTrace2a(const char* tag, std::uint32_t level, const char* signature, PlatformFormat format,
              ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool result = xTrace2b(true, tag, level, signature, format.utf8, arguments);
  va_end(arguments);
  return result;
}

bool xTrace2b(bool platform_format, const char* tag, std::uint32_t level, const char* signature,
              const char* format, va_list arguments) {
  first_call_settings_read();
  if (gEnableTracing.load() == 0) return true;
  // Both clocks are read before the tag lock and the formatting, so the record carries the time of
  // the call.
  const std::int64_t monotonic = detail::monotonic_us();
  const std::int64_t wall = detail::wall_us();
  // The code below measures and copies these strings, so null has to become empty first.
  if (tag == nullptr) tag = "";
  if (signature == nullptr) signature = "";
  if (format == nullptr) format = "";
  // Read once, so that one message sees the same output bits throughout, even if SetTraceOutput
  // runs meanwhile.
  const std::uint32_t output = gTracingOutput.load();
  // Mask 3 covers standard output and the system log, mask 12 the file and memory bits. Tags
  // filter the console alone; a buffer record depends on its level.
  const bool console_eligible = (output & 3) != 0 && level <= gLogTagLevel.load();
  const bool buffer_eligible = (output & 12) != 0 && level <= gFileLevel.load();

  bool console = false;
  std::size_t tag_length = 0;
  if (console_eligible) {
    tag_length = format_tag_length(format);
    // A tag written in the format takes the place of the argument for filtering. With neither
    // present the tag test is skipped.
    const std::string console_tag = tag_length != 0 ? std::string(format + 1, tag_length) : tag;
    console = console_tag.empty() || tag_passes(console_tag, level);
  }
  if (!console && !buffer_eligible) return true;

  char message[kMessageSize];
  // The argument list can be consumed just once, so buffer and console share this text.
  const int length = vsnprintf_logerr(platform_format, message, sizeof message, format, arguments);
  // A negative length from a failed format is passed on as 0. A refused record ends the call here,
  // before the console line.
  if (buffer_eligible &&
      !LogBuffer::insert(monotonic, wall, detail::thread_id(), level, tag, signature, message,
                         static_cast<std::size_t>(std::max(length, 0)))) {
    return false;
  }
  if (!console) return true;

  std::size_t offset = 0;
  std::size_t name_length = 0;
  const char* name = signature + xlog_extract_class_func(signature, offset, name_length);
  const char* text = message;
  // The 3 stands for two dashes and a blank: "-net- up" loses 6 characters. The minimum keeps the
  // pointer inside a message that came out shorter than its tag.
  if (tag_length != 0) text += std::min<std::size_t>(tag_length + 3, std::strlen(message));
  text = skip_names(text, signature);
  char line[kMessageSize];
  if (tag_length != 0) {
    const std::string format_tag(format + 1, tag_length);
    // The name sits in the middle of the signature without a terminator, hence the explicit
    // length. The tag removed above returns after the name, as in "INFO - Foo::bar -net- up".
    snprintf_logerr(line, sizeof line, "%s - %.*s -%s- %s\n", level_word(level),
                    static_cast<int>(name_length), name, format_tag.c_str(), text);
  } else {
    snprintf_logerr(line, sizeof line, "%s - %.*s %s\n", level_word(level),
                    static_cast<int>(name_length), name, text);
  }
  if ((output & 1) != 0) {
    std::fputs(line, stdout);
    if (LogBuffer::shutting_down()) std::fflush(stdout);
  }
  if ((output & 2) != 0) XLogPlatformSpecific::outputToConsole(line);
  return true;
}

bool xAssert(bool condition, const char* expression, const char* file, std::int32_t line) {
  if (condition) return false;
  if (GetLoggingEnabled()) {
    xTrace2a("xlog", 0, __PRETTY_FUNCTION__, "%s(%d): ASSERT FAILURE! Expression: %s\n", file, line,
             expression);
  }
  return true;
}

bool GetLoggingEnabled() { return gEnableTracing.load() != 0; }

void EnableLogging(bool on) {
  const std::uint32_t old = gEnableTracing.load() != 0 ? 1 : 0;
  XLOG_SELF(2, "changing logging enabled from %d to %d", old, on ? 1 : 0);
  gEnableTracing = on ? 1 : 0;
  gTracingOutput = 4;
  gFileLevel = 4;
  // Cleared after the enable and output values are stored, because the next trace passes those as
  // defaults; a setting found then replaces them.
  gInitialized = 0;
  XLOG_SELF(2, "changed logging enabled from %d to %d", old, on ? 1 : 0);
}

void SetTraceOutput(std::uint32_t bits) {
  const std::uint32_t old = gTracingOutput.load();
  XLOG_SELF(2, "about to change flags from 0x%x to 0x%x", old, bits);
  gTracingOutput = bits;
  LogBuffer::set_continuous_output((bits & XLOG_OUTPUT_FILE) != 0);
  bool open = false;
  {
    // Closing and clearing fpLog under one lock means that another holder of this mutex cannot
    // find a closed handle there. The result leaves the block in `open`, so open_logfile is called
    // with the lock released.
    std::lock_guard lock(LogBuffer::get_fpLog_mutex());
    if ((bits & XLOG_OUTPUT_FILE) == 0 && fpLog != nullptr) {
      std::fclose(fpLog);
      fpLog = nullptr;
    }
    open = fpLog != nullptr;
  }
  if (!open && (bits & XLOG_OUTPUT_FILE) != 0) open_logfile(nullptr);
  XLOG_SELF(2, "changed flags from 0x%x to 0x%x", old, bits);
}

void xLogInit() {
  std::string expression;
  std::uint32_t tag_level = gLogTagLevel.load();
  const bool found = XLogPlatformSpecific::initTags(expression, tag_level);
  // Stored whether or not an expression was found, since initTags sets the level in both cases.
  gLogTagLevel = tag_level;
  apply_tag_expression(found ? expression : std::string());
  LogBuffer::set_continuous_output((gTracingOutput.load() & XLOG_OUTPUT_FILE) != 0);
  if ((gTracingOutput.load() & XLOG_OUTPUT_FILE) != 0) {
    open_logfile(nullptr);
    // These names select files that end in "_<g_procname>_xlog.dblog".
    XLogPlatformSpecific::purgeOldLogFiles(g_procname, "xlog");
  } else {
    xlog_info();
  }
}

void xlog_info() {
  XLOG_SELF(2, "%s", "----------------------------------------");
  char date[80] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%c %Z", &local);
  XLOG_SELF(2, "%s", date);
  // Both thresholds are set to 2 so that the level 2 line below passes them. The exchange hands
  // back the real values, which that line prints and the stores after it restore.
  const std::uint32_t level = gTracingLevel.exchange(2);
  const std::uint32_t file_level = gFileLevel.exchange(2);
  XLOG_SELF(2, "procname=%s namespace=%s logginglevel=%d loggingoutput=%d fileLevel=%d", g_procname,
            "xlog", static_cast<int>(level), static_cast<int>(gTracingOutput.load()),
            static_cast<int>(file_level));
  XLOG_SELF(2, "defaultEnabled=%d, defaultOutput=%d, defaultLevel=%d, defaultFileLevel=%d", 1, 8, 1,
            4);
  gTracingLevel = level;
  gFileLevel = file_level;
  if (g_procname_full[0] != '\0' && std::strcmp(g_procname_full, g_procname) != 0) {
    XLOG_SELF(2, "exe=%s", g_procname_full);
  }
  // Collected under the lock and traced after its release. The text, such as " -* +db -net", is in
  // the form apply_tag_expression reads; the leading blank yields an empty piece, which is ignored
  // there.
  std::string tags;
  {
    std::lock_guard lock(*pgTagsMutex);
    if (gTagsAllDisabled.load() != 0) tags += " -*";
    if (pgTagsEnabled != nullptr) {
      for (const auto& tag : *pgTagsEnabled) tags += " +" + tag;
    }
    if (pgTagsDisabled != nullptr) {
      for (const auto& tag : *pgTagsDisabled) tags += " -" + tag;
    }
  }
  XLOG_SELF(2, "tags=%s", tags.c_str());
}

void includeOnlyTags(const std::vector<std::string>& tags) {
  if (LogBuffer::shutting_down()) return;
  std::lock_guard lock(*pgTagsMutex);
  if (pgTagsEnabled == nullptr) pgTagsEnabled = new TagSet;
  if (pgTagsDisabled == nullptr) pgTagsDisabled = new TagSet;
  gTagsAllDisabled = 1;
  // Needed because tag_passes checks the disabled set first: a tag left there would stay blocked
  // although it was just included.
  pgTagsDisabled->clear();
  pgTagsEnabled->insert(tags.begin(), tags.end());
}

void disableTagFiltering() {
  XLOG_SELF(2, "%s", "freeing tag info");
  {
    // The messages stand outside this block because tracing may lock the same mutex. With the
    // pointers null and the flag 0, tag_passes refuses no tag.
    std::lock_guard lock(*pgTagsMutex);
    delete pgAllTags;
    delete pgTagsEnabled;
    delete pgTagsDisabled;
    pgAllTags = pgTagsEnabled = pgTagsDisabled = nullptr;
    gTagsAllDisabled = 0;
  }
  XLOG_SELF(2, "%s", "all tags enabled");
}

void notifyLogTags() {
  nlohmann::json info;
  {
    std::lock_guard lock(*pgTagsMutex);
    if (pgAllTags == nullptr) return;
    nlohmann::json seen = nlohmann::json::object();
    int i = 0;
    // The set is sorted, so the numbers follow the tags' order: "db" and "net" become "tag0" and
    // "tag1".
    for (const auto& tag : *pgAllTags) seen["tag" + std::to_string(i++)] = tag;
    info["Command"] = "NotifyTags";
    info["NotifyTagsList"] = seen;
    info["NotifyTagsApplicationName"] = "xlog";
    if (pgTagsEnabled != nullptr) {
      nlohmann::json included = nlohmann::json::object();
      i = 0;
      for (const auto& tag : *pgTagsEnabled) included["filteredTag" + std::to_string(i++)] = tag;
      info["IncludedTagsList"] = included;
    }
  }
  // Posted after the lock is released, so delivery does not hold up threads that are tracing.
  kelv::compat::foundation::DistributedNotificationCenter::default_center().post(
      "com.kelvora.xlog.info", "", info.dump());
}

void processIncludeLogTagsOSX(const kelv::compat::foundation::DistributedNotification& request) {
  // Any process of the machine may post: only root and this process's own user may steer it.
  if (request.sender_uid != 0 && request.sender_uid != ::geteuid()) return;
  std::vector<std::string> tags;
  // Malformed text gives a discarded value instead of an exception; it is no object, so the tag
  // list stays empty.
  const nlohmann::json info = nlohmann::json::parse(request.user_info_json, nullptr, false);
  if (info.is_object()) {
    const auto list = info.find("RequestTagsList");
    if (list != info.end() && list->is_object()) {
      for (const auto& [ignored, entry] : list->items()) {
        if (!entry.is_object()) continue;
        const auto application = entry.find("ApplicationName");
        // An entry that names no application counts as meant for this library.
        if (application != entry.end() && *application != "xlog") continue;
        const auto name = entry.find("TagName");
        if (name != entry.end() && name->is_string()) tags.push_back(name->get<std::string>());
      }
    }
  }
  // Reached with an empty list too: filtering is then switched on and the disabled set cleared,
  // while tags enabled earlier stay.
  includeOnlyTags(tags);
}

unsigned split(const std::string& text, std::vector<std::string>& pieces, char delimiter) {
  pieces.clear();
  if (text.empty()) return 0;
  std::size_t start = 0;
  for (std::size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // The rest after the last delimiter counts even when empty: "a " gives "a" and "", and two
  // blanks in "a  b" give three pieces.
  pieces.push_back(text.substr(start));
  return static_cast<unsigned>(pieces.size());
}

std::size_t xlog_extract_class_func(const char* signature, std::size_t& function_offset,
                                    std::size_t& name_length) {
  const std::size_t n = std::strlen(signature);
  std::size_t end = n;
  // Walks back from the final parenthesis to its partner, counting depth so that parameters with
  // parentheses of their own are skipped. "void xlog::Foo::bar(int (*)(int))" yields "Foo::bar",
  // length 8, function offset 5.
  if (n > 0 && signature[n - 1] == ')') {
    int depth = 1;
    std::size_t i = n - 1;
    while (i > 0) {
      --i;
      if (signature[i] == ')') ++depth;
      if (signature[i] == '(' && --depth == 0) break;
    }
    end = i;
  }
  std::size_t start = end;
  while (start > 0 && signature[start - 1] != ' ' && signature[start - 1] != '*') --start;
  name_length = end - start;
  if (name_length >= 6 && std::strncmp(signature + start, "xlog::", 6) == 0) {
    start += 6;
    name_length -= 6;
  }
  function_offset = 0;
  // The first "::" counts, so for "A::B::f" the offset is 3 and the function part is "B::f".
  if (const char* colon = std::strchr(signature + start, ':');
      colon != nullptr && colon[1] == ':') {
    function_offset = static_cast<std::size_t>(colon - (signature + start)) + 2;
  }
  return start;
}

std::size_t xlog_matching_name_length(const char* text, const char* name, std::size_t name_length) {
  if (name_length == 0 || std::strncmp(text, name, name_length) != 0) return 0;
  // For the name "bar", "bar failed" gives 4 and "bar: failed" gives 3.
  return text[name_length] == ' ' ? name_length + 1 : name_length;
}

namespace {

int mark(char* buffer, std::size_t size, const char* format, int result) {
  if (size == 0) return result;
  if (result < 0) {
    // A failed call may leave the buffer without a terminator, and strlen needs one.
    buffer[size - 1] = '\0';
    // Room is kept for the 19-character marker and its terminator: with size 1024 it starts at
    // 1004 at the latest.
    const std::size_t p = std::min(std::strlen(buffer), size >= 20 ? size - 20 : 0);
    std::snprintf(buffer + p, size - p, "%s", " (vsnprintf error) ");
    result = static_cast<int>(p + 19);
  } else if (static_cast<std::size_t>(result) >= size) {
    if (size < 14) return static_cast<int>(size - 1);
    // The marker takes 13 bytes plus the terminator: with size 1024 it fills bytes 1010 to 1022,
    // and the result is 1023. Below 14 bytes it has no room, so the cut text stands unmarked.
    std::memcpy(buffer + size - 14, " (truncated) ", 13);
    buffer[size - 1] = '\0';
    result = static_cast<int>(size - 1);
  } else {
    return result;
  }
  const std::size_t length = std::strlen(format);
  // The newline replaces the marker's final blank, so the length stays the same and the next line
  // does not run on.
  if (length != 0 && format[length - 1] == '\n' && result >= 1) buffer[result - 1] = '\n';
  return result;
}

}  // namespace

int snprintf_logerr(char* buffer, std::size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = vsnprintf_logerr(false, buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

int vsnprintf_logerr(bool platform_format, char* buffer, std::size_t size, const char* format,
                     va_list arguments) {
  // Gives mark a valid empty string to append to if formatting fails before writing; with size 0
  // not even this byte may be touched.
  if (size != 0) buffer[0] = '\0';
  const int result = platform_format
                         ? XLogPlatformSpecific::vsnprintf_logerr(buffer, size, format, arguments)
                         : std::vsnprintf(buffer, size, format, arguments);
  return mark(buffer, size, format, result);
}

void XLogShutdown() {
  LogBuffer::shutdown();
  disableTagFiltering();
}

void XLogUnbuffer() { XLogShutdown(); }

void StaticInit() { LogBuffer::static_init(); }

}  // namespace xlog
