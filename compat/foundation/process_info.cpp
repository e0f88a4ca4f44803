#include "compat/foundation/process_info.h"

#include <unistd.h>

#include <climits>
#include <tuple>

namespace kelv::compat::foundation {

OperatingSystemVersion operating_system_version() { return host_facts().os_version; }

bool is_operating_system_at_least_version(const OperatingSystemVersion& version) {
  const OperatingSystemVersion have = operating_system_version();
  return std::tie(have.major, have.minor, have.patch) >=
         std::tie(version.major, version.minor, version.patch);
}

std::string host_localized_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace kelv::compat::foundation
