/*
 * Carries out authorization calls as JSON requests over a daemon connection that the authorization
 * object holds. Requests are answered with a status number, which status_of extracts. Running a
 * tool also brings back a descriptor and a process id; the object remembers both, so that a caller
 * can go from the pipe to the child and then poll for its end. Exits arrive as events on the same
 * connection and are gathered only while polling, so a child's end stays unnoticed until
 * poll_privileged_child is called.
 */
#include "compat/security/authorization.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "compat/launchd/channel.h"

namespace kelv::compat::security {

struct AuthorizationOpaqueRef {
  explicit AuthorizationOpaqueRef(launchd::Channel c) : channel(std::move(c)) {}
  launchd::Channel channel;
  std::map<int, pid_t> children;  // pipe descriptor -> child
  // An exit waits here until its own pid is polled for, so one poll may store the ends of several
  // children.
  std::map<pid_t, int> ended;     // child -> raw wait status
  bool closed = false;

  void take_event(const nlohmann::json& event) {
    if (event.value("event", "") != "exit") return;
    const auto pid = event.find("pid");
    const auto status = event.find("wait_status");
    if (pid == event.end() || !pid->is_number_integer()) return;
    ended[pid->get<pid_t>()] =
        status != event.end() && status->is_number_integer() ? status->get<int>() : 0;
  }
};

namespace {

// Reduces a reply to its status: no reply, or one without an integer "status", becomes
// errAuthorizationInternal, while {"status": -60005} gives -60005.
OSStatus status_of(const std::optional<launchd::Message>& reply) {
  if (!reply) return errAuthorizationInternal;
  const auto status = reply->body.find("status");
  if (status == reply->body.end() || !status->is_number_integer()) return errAuthorizationInternal;
  return status->get<OSStatus>();
}

OSStatus execute_with_privileges(AuthorizationRef authorization, const char* tool,
                                 AuthorizationFlags, char* const* arguments,
                                 const char* working_directory, std::FILE** pipe) {
  if (!authorization) return errAuthorizationInvalidRef;
  if (!tool) return errAuthorizationToolExecuteFailure;
  std::vector<std::string> list;
  // A null `arguments` gives an empty list, just like one that holds only the terminator.
  for (char* const* argument = arguments; argument && *argument; ++argument) {
    list.emplace_back(*argument);
  }
  nlohmann::json request{{"op", "execute"}, {"tool", tool}, {"arguments", list}};
  if (working_directory) request["working_directory"] = working_directory;
  auto reply = authorization->channel.request(request);
  // status_of turns a missing reply into an error, so past the next line `reply` may be
  // dereferenced.
  const OSStatus status = status_of(reply);
  if (status != errAuthorizationSuccess) return status;
  const auto pid = reply->body.find("pid");
  // A success without a descriptor or an integer pid is unusable and counts as an internal error.
  if (!reply->descriptor || pid == reply->body.end() || !pid->is_number_integer()) {
    return errAuthorizationInternal;
  }
  const int fd = reply->descriptor.get();
  std::FILE* stream = ::fdopen(fd, "r+");
  if (!stream) return errAuthorizationInternal;
  // The descriptor is released only after fdopen has succeeded, because from then on fclose closes
  // it. Released earlier, it would have no owner if fdopen failed.
  reply->descriptor.release();
  authorization->children[fd] = pid->get<pid_t>();
  if (pipe) {
    *pipe = stream;
  } else {
    std::fclose(stream);
  }
  return errAuthorizationSuccess;
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights*, const void*, AuthorizationFlags,
                             AuthorizationRef* authorization) {
  if (!authorization) return errAuthorizationInvalidRef;
  // *authorization is written only on success; on failure the caller's variable keeps its old
  // value.
  auto channel = launchd::Channel::connect();
  if (!channel) return errAuthorizationInternal;
  *authorization = new AuthorizationOpaqueRef(std::move(*channel));
  return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const void*, AuthorizationFlags flags, AuthorizationRights**) {
  if (!authorization) return errAuthorizationInvalidRef;
  std::vector<std::string> names;
  // Null rights send an empty list. A right without a name is sent as an empty string, so the
  // names keep their positions.
  for (std::uint32_t i = 0; rights && i < rights->count; ++i) {
    names.emplace_back(rights->items[i].name ? rights->items[i].name : "");
  }
  return status_of(
      authorization->channel.request({{"op", "copy_rights"}, {"rights", names}, {"flags", flags}}));
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
  delete authorization;
  return errAuthorizationSuccess;
}

launchd::Channel* authorization_channel(AuthorizationRef authorization) {
  return authorization ? &authorization->channel : nullptr;
}

ExecuteWithPrivileges find_execute_with_privileges() {
  // The connection made here serves only as a test and is dropped at once; the returned function
  // uses the connection of the authorization passed to it.
  return launchd::Channel::connect() ? &execute_with_privileges : nullptr;
}

pid_t privileged_child(AuthorizationRef authorization, std::FILE* pipe) {
  if (!authorization || !pipe) return -1;
  // Ask before closing the pipe, since fileno needs an open stream. Once a poll has reported the
  // child's end, its entry is gone and the answer is -1.
  const auto found = authorization->children.find(::fileno(pipe));
  return found == authorization->children.end() ? -1 : found->second;
}

pid_t poll_privileged_child(AuthorizationRef authorization, pid_t pid, int* status) {
  if (!authorization) return -1;
  auto& channel = authorization->channel;
  // Events already queued on the channel are taken first, then those that can still be received.
  while (!channel.events().empty()) {
    authorization->take_event(channel.events().front().body);
    channel.events().pop_front();
  }
  while (!authorization->closed) {
    bool closed = false;
    auto message = channel.try_receive(closed);
    // Recorded before the message is tested, so a last message that comes together with the close
    // is still taken, and later polls do not receive again.
    if (closed) authorization->closed = true;
    if (!message) break;
    authorization->take_event(message->body);
  }
  // Looked up before the closed flag counts, so an exit that arrived before the connection ended
  // is still reported. For pid 812 with raw status 256 the call returns 812 and stores 256, which
  // WEXITSTATUS reads as 1.
  if (const auto found = authorization->ended.find(pid); found != authorization->ended.end()) {
    if (status) *status = found->second;
    authorization->ended.erase(found);
    // Like a reaped child, the pid is forgotten once reported, and polling for it again gives -1.
    std::erase_if(authorization->children,
                  [pid](const auto& entry) { return entry.second == pid; });
    return pid;
  }
  bool known = false;
  for (const auto& [fd, child] : authorization->children) known = known || child == pid;
  // 0 needs both a known child and an open connection; after a close no exit event can arrive, so
  // waiting on would not end.
  return !known || authorization->closed ? -1 : 0;
}

}  // namespace kelv::compat::security
