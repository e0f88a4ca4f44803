/*
 * Turns job submissions and removals into JSON requests for the launchd daemon, and its replies
 * into a bool and a reason. SMJobSubmit and SMJobRemove only build the request; ask sends it over
 * the authorization's channel and judges the reply for both.
 */
#include "compat/servicemanagement/service_management.h"

#include <nlohmann/json.hpp>

#include "compat/launchd/channel.h"

namespace kelv::compat::servicemanagement {
namespace {

using nlohmann::json;

// Succeeds only when a reply arrives that holds neither `error` nor `start_error`; the reason of a
// failure goes to `error` unless that is null.
bool ask(security::AuthorizationRef authorization, const std::string& domain, const json& request,
         std::string* error) {
  const auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (domain != kSMDomainSystemLaunchd) return fail("unsupported domain: " + domain);
  launchd::Channel* channel = security::authorization_channel(authorization);
  if (!channel) return fail("no authorization");
  const auto reply = channel->request(request);
  if (!reply) return fail("launchd is gone");
  if (const auto refusal = reply->body.find("error"); refusal != reply->body.end()) {
    return fail(refusal->is_string() ? refusal->get<std::string>() : "refused");
  }
  // A reply without `error` can still report a start that failed, and that counts as a failure of
  // the call too.
  if (const auto start = reply->body.find("start_error"); start != reply->body.end()) {
    return fail(start->is_string() ? start->get<std::string>() : "cannot start");
  }
  return true;
}

}  // namespace

bool SMJobSubmit(const std::string& domain, const JobDictionary& job,
                 security::AuthorizationRef authorization, std::string* error) {
  json dictionary{{"Label", job.label},
                  {"Program", job.program},
                  {"ProgramArguments", job.arguments},
                  {"RunAtLoad", job.run_at_load}};
  // An empty map is still sent, as an empty object; only an absent one leaves the key out.
  if (job.environment) dictionary["EnvironmentVariables"] = *job.environment;
  return ask(authorization, domain, json{{"op", "submit"}, {"job", dictionary}}, error);
}

bool SMJobRemove(const std::string& domain, const std::string& label,
                 security::AuthorizationRef authorization, bool, std::string* error) {
  // The daemon replies to a removal once the job has ended, so every removal waits.
  return ask(authorization, domain, json{{"op", "remove"}, {"label", label}}, error);
}

}  // namespace kelv::compat::servicemanagement
