#pragma once
// The system log: one line "<ISO time> <process name>[<pid>] <text>" to standard error, written
// with a single write so that lines of different threads and processes do not mix. The time is
// local, "%Y-%m-%dT%H:%M:%S.mmm" followed by the UTC offset. A text that already ends with a
// newline gets no second one. Never to standard output; any thread; nothing is thrown.

#include <string>

namespace kelv::compat::foundation {

void system_log(const std::string& text);

}  // namespace kelv::compat::foundation
