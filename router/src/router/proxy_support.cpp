#include "router/proxy_support.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "kelv/common_protocol/message.pb.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "router/request.h"
#include "router/router.h"
#include "router/routing_table.h"

namespace kelv::router::proxy_support {

std::string escaped(std::string_view bytes) {
  constexpr std::size_t k_limit = 256;
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < k_limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > k_limit) out += "...";
  return out;
}

bool read_message_id(const std::string& text, std::uint64_t& id) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  id = value;
  return true;
}

void complete_unreachable(const std::shared_ptr<request>& waiting) {
  KELV_LOG_ERROR("UNREACHABLE: %s\n", waiting->description().c_str());
  waiting->complete_with_error(kelv::protocol::Result_Code_UNREACHABLE, "");
}

void complete_unanswered(const std::shared_ptr<request>& waiting) {
  KELV_LOG_INFO("UNREACHABLE: %s\n", waiting->description().c_str());
  waiting->complete_with_error(kelv::protocol::Result_Code_UNREACHABLE, "");
}

bool decode_message(const std::string& payload, kelv::protocol::Message& out) {
  if (payload.empty()) {
    KELV_LOG_ERROR("The response is empty!\n");
    return false;
  }
  if (!out.ParseFromString(payload)) {
    KELV_LOG_ERROR("Failed to deserialize '%s'!\n", escaped(payload).c_str());
    return false;
  }
  KELV_LOG_INFO("proxy received %s %s\n", kelv::protocol::Message_Verb_Name(out.verb()).c_str(),
                out.path().c_str());
  KELV_LOG_INFO("  Full Message: %s\n", kelv::util::protobuf::to_string(out, false, true).c_str());
  return true;
}

void resend_broadcast(const payload_table& registrations, const kelv::protocol::Message& message) {
  if (!registrations.count(
          payload_table::to_key(kelv::protocol::Message_Verb_BROADCAST, message.path()))) {
    KELV_LOG_DEBUG("Broadcast for %s not subscribed to; dropped\n", message.path().c_str());
    return;
  }
  if (router::s_instance) router::s_instance->send_message(message, {});
}

std::shared_ptr<request> take_answered(std::map<std::uint64_t, std::shared_ptr<request>>& pending,
                                       const kelv::protocol::Message& reply) {
  if (reply.msg_id().empty()) {
    KELV_LOG_ERROR("The message has no msg_id field!\n");
    return nullptr;
  }
  std::uint64_t id = 0;
  if (!read_message_id(reply.msg_id(), id)) {
    KELV_LOG_ERROR("Reply with msg_id '%s' is not a 64-bit decimal number; dropped\n",
                   escaped(reply.msg_id()).c_str());
    return nullptr;
  }
  auto found = pending.find(id);
  if (found == pending.end()) {
    KELV_LOG_ERROR("Received message with id %lld, but there's no request pending for it!\n",
                   static_cast<long long>(id));
    return nullptr;
  }
  auto answered = std::move(found->second);
  pending.erase(found);
  return answered;
}

}  // namespace kelv::router::proxy_support
