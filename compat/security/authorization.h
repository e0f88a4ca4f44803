#pragma once
// Authorization Services: obtaining rights and running a tool with administrator rights, through
// the kelv-launchd daemon (compat/launchd/daemon.h).
//
// An authorization is one connection to the daemon: rights obtained on it belong to it alone and
// end when it is freed. The daemon's policy decides (grant, deny, or ask on its terminal).
// Statuses are the Mac's: 0, -60005 denied, -60006 cancelled, -60007 interaction not allowed,
// -60008 internal (no daemon), -60031 the tool could not be started.
//
// One thread at a time per authorization. Nothing throws but allocation.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kelv::compat::launchd {
class Channel;
}

namespace kelv::compat::security {

using OSStatus = std::int32_t;
using AuthorizationFlags = std::uint32_t;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 2;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 16;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

struct AuthorizationItem {
  const char* name = nullptr;
  std::size_t valueLength = 0;
  void* value = nullptr;
  std::uint32_t flags = 0;
};

struct AuthorizationRights {
  std::uint32_t count = 0;
  AuthorizationItem* items = nullptr;
};

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// Connects to the daemon. Initial rights and an environment are not supported (pass null).
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const void* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);
// Asks the daemon for the rights. A copy of the granted rights is not made (pass null).
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const void* environment, AuthorizationFlags flags,
                                 AuthorizationRights** granted);
// Closes the connection; its rights end. Null is fine.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// The privileged-execution entry point. Unlike the Mac's, it takes the child's working folder:
// the caller never has to change its own. The tool must be an absolute path; `arguments` is a
// null-terminated list (the tool is not part of it). On success *pipe reads the child's output
// and writes its input; the caller closes it.
using ExecuteWithPrivileges = OSStatus (*)(AuthorizationRef authorization, const char* tool,
                                           AuthorizationFlags options, char* const* arguments,
                                           const char* working_directory, std::FILE** pipe);

// Looked up afresh on every call: null when no daemon answers.
ExecuteWithPrivileges find_execute_with_privileges();

// The child behind a pipe from ExecuteWithPrivileges (the Mac answers F_GETOWN of the pipe);
// -1 when the pipe is not one of this authorization's.
pid_t privileged_child(AuthorizationRef authorization, std::FILE* pipe);

// waitpid(pid, status, WNOHANG) for a privileged child: the pid, with the raw wait status in
// *status, once it has ended; 0 while it runs; -1 when the daemon is gone or the pid unknown.
pid_t poll_privileged_child(AuthorizationRef authorization, pid_t pid, int* status);

// The daemon connection an authorization is, for further requests made on its rights (job
// submission); null for null. Owned by the authorization.
launchd::Channel* authorization_channel(AuthorizationRef authorization);

}  // namespace kelv::compat::security
