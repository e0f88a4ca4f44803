#pragma once
// The system log of a Mac process, as the platform's logging call writes it where no log daemon
// takes the lines: one line "<time> <process>[<pid>] <text>" on standard error, never on standard
// output (which may carry a program's answer to its caller).
//
// The time is UTC in ISO 8601 form with milliseconds ("2026-12-17T07:38:30.123Z"); the process
// name is the running executable's file name. A line feed is added unless the text ends with one.
// The line goes out in one write, so lines of several threads never interleave. Errors writing
// are ignored. Any thread.

#include <string>

namespace kelv::compat::foundation {

void system_log(const std::string& text);

}  // namespace kelv::compat::foundation
