#pragma once
// The kernel's process list and process records, as the Mac's process-information calls give
// them, read from /proc.
//
// Each call reads /proc afresh; a process may end between two calls, so every answer may be
// stale at once. Nothing throws but allocation; any thread may call.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::libsystem {

// Every process id, in the order /proc lists them.
std::vector<pid_t> list_all_pids();

// What the kernel records about one process.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
  // One letter as /proc shows it: 'R', 'S', 'Z' (ended, not yet reaped), ...
  char state = '?';
  // Clock ticks after boot when the process started: with the pid it names one process, so a
  // reused id shows as a different start time.
  std::uint64_t start_time = 0;
};

// The record of `pid`; nothing when no such process exists or its record cannot be read.
// The command name in the record may hold any byte, blanks and parentheses included: the fields
// are read after its last ")".
std::optional<ProcessRecord> process_record(pid_t pid);

// The text after "<key>:" on its line of /proc/<pid>/status (blanks before it left out); nothing
// when the process or the line is missing.
std::optional<std::string> process_status_field(pid_t pid, const std::string& key);

// Whether the process has set `signal` to be ignored ("SigIgn" of its status); false when unknown.
bool process_ignores_signal(pid_t pid, int signal);

}  // namespace kelv::compat::libsystem
