#pragma once
// The fatal-signal handler and the crash markers it leaves.
//
// One handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, installed when the first client
// registers and taken out (the previous dispositions restored) when the last one leaves. It runs
// on an alternate signal stack of the thread that installed it, does only async-signal-safe work
// (backtrace() is called once at installation so that its library is loaded then), writes a
// marker file into every registered database folder, restores the previous disposition and
// raises the signal again, so the process ends as it would have without us.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::crashclient::detail {

// Registers a database folder (its descriptor is duplicated); gives a slot, or -1 when every
// slot is taken.
int register_crash_marker(int database_fd);
void unregister_crash_marker(int slot);

struct crash_record {
  int signal = 0;
  std::vector<std::uintptr_t> frames;  // innermost first
};

// Reads and deletes the marker of a database folder; nothing when there is none.
std::optional<crash_record> take_crash_marker(int database_fd);

// "SIGSEGV" and the like; "signal <n>" for others.
std::string signal_name(int signal);

}  // namespace kelv::compat::crashclient::detail
