/*
 * Builds request addresses as plain text from a channel's host and name, an application name and a
 * group or depot. Update and details documents share one base address made by url_join(), which
 * also serves depots with relative urls. Access-group addresses are concatenated directly, so
 * slashes at the end of the host are kept there.
 */
#include "requests/urls.h"

#include "kelv/common_protocol/updates.pb.h"
#include "system_info/system_info.h"

namespace kelv::pipeline::urls {

namespace {
constexpr char kUpdatePath[] = "pipeline/v2/update";
constexpr char kAccessPath[] = "/pipeline/v2/access/";
}  // namespace

std::string url_join(const std::vector<std::string>& parts) {
  std::string joined;
  const std::string* previous = nullptr;
  for (const auto& part : parts) {
    // Skipped parts leave previous untouched, so "a", "", "b" still gives "a/b".
    if (part.empty()) continue;
    if (previous) {
      const bool ends = previous->back() == '/';
      const bool begins = part.front() == '/';
      if (ends && begins) {
        // For "a/" and "/b" the slash already in joined goes, and appending the part gives "a/b".
        joined.pop_back();
      } else if (!ends && !begins) {
        joined.push_back('/');
      }
    }
    joined += part;
    previous = &part;
  }
  return joined;
}

std::string channel_base_url(const kelv::protocol::updates::Channel& channel,
                             const std::string& application) {
  return url_join({channel.pipeline_host(), kUpdatePath, application,
                   kelv::platform::SystemInfo::OSShortName(), channel.name()});
}

std::string check_url(const kelv::protocol::updates::Channel& channel,
                      const std::string& application) {
  return channel_base_url(channel, application) + "/update.json";
}

std::string details_url(const kelv::protocol::updates::Channel& channel,
                        const std::string& application) {
  return channel_base_url(channel, application) + "/details.json";
}

std::string access_group_url(const kelv::protocol::updates::Channel& channel,
                             const std::string& group_uuid) {
  return channel.pipeline_host() + kAccessPath + group_uuid + "/content.json";
}

std::string last_modified_url(const kelv::protocol::updates::Channel& channel,
                              const std::string& group_uuid) {
  return channel.pipeline_host() + kAccessPath + group_uuid + "/iat.json";
}

std::string depot_url(const kelv::protocol::updates::Channel& channel,
                      const std::string& application, const kelv::protocol::updates::Depot& depot) {
  const std::string& url = depot.url();
  // Tested first because front() on an empty string is undefined.
  if (url.empty()) return {};
  if (url.find("://") != std::string::npos) return url;
  if (url.front() == '/') return url_join({server_url(channel.pipeline_host()), url});
  return url_join({channel_base_url(channel, application), url});
}

std::string server_url(const std::string& host) {
  if (host.empty()) return {};
  const auto scheme = host.find("://");
  // Skipping the three characters of "://" keeps its slashes from being taken for the start of the
  // path.
  const auto from = scheme == std::string::npos ? 0 : scheme + 3;
  const auto slash = host.find('/', from);
  return slash == std::string::npos ? host : host.substr(0, slash);
}

}  // namespace kelv::pipeline::urls
