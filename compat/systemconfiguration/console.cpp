/*
 * Answers who is at the console from the host facts and the password database, and derives from
 * that whether the calling process has a session. The session query builds on the user query, so
 * both see the same rules for unknown users.
 */
#include "compat/systemconfiguration/console.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "compat/core/host_facts.h"

namespace kelv::compat::systemconfiguration {
namespace {

// The strings of the returned entry point into `buffer`, which therefore belongs to the caller. A
// lookup error and a missing name both give nothing.
std::optional<passwd> lookup(const std::string& name, std::vector<char>& buffer) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion; 64 KiB is used then.
  buffer.resize(suggested > 0 ? static_cast<std::size_t>(suggested) : 65536);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return entry;
}

}  // namespace

std::optional<std::string> copy_console_user(uid_t* uid, gid_t* gid) {
  std::optional<std::string> user = host_facts().console_user;
  // With nobody logged in, `uid` and `gid` are left untouched.
  if (!user) return std::nullopt;
  if (uid || gid) {
    std::vector<char> buffer;
    const auto entry = lookup(*user, buffer);
    if (uid) *uid = entry ? entry->pw_uid : static_cast<uid_t>(-1);
    if (gid) *gid = entry ? entry->pw_gid : static_cast<gid_t>(-1);
  }
  return user;
}

std::optional<SessionDictionary> copy_current_session_dictionary() {
  uid_t uid = static_cast<uid_t>(-1);
  std::optional<std::string> user = copy_console_user(&uid);
  if (!user) return std::nullopt;
  const uid_t self = ::geteuid();
  // Root passes even when the user's id is unknown; other processes need a known id equal to their
  // own.
  if (self != 0 && (uid == static_cast<uid_t>(-1) || self != uid)) return std::nullopt;
  SessionDictionary session;
  session.user_name = *user;
  if (uid != static_cast<uid_t>(-1)) session.user_id = static_cast<std::int32_t>(uid);
  session.on_console = true;
  session.login_done = true;
  return session;
}

}  // namespace kelv::compat::systemconfiguration
