#pragma once
// Helpers shared by the endpoint proxies (internal to the router library).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelv::router {

class request;

namespace proxy_support {

// Printable ASCII as is, any other byte as \xNN; at most 256 bytes, then "...".
std::string escaped(std::string_view bytes);
// A reply's msg_id: leading white space and a sign skipped, then the leading digits; anything
// after them is ignored. False without digits or beyond 64 bits.
bool read_message_id(const std::string& text, std::uint64_t& id);
// Logs error "UNREACHABLE: <description>" and completes the request UNREACHABLE, empty text.
void complete_unreachable(const std::shared_ptr<request>& waiting);
// Logs the same at info: requests a closed link can no longer answer.
void complete_unanswered(const std::shared_ptr<request>& waiting);

}  // namespace proxy_support
}  // namespace kelv::router
