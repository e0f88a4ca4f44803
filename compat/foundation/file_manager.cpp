/*
 * Answers folder and home queries by composing path text below the host root, keeping no state
 * between calls. A folder query runs one switch per requested domain, and its user domain rests on
 * the effective user's home. A home query asks the password database whether the user exists, then
 * builds the path from the account name rather than the recorded home.
 */
#include "compat/foundation/file_manager.h"

#include <pwd.h>
#include <unistd.h>

#include "compat/core/host.h"

namespace kelv::compat::foundation {
namespace {

std::string home_of(const std::string& name) {
  if (name == "root") return host_path("/var/root");
  return host_path("/Users/" + name);
}

// sysconf gives -1 when the system names no limit, hence the 64 KiB fallback.
std::vector<char> pw_buffer() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 65536);
}

// The folder below a home (user domain) or the root (local domain); "" when none there.
std::string folder(unsigned long kind, bool user_domain) {
  const std::string base = user_domain ? home_directory_for_current_user() : host_root();
  switch (kind) {
    case kApplicationDirectory:
      return base + "/Applications";
    case kLibraryDirectory:
      return base + "/Library";
    case kUserDirectory:
      // The empty text makes urls_for_directory leave this domain out of its list.
      return user_domain ? std::string() : base + "/Users";
    case kDesktopDirectory:
      return user_domain ? base + "/Desktop" : std::string();
    case kCachesDirectory:
      return base + "/Library/Caches";
    case kApplicationSupportDirectory:
      return base + "/Library/Application Support";
    default:
      return {};
  }
}

}  // namespace

// With kind 5 and mask 3 the result is the home's Library, then the root's.
std::vector<std::string> urls_for_directory(unsigned long kind, unsigned long mask) {
  std::vector<std::string> urls;
  if (mask & kUserDomainMask) {
    if (std::string f = folder(kind, true); !f.empty()) urls.push_back(std::move(f));
  }
  if (mask & kLocalDomainMask) {
    if (std::string f = folder(kind, false); !f.empty()) urls.push_back(std::move(f));
  }
  // The system domain holds only the system's own applications.
  if ((mask & kSystemDomainMask) && kind == kApplicationDirectory) {
    urls.push_back(host_root() + "/System/Applications");
  }
  return urls;
}

std::string home_directory_for_current_user() {
  // Root is answered before the lookup, so it needs no password entry.
  const uid_t uid = ::geteuid();
  if (uid == 0) return home_of("root");
  std::vector<char> buffer = pw_buffer();
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return host_path("/var/empty");
  }
  // pw_name points into buffer, so the path must be built before buffer goes away.
  return home_of(found->pw_name);
}

std::optional<std::string> home_directory_for_user(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer = pw_buffer();
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  // An account with user id 0 gets root's home, whatever its name.
  return home_of(found->pw_uid == 0 ? "root" : name);
}

}  // namespace kelv::compat::foundation
