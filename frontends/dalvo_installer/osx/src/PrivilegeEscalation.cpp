#include "PrivilegeEscalation.h"

#include "log/log.h"

namespace PrivilegeHelper {

PrivilegeEscalation::PrivilegeEscalation() = default;
PrivilegeEscalation::~PrivilegeEscalation() = default;

bool PrivilegeEscalation::authorize() {
  KELV_LOG_ERROR("PrivilegeEscalation: authorization is not available\n");
  return false;
}

bool PrivilegeEscalation::elevateCurrentProcess(const std::vector<std::string>& /*sideFiles*/,
                                                const std::string& /*language*/) {
  KELV_LOG_ERROR("PrivilegeEscalation: relaunching as root is not available\n");
  return false;
}

}  // namespace PrivilegeHelper
