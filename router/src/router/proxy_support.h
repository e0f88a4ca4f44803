#pragma once
// Helpers shared by the endpoint proxies (internal to the router library).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kelv::protocol {
class Message;
}

namespace kelv::router {

class request;
class payload_table;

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

// A payload from the remote read into `out`, with the "proxy received" lines; false (and the
// error line logged) when it is empty or cannot be read.
bool decode_message(const std::string& payload, kelv::protocol::Message& out);
// Re-sends a remote's broadcast into the router when its path is a harvested broadcast path;
// others are dropped with a debug line, and so is everything while no router exists.
void resend_broadcast(const payload_table& registrations, const kelv::protocol::Message& message);
// The request a reply answers, taken out of `pending`; null (and the error line logged) when the
// reply has no usable msg_id or nothing waits under it.
std::shared_ptr<request> take_answered(std::map<std::uint64_t, std::shared_ptr<request>>& pending,
                                       const kelv::protocol::Message& reply);

}  // namespace proxy_support
}  // namespace kelv::router
