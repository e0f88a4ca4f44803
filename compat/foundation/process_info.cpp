/*
 * Takes the version from the host facts and the names from the running system, giving an empty
 * string where gethostname or the password lookup finds nothing.
 */
#include "compat/foundation/process_info.h"

#include "compat/core/process_path.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <tuple>
#include <vector>

namespace kelv::compat::foundation {

OperatingSystemVersion operating_system_version() { return host_facts().os_version; }

bool is_operating_system_at_least_version(const OperatingSystemVersion& version) {
  const OperatingSystemVersion have = operating_system_version();
  return std::tie(have.major, have.minor, have.patch) >=
         std::tie(version.major, version.minor, version.patch);
}

std::string host_localized_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is withheld from gethostname, so the zeroed array stays terminated even when a long
  // name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string process_name() {
  const std::string path = current_executable_path();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path, even an empty
  // one, is returned.
  return path.substr(path.rfind('/') + 1);
}

std::string user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure, hence the fallback. The strings of `entry` point into
  // this buffer, so it must outlive the copy made on return.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return {};
  }
  return found->pw_name ? found->pw_name : "";
}

}  // namespace kelv::compat::foundation
