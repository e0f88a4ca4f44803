/*
 * Samples another process by reading its /proc entries in rounds and turns the counts into a text
 * report. sample_process first makes sure the process is there, then lists the thread ids anew in
 * each round and adds one look per thread to a record kept by thread id; the report is built from
 * those records after the last round. Threads may come and go between a listing and a look, so a
 * failed read of a thread is normal and skips it. The report file is handled apart from sampling:
 * open_report yields a descriptor and write_report uses it up.
 */
#include "compat/sample/sample.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/process_path.h"

namespace kelv::compat::sample {

namespace {

// The whole content of a small /proc file; nullopt when it cannot be opened or read (a thread
// that ended, a stack the caller may not read).
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt read before any byte arrives; that is no failure, so the read is
    // tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // Only a read of 0 marks the end: /proc files report a size of 0, so the length cannot be
    // asked for beforehand.
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string without_line_feed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

std::string state_name(char state) {
  switch (state) {
    case 'R':
      return "R (running)";
    case 'S':
      return "S (sleeping)";
    case 'D':
      return "D (uninterruptible wait)";
    case 'T':
      return "T (stopped)";
    case 't':
      return "t (tracing stop)";
    case 'Z':
      return "Z (zombie)";
    case 'X':
      return "X (dead)";
    case 'I':
      return "I (idle)";
    case 'P':
      return "P (parked)";
    case 'W':
      return "W (waking)";
    case 'K':
      return "K (wakekill)";
    default:
      return std::string(1, state) + " (other)";
  }
}

// What the looks at one thread add up to. The state counts sum to `seen`, while the wait channel
// and stack counts may sum to less, since those files can be unreadable in a look.
struct thread_record {
  std::string name;
  unsigned seen = 0;
  std::map<std::string, unsigned> states;
  std::map<std::string, unsigned> wait_channels;
  std::map<std::string, unsigned> kernel_stacks;
};

// Thread ids of `pid` in ascending order; nullopt when the process is gone.
std::optional<std::vector<pid_t>> list_threads(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<pid_t> tids;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t tid = 0;
    const char* name = entry->d_name;
    const auto [end, ec] = std::from_chars(name, name + std::strlen(name), tid);
    // The entries "." and ".." do not parse, and requiring the number to reach the terminator
    // leaves out names that only start with digits.
    if (ec == std::errc() && *end == '\0') tids.push_back(tid);
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

// One look at one thread; false when the thread ended in the meantime.
bool look_at_thread(const std::string& task, thread_record& record) {
  const auto stat = read_small_file(task + "/stat");
  if (!stat) return false;
  // "tid (name) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
  const auto close = stat->rfind(')');
  // In "12 (a) b) S 1" the last ')' is at index 8, so the state S is at index 10; a text too short
  // for that counts as a failed look.
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  // The look counts once stat has given a state; the files below are optional and do not undo it.
  ++record.seen;
  ++record.states[state_name((*stat)[close + 2])];
  if (const auto name = read_small_file(task + "/comm")) record.name = without_line_feed(*name);
  if (const auto wchan = read_small_file(task + "/wchan")) {
    std::string channel = without_line_feed(*wchan);
    // The kernel writes "0" for a thread that is not waiting, so "0" and an empty text share one
    // entry.
    ++record.wait_channels[channel.empty() || channel == "0" ? "(none)" : channel];
  }
  if (const auto stack = read_small_file(task + "/stack")) {
    // The whole stack text is the key, so only identical stacks are counted together.
    if (!stack->empty()) ++record.kernel_stacks[*stack];
  }
  return true;
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Entries of a count table, most frequent first.
std::vector<std::pair<std::string, unsigned>> by_count(
    const std::map<std::string, unsigned>& counts) {
  std::vector<std::pair<std::string, unsigned>> entries(counts.begin(), counts.end());
  // Equal counts keep the map's key order, which makes the output repeatable: D 3, R 3, S 7
  // becomes S 7, D 3, R 3.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return entries;
}

}  // namespace

// The full qualification is needed: inside this namespace the plain name finds this one-argument
// function, which hides the one being called.
void register_tool(std::string_view program) { kelv::compat::register_tool(tool, program); }

std::optional<options> parse_arguments(int argc, const char* const* argv, std::string& error) {
  options result;
  std::vector<std::string> positional;
  bool have_file = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-file") {
      if (i + 1 >= argc || have_file) {
        error = "-file needs one path";
        return std::nullopt;
      }
      // The word after -file is taken as the path whatever it looks like, and stepping i past it
      // keeps it out of the positional arguments.
      result.file = argv[++i];
      have_file = true;
    } else {
      positional.push_back(arg);
    }
  }
  if (!have_file || result.file.empty() || positional.size() != 2) {
    error = "usage: sample <pid> <seconds> -file <path>";
    return std::nullopt;
  }
  const auto number = [](const std::string& text, auto& out) {
    // The whole text must be one number in range: "12x" stops before the end, and "-1" does not
    // parse into the unsigned seconds. A negative process id does parse, hence the separate check
    // for it below.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  if (!number(positional[0], result.pid) || result.pid <= 0) {
    error = "not a process id: " + positional[0];
    return std::nullopt;
  }
  if (!number(positional[1], result.seconds) || result.seconds > 3600) {
    error = "not a sampling time in seconds (0 to 3600): " + positional[1];
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> sample_process(pid_t pid, std::chrono::milliseconds duration,
                                          std::chrono::milliseconds interval, std::string& error) {
  const std::string process = "/proc/" + std::to_string(pid);
  const auto command = read_small_file(process + "/comm");
  // A missing process is an error only here; if it ends later, the rounds so far still make a
  // report.
  if (!command || !list_threads(pid)) {
    error = "no process with the id " + std::to_string(pid);
    return std::nullopt;
  }
  std::string path = executable_path(pid);
  if (path.empty()) path = "(unknown)";
  const std::string started = utc_now_text();

  std::map<pid_t, thread_record> threads;
  unsigned samples = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  bool process_ended = false;
  // The time is tested after the round, so a duration of 0 still gives one look.
  do {
    const auto tids = list_threads(pid);
    if (!tids) {
      process_ended = true;
      break;
    }
    ++samples;
    for (const pid_t tid : *tids) {
      thread_record record;
      auto it = threads.find(tid);
      // A known thread is updated in place. A new one is looked at through the local record, which
      // enters the map only if the look succeeds, so a thread gone before its first look is not
      // listed.
      thread_record& target = it != threads.end() ? it->second : record;
      if (look_at_thread(process + "/task/" + std::to_string(tid), target) && it == threads.end()) {
        threads.emplace(tid, std::move(record));
      }
    }
    // Wake-up times are counted from the start, not from the end of the round, so the time spent
    // reading does not add up: with 10 ms, rounds aim at 0, 10, 20 and so on. After a late round
    // the next one follows at once.
    next += interval;
    std::this_thread::sleep_until(next);
  } while (std::chrono::steady_clock::now() - start < duration);

  std::string report;
  report += "Analysis of sampling " + without_line_feed(*command) + " (pid " + std::to_string(pid) +
            ") every " + std::to_string(interval.count()) + " milliseconds\n";
  report += "Process:         " + without_line_feed(*command) + " [" + std::to_string(pid) + "]\n";
  report += "Path:            " + path + "\n";
  report += "Date/Time:       " + started + "\n";
  report += "Duration:        " + std::to_string(duration.count()) + " milliseconds\n";
  report += "Samples:         " + std::to_string(samples) + "\n";
  report += "Threads:         " + std::to_string(threads.size()) + "\n";
  if (process_ended) report += "The process ended during sampling.\n";
  for (const auto& [tid, record] : threads) {
    report += "\nThread " + std::to_string(tid) + " \"" + record.name + "\": seen in " +
              std::to_string(record.seen) + " of " + std::to_string(samples) + " samples\n";
    for (const auto& [state, count] : by_count(record.states)) {
      report += "    state " + state + ": " + std::to_string(count) + "\n";
    }
    for (const auto& [channel, count] : by_count(record.wait_channels)) {
      report += "    waiting in " + channel + ": " + std::to_string(count) + "\n";
    }
    if (record.kernel_stacks.empty()) {
      report += "    kernel stack: not readable\n";
    }
    for (const auto& [stack, count] : by_count(record.kernel_stacks)) {
      report += "    kernel stack, seen " + std::to_string(count) + " times:\n";
      size_t begin = 0;
      while (begin < stack.size()) {
        size_t end = stack.find('\n', begin);
        if (end == std::string::npos) end = stack.size();
        report += "        " + stack.substr(begin, end - begin) + "\n";
        // Steps over the line feed. For "a\nb\n" begin goes 0, 2, 4, and the loop ends without an
        // extra blank line.
        begin = end + 1;
      }
    }
  }
  return report;
}

bool process_exists(pid_t pid) { return list_threads(pid).has_value(); }

int open_report(const std::string& path, std::string& error) {
  // O_NOFOLLOW makes open fail when the last part of the path is a link, so O_TRUNC does not empty
  // the link's target. The mode counts only for a new file and is cut by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
  return fd;
}

bool write_report(int fd, const std::string& path, const std::string& report, std::string& error) {
  size_t done = 0;
  // write may take only part of the text: of 5000 bytes with 4096 written, the next call gets the
  // remaining 904.
  while (done < report.size()) {
    const ssize_t wrote = ::write(fd, report.data() + done, report.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // The message is built before close, which could change errno.
      error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result counts too. The
  // descriptor is used up on success and failure alike; the caller must not close it again.
  if (::close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kelv::compat::sample
