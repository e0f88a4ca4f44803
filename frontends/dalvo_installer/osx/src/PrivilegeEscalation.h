#pragma once
// Relaunching the installer with administrator rights.
//
// `authorize` asks the authorization service for the administrator right and the right to modify
// system daemons (the user may be asked and the call blocks until they answer).
// `elevateCurrentProcess` then copies the running application bundle, and the named side files
// beside it, into a fresh root-owned folder in the system's temporary folder, checks that the
// copy is code-identical to the program that is running (same cdhash as at start-up, a valid
// signature of the same signer, the same bundle identifier), and submits the copy's executable
// as a launchd job in the system domain, so that it runs as root while this process quits.
//
// The object owns its authorization (freed by cleanAuth and the destructor). Everything runs on
// the caller's thread and blocks it; one object per attempt, never shared between threads.
// Failures are written to the system log and answered with false; nothing throws and nothing is
// undone: the staging folder and whatever was copied into it stay, after success and failure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compat/security/code.h"

namespace PrivilegeHelper {

class PrivilegeEscalation {
 public:
  using Data = std::vector<std::uint8_t>;

  PrivilegeEscalation();
  virtual ~PrivilegeEscalation();
  PrivilegeEscalation(const PrivilegeEscalation&) = delete;
  PrivilegeEscalation& operator=(const PrivilegeEscalation&) = delete;

  // True when both rights were granted; replaces an earlier authorization.
  virtual bool authorize();
  void cleanAuth();

  // True when the root copy was submitted; `sideFiles` are names of files beside the bundle.
  virtual bool elevateCurrentProcess(const std::vector<std::string>& sideFiles,
                                     const std::string& language);

  // Runs the tool (through tool_path) with the authorization and returns once its output has
  // ended; true when it was started. Its exit status is not looked at.
  bool callElevated(const std::string& toolPath, const std::vector<std::string>& arguments);
  // Removes an earlier job of the installer's label, then submits `programPath` to run at once.
  bool callElevated2(const std::string& programPath, const std::vector<std::string>& arguments,
                     const std::optional<std::map<std::string, std::string>>& environment);
  // "/bin/cp -R -L -f source destination"; false for a null path or when cp did not start.
  bool copyElevated(const char* source, const char* destination);

  // A real folder (not a link to one) owned by root that group and others cannot write.
  static bool folderValid(const char* path);
  // The bundle is code-identical to the running program and carries its bundle identifier.
  static bool binaryValid(const std::string& bundlePath);
  static Data getCDHash(kelv::compat::security::SecCodeRef code);
  static Data getCurrentProcessCDHash();

 private:
  kelv::compat::security::AuthorizationRef m_auth = nullptr;
};

}  // namespace PrivilegeHelper
