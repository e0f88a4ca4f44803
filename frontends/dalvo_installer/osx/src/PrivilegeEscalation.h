#pragma once
// Relaunching the installer with administrator rights: `authorize` asks the system for the
// rights, `elevateCurrentProcess` starts a copy of the running application as root (with side
// files copied along and the interface language passed on) so that the first process can quit.
//
// This build carries no escalation road yet: both calls answer failure without asking anyone, so
// a caller takes its declined branch at once. Main thread or a background thread; one object per
// attempt.

#include <string>
#include <vector>

namespace PrivilegeHelper {

class PrivilegeEscalation {
 public:
  PrivilegeEscalation();
  virtual ~PrivilegeEscalation();
  PrivilegeEscalation(const PrivilegeEscalation&) = delete;
  PrivilegeEscalation& operator=(const PrivilegeEscalation&) = delete;

  // True when the rights were granted.
  virtual bool authorize();
  // True when the root copy was submitted; `sideFiles` are names of files beside the bundle.
  virtual bool elevateCurrentProcess(const std::vector<std::string>& sideFiles,
                                     const std::string& language);
};

}  // namespace PrivilegeHelper
