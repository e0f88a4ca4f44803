/*
 * Carries messages over an endpoint proxy's link in both directions and keeps the requests that
 * arrive while the link is not ready. On the way out a message gets a numeric id as its msg_id and
 * is serialised, bare or inside an IPC frame; on the way back a payload is parsed and a reply's
 * msg_id finds the waiting request in the caller's pending map. held_requests is a queue in
 * deadline order with a single alarm, and a generation number ties each alarm callback to the
 * alarm that started it. No lock is taken here for the map or the queue, so callers must hold
 * their own.
 */
#include "router/proxy_support.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <utility>

#include "ipc/message.h"
#include "kelv/common_protocol/message.pb.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "router/request.h"
#include "router/router.h"
#include "router/routing_table.h"
#include "timer/timer.h"

namespace kelv::router::proxy_support {

namespace {
constexpr std::string_view k_protocol = "protobuf";
}

std::string escaped(std::string_view bytes) {
  // Counts input bytes, not output: 256 unprintable bytes become 1024 characters, plus the dots if
  // input was cut.
  constexpr std::size_t k_limit = 256;
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < k_limit; ++i) {
    // Where char is signed, a byte such as 0xE9 would be negative, print as FFFFFFE9 and be cut to
    // \xFF by the five-byte buffer.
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

// " -12ab" gives 12, as the sign is skipped and not applied. `id` is written only on success.
bool read_message_id(const std::string& text, std::uint64_t& id) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161 a next
    // digit 5 is accepted (the 64-bit maximum), while 6 lowers the bound to 1844674407370955160
    // and is refused.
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
  // Protobuf reads zero bytes as a message with no fields set, so without this test an empty
  // response could pass as a real one.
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
  // The key uses the BROADCAST verb whatever verb the message itself carries.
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
  // Moved out before the erase destroys the entry. With the entry gone, a second reply with the
  // same id ends in the "no request pending" branch.
  auto answered = std::move(found->second);
  pending.erase(found);
  return answered;
}

namespace {

// msg_id is field 1 and fields are written in number order: its record (tag, one-byte length,
// digits) followed by the rest of a message without msg_id is the serialised message with that
// id. Writes it at `out` (payload_size bytes, see below); false when the message cannot be.
constexpr std::uint8_t k_msg_id_tag = (1 << 3) | 2;

// Expects a message without msg_id. Id "42" and 100 bytes of other fields give 2 + 2 + 100 = 104.
std::size_t payload_size(const kelv::protocol::Message& message, const std::string& id_text) {
  return 2 + id_text.size() + message.ByteSizeLong();
}

bool write_payload(const kelv::protocol::Message& message, const std::string& id_text,
                   std::uint8_t* out, std::size_t size) {
  // `size` must come from payload_size for the same message and id. A 64-bit id has at most 20
  // digits, so its length fits the single length byte.
  const std::size_t rest = size - 2 - id_text.size();
  // SerializeToArray takes its size as an int.
  if (rest > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  out[0] = k_msg_id_tag;
  out[1] = static_cast<std::uint8_t>(id_text.size());
  std::copy(id_text.begin(), id_text.end(), out + 2);
  return message.SerializeToArray(out + 2 + id_text.size(), static_cast<int>(rest));
}

}  // namespace

std::string forwarded_payload(const kelv::protocol::Message& message, std::uint64_t id) {
  const std::string id_text = std::to_string(id);
  // Putting a record in front would leave two msg_id fields, and a protobuf parser keeps the last
  // one, here the old id. The message is therefore copied and its id replaced.
  if (!message.msg_id().empty()) {
    kelv::protocol::Message copy = message;
    copy.set_msg_id(id_text);
    return copy.SerializeAsString();
  }
  std::string payload(payload_size(message, id_text), '\0');
  if (!write_payload(message, id_text, reinterpret_cast<std::uint8_t*>(payload.data()),
                     payload.size())) {
    return {};
  }
  return payload;
}

std::vector<std::uint8_t> forwarding_frame(const kelv::protocol::Message& message,
                                           std::uint64_t id) {
  if (!message.msg_id().empty()) {
    return kelv::ipc::Message::Serialize(k_protocol, forwarded_payload(message, id));
  }
  const std::string id_text = std::to_string(id);
  const std::size_t payload = payload_size(message, id_text);
  // The frame stores this length in four bytes.
  if (payload > std::numeric_limits<std::uint32_t>::max()) return {};
  std::vector<std::uint8_t> frame;
  // The 8 is two four-byte lengths. A payload of 104 bytes gives 8 + 8 + 104 = 120, reserved at
  // once so that the later appends do not reallocate.
  frame.reserve(8 + k_protocol.size() + payload);
  const auto append_length = [&frame](std::size_t n) {
    // Highest byte first: 300 is written as 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(std::uint8_t(n >> shift));
  };
  append_length(k_protocol.size());
  frame.insert(frame.end(), k_protocol.begin(), k_protocol.end());
  append_length(payload);
  const std::size_t at = frame.size();
  frame.resize(at + payload);
  if (!write_payload(message, id_text, frame.data() + at, payload)) return {};
  return frame;
}

void log_forwarded(const kelv::protocol::Message& message, std::uint64_t id) {
  if (!kelv::log::logger_for(kelv::log::level::info)) return;
  kelv::protocol::Message sent = message;
  sent.set_msg_id(std::to_string(id));
  KELV_LOG_INFO("Forwarded via proxy: %s %s\n%s\n",
                kelv::protocol::Message_Verb_Name(sent.verb()).c_str(), sent.path().c_str(),
                kelv::util::protobuf::to_string(sent, true, true).c_str());
}

held_requests::held_requests(std::string alarm_name, std::chrono::milliseconds hold,
                             std::function<void(std::uint64_t)> on_alarm)
    : m_alarm_name(std::move(alarm_name)), m_hold(hold), m_on_alarm(std::move(on_alarm)) {}

held_requests::~held_requests() = default;

// After close the request is still queued but no alarm will expire it; take_all is then the way to
// get it back.
void held_requests::hold(std::shared_ptr<request> waiting, retired_timers& retired) {
  m_held.push_back({clock::now() + m_hold, std::move(waiting)});
  arm(retired);
}

// With 1.2 ms left the interval is 2 ms; a deadline already past gives 0 instead of a negative
// interval.
void held_requests::arm(retired_timers& retired) {
  if (m_closed) return;
  if (m_held.empty()) {
    drop_alarm(retired);
    return;
  }
  if (m_armed) return;
  // A spent timer can still be in m_timer after expire. Retiring it also raises the generation,
  // which must happen before the new alarm copies the number.
  drop_alarm(retired);
  // Rounded up: an alarm never runs before the deadline it waits for.
  const auto interval =
      std::max(std::chrono::ceil<std::chrono::milliseconds>(m_held.front().deadline - clock::now()),
               std::chrono::milliseconds(0));
  const std::uint64_t generation = m_generation;
  // The lambda holds copies of the callback and the generation, not a pointer to this object.
  m_timer = utils::timer::SingleShotTimer::CreateSingleShotWithInterval(
      interval, [on_alarm = m_on_alarm, generation] { on_alarm(generation); }, m_alarm_name, true);
  m_armed = true;
}

// Does not re-arm: the caller calls arm afterwards if requests may remain. The spent timer stays
// in m_timer, since this runs inside its callback and destroying it would wait for that same
// callback.
bool held_requests::expire(std::uint64_t generation,
                           std::vector<std::shared_ptr<request>>& expired) {
  if (generation != m_generation || !m_armed) return false;
  m_armed = false;
  const auto now = clock::now();
  // Stops at the first entry not yet due, as those behind it are due no earlier.
  while (!m_held.empty() && m_held.front().deadline < now) {
    expired.push_back(std::move(m_held.front().waiting));
    m_held.pop_front();
  }
  return true;
}

void held_requests::drop_alarm(retired_timers& retired) {
  // A callback already waiting for the owner's lock carries the old number, so expire turns it
  // away.
  ++m_generation;
  m_armed = false;
  if (m_timer) retired.push_back(std::move(m_timer));
}

std::vector<std::shared_ptr<request>> held_requests::take_all(retired_timers& retired) {
  drop_alarm(retired);
  std::vector<std::shared_ptr<request>> all;
  all.reserve(m_held.size());
  for (auto& entry : m_held) all.push_back(std::move(entry.waiting));
  // The entries now hold null pointers, so they must not stay in the queue.
  m_held.clear();
  return all;
}

void held_requests::close(retired_timers& retired) {
  m_closed = true;
  drop_alarm(retired);
}

}  // namespace kelv::router::proxy_support
