#pragma once
// Processes of the system: the current and parent ids, the executable of a process, the
// processes that run a given executable, and killing them.
//
// Every call asks the kernel afresh and keeps no state; any thread may call. Failure shows in the
// result (an empty list or path, false, 4294967295); nothing throws but allocation.
//
// An executable is named by the path the kernel records for the process, never by the short
// command name (which is cut at 15 bytes). By name, only the file-name part of that path
// compares: a full path given as the name matches nothing.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelv::util::platform {

// The calling process's id (written in decimal where names carry it).
std::int64_t process_id();

// The parent of `pid`; 4294967295 when no such process exists or its record cannot be read.
std::uint64_t parent_process_id_of(std::uint64_t pid);

// The executable path of `pid`; "" when it cannot be read.
std::string get_executable_path_by_process_id(pid_t pid);

// Every process whose executable's file name equals `name`, in the kernel's list order.
std::vector<pid_t> get_pid_by_process_name(const std::string& name);

// Every process whose executable path text equals `path` exactly (case and links count).
std::vector<pid_t> get_pid_by_executable_path(const std::string& path);

bool is_process_running(const std::string& name);
bool is_executable_running(const std::string& path);

// SIGKILL to one process; true when the signal was sent. Ids of 0 and below, which would reach a
// process group or every process, are refused (false).
bool kill(pid_t pid);

// SIGKILL to every process get_pid_by_process_name(name) finds, in its order; the ids reached.
std::vector<pid_t> kill(const std::string& name);

// Service control by name does not exist on this platform: nothing happens, false.
bool start_service(const std::string& name);
bool stop_service(const std::string& name);

}  // namespace kelv::util::platform
