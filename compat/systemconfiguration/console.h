#pragma once
// Who sits at the console, and the window-server session of the calling process.
//
// The console user is the host facts' `console_user` (absent: nobody is logged in); its ids come
// from the password database. This machine has no window server, so the session of a process is
// modelled on a Mac's: a process has a session dictionary when a console user is named and the
// process runs as root or as that user (its effective user id); the dictionary names that user
// and says on-console and login-done. Nothing is cached; every call reads the current host facts.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kelv::compat::systemconfiguration {

// The console user's name, with its user and group id when asked and known to the password
// database (unknown: both -1 as uid_t/gid_t). Nothing when nobody is logged in.
std::optional<std::string> copy_console_user(uid_t* uid = nullptr, gid_t* gid = nullptr);

// The keys of a session dictionary that the suite reads.
struct SessionDictionary {
  std::string user_name;                // "kCGSSessionUserNameKey"
  std::optional<std::int32_t> user_id;  // "kCGSSessionUserIDKey"; none for an unknown user
  bool on_console = false;              // "kCGSSessionOnConsoleKey"
  bool login_done = false;              // "kCGSessionLoginDoneKey"
};

// The calling process's session dictionary, or nothing (see above).
std::optional<SessionDictionary> copy_current_session_dictionary();

}  // namespace kelv::compat::systemconfiguration
