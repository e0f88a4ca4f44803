#pragma once
// Every address the update pipeline fetches from, built from a channel (its pipeline_host and
// name) and the application name. Hosts are configuration values; none is built in.
//
// Pure functions of their arguments (the OS piece is the platform's short name, "osx"); they never
// fail and may run on any thread. Only the update and details documents are requested with the
// headers of Canary::headers; access-group documents and depot capsules go without them.

#include <string>
#include <vector>

namespace kelv::protocol::updates {
class Channel;
class Depot;
}  // namespace kelv::protocol::updates

namespace kelv::pipeline::urls {

// The non-empty parts joined with single slashes: where one part ends with "/" and the next
// begins with one, one of them goes; where neither has one, one is put in. Only the two
// characters that meet are looked at.
std::string url_join(const std::vector<std::string>& parts);

// host / "pipeline/v2/update" / application / OS short name / channel name.
std::string channel_base_url(const kelv::protocol::updates::Channel& channel,
                             const std::string& application);
// The update document: channel_base_url + "/update.json".
std::string check_url(const kelv::protocol::updates::Channel& channel,
                      const std::string& application);
// The details document: channel_base_url + "/details.json".
std::string details_url(const kelv::protocol::updates::Channel& channel,
                        const std::string& application);
// host + "/pipeline/v2/access/" + uuid + "/content.json", concatenated as they are.
std::string access_group_url(const kelv::protocol::updates::Channel& channel,
                             const std::string& group_uuid);
// host + "/pipeline/v2/access/" + uuid + "/iat.json", concatenated as they are.
std::string last_modified_url(const kelv::protocol::updates::Channel& channel,
                              const std::string& group_uuid);
// A depot's capsule: its url unchanged when it holds "://"; below the host's server part when it
// begins with "/"; else below channel_base_url. An empty url gives "".
std::string depot_url(const kelv::protocol::updates::Channel& channel,
                      const std::string& application, const kelv::protocol::updates::Depot& depot);
// The scheme and authority of a host text: up to the first "/" after "://" (or the first "/"
// without a scheme).
std::string server_url(const std::string& host);

}  // namespace kelv::pipeline::urls
