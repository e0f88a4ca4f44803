#pragma once
// ServiceManagement: submitting a launchd job to the system domain and removing one, through the
// kelv-launchd daemon (compat/launchd/jobs.h), on the connection of an authorization that holds
// "com.apple.ServiceManagement.daemons.modify" (or whose process runs as root).
//
// The calls block until the daemon answered; SMJobRemove with `wait` returns once the job has
// ended (SIGTERM, SIGKILL after the daemon's grace). The submitted job belongs to the daemon and
// outlives the caller. Failures are false with the daemon's reason in `*error` (when given).
// One thread at a time per authorization. Nothing throws but allocation.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compat/security/authorization.h"

namespace kelv::compat::servicemanagement {

inline constexpr char kSMDomainSystemLaunchd[] = "system";

// The job dictionary of a submission.
struct JobDictionary {
  std::string label;                   // "Label"
  std::string program;                 // "Program": a path of this machine, run as it is
  std::vector<std::string> arguments;  // "ProgramArguments"
  bool run_at_load = false;            // "RunAtLoad"
  // "EnvironmentVariables", present only when given.
  std::optional<std::map<std::string, std::string>> environment;
};

bool SMJobSubmit(const std::string& domain, const JobDictionary& job,
                 security::AuthorizationRef authorization, std::string* error);

bool SMJobRemove(const std::string& domain, const std::string& label,
                 security::AuthorizationRef authorization, bool wait, std::string* error);

}  // namespace kelv::compat::servicemanagement
