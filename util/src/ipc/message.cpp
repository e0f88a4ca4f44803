/*
 * Converts messages between their two fields and the wire form. The parsing constructor checks
 * each length against the bytes left before it assigns a field, and reports bad input by throwing.
 * Serialize instead returns an empty vector for fields that have no wire form. The other
 * constructors accept any fields, so an empty one shows up only when the message is serialized.
 */
#include "ipc/message.h"

#include <stdexcept>

#include "ipc/detail/length_field.h"

namespace kelv::ipc {
namespace {

using detail::kLengthField;
using detail::read_length;
constexpr std::uint64_t kLongestField = 0xFFFFFFFFull;

void append_field(std::vector<std::uint8_t>& out, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  // Most significant byte first: a field of 258 bytes is preceded by 0, 0, 1, 2.
  out.push_back(std::uint8_t(n >> 24));
  out.push_back(std::uint8_t(n >> 16));
  out.push_back(std::uint8_t(n >> 8));
  out.push_back(std::uint8_t(n));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

Message::Message(std::string_view protocol, std::string_view payload)
    : m_protocol(protocol), m_payload(payload) {}

Message::Message(std::string_view protocol, std::string&& payload)
    : m_protocol(protocol), m_payload(std::move(payload)) {}

Message::Message(std::string&& protocol, std::string&& payload)
    : m_protocol(std::move(protocol)), m_payload(std::move(payload)) {}

Message::Message(const std::vector<std::uint8_t>& bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) throw std::invalid_argument("Empty buffer");
  const std::uint8_t* p = bytes.data();
  const std::size_t protocol = n < kLengthField ? 0 : read_length(p);
  // The size test comes first because n - kLengthField would wrap around for fewer than four
  // bytes.
  if (n < kLengthField || protocol == 0 || protocol > n - kLengthField) {
    throw std::invalid_argument("Partial buffer (protocol is partial)");
  }
  // The check above leaves n at least protocol + 4, so this catches only a buffer that ends right
  // after the name; one to three further bytes count as a partial payload.
  if (n <= protocol + kLengthField)
    throw std::invalid_argument("Partial buffer (payload is absent)");
  // For "ab" and "xyz", n is 13 and protocol 2, so rest is 7 and the payload length 3 exactly fits
  // the bytes after its field.
  const std::size_t rest = n - protocol - kLengthField;
  const std::size_t payload = rest < kLengthField ? 0 : read_length(p + kLengthField + protocol);
  if (rest < kLengthField || payload == 0 || payload > rest - kLengthField) {
    throw std::invalid_argument("Partial buffer (payload is partial)");
  }
  m_protocol.assign(reinterpret_cast<const char*>(p + kLengthField), protocol);
  m_payload.assign(reinterpret_cast<const char*>(p + 2 * kLengthField + protocol), payload);
}

std::vector<std::uint8_t> Message::Serialize() const { return Serialize(m_protocol, m_payload); }

std::vector<std::uint8_t> Message::Serialize(std::string_view protocol, std::string_view payload) {
  // A length field holds the low 32 bits of a size: a longer field would be written corrupt.
  if (protocol.empty() || payload.empty() || protocol.size() > kLongestField ||
      payload.size() > kLongestField) {
    return {};
  }
  std::vector<std::uint8_t> out;
  out.reserve(2 * kLengthField + protocol.size() + payload.size());
  append_field(out, protocol);
  append_field(out, payload);
  return out;
}

bool operator==(const Message& a, const Message& b) {
  return a.GetProtocolView() == b.GetProtocolView() && a.GetPayloadView() == b.GetPayloadView();
}

bool operator!=(const Message& a, const Message& b) { return !(a == b); }

namespace helpers {

// Unlike Message::Serialize, an empty field is accepted here and gives four zero bytes.
std::vector<std::uint8_t> Serialize(std::string_view field) {
  std::vector<std::uint8_t> out;
  out.reserve(kLengthField + field.size());
  append_field(out, field);
  return out;
}

}  // namespace helpers
}  // namespace kelv::ipc
