/*
 * Turns the text the kernel shows under /proc into process ids, records and single status fields.
 * Every function opens its source anew and keeps nothing, so a caller that lists the ids and then
 * asks for a record must expect some of them to be gone. process_record parses the one-line stat
 * file itself, while process_ignores_signal builds on process_status_field.
 */
#include "compat/libsystem/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kelv::compat::libsystem {

std::vector<pid_t> list_all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    // /proc also holds entries such as "self" and "meminfo". The cast matters because isdigit is
    // undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::optional<ProcessRecord> process_record(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With "42 (a) b) S 1 ..." the first ")" would end inside the name; the last one leaves " S 1
  // ...".
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
  // cmajflt, utime, stime, cutime, cstime, priority, nice, threads, itrealvalue, starttime.
  const char* cursor = text.c_str() + close_paren + 1;
  ProcessRecord record;
  record.pid = pid;
  while (*cursor == ' ') ++cursor;
  if (*cursor == '\0') return std::nullopt;
  record.state = *cursor++;
  // Counting starts at the state as field 1, so the parent is 2 and the start time 20. The fields
  // between are parsed only to move the cursor past them.
  for (int field = 2; field <= 20; ++field) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(cursor, &end, 10);
    // Negative fields (priority, nice) parse too; only a field that is no number fails.
    if (end == cursor) return std::nullopt;
    if (field == 2) record.parent = static_cast<pid_t>(value);
    if (field == 20) record.start_time = value;
    cursor = end;
  }
  return record;
}

std::optional<std::string> process_status_field(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = key + ":";
  for (std::string line; std::getline(status, line);) {
    // The colon is part of the prefix, so a key does not match a longer one that begins with it.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const auto start = line.find_first_not_of(" \t", prefix.size());
    // A line with nothing after its key gives an empty string, which differs from the missing
    // line's nullopt.
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

bool process_ignores_signal(pid_t pid, int signal) {
  const auto mask = process_status_field(pid, "SigIgn");
  if (!mask || signal < 1 || signal > 64) return false;
  // The mask is hexadecimal with signal 1 in the lowest bit: signal 13 is bit 12, set in a mask of
  // 1000. The range check above keeps the shift below 64.
  const unsigned long long bits = std::strtoull(mask->c_str(), nullptr, 16);
  return (bits >> (signal - 1)) & 1ULL;
}

}  // namespace kelv::compat::libsystem
