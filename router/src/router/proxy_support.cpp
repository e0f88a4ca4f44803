#include "router/proxy_support.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "kelv/common_protocol/message.pb.h"
#include "log/log.h"
#include "router/request.h"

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

}  // namespace kelv::router::proxy_support
