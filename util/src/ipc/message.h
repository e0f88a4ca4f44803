#pragma once
// An IPC message: a protocol name that tells the receiver how to read the payload, and the payload,
// both any bytes. Wire form: 4-byte big-endian length of the name, the name, 4-byte big-endian
// length of the payload, the payload; neither length is 0 and each field is shorter than 4 GiB.
//
// A plain value: copy it, move it, compare it. Nothing here is synchronised.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::ipc {

class Message {
 public:
  Message(std::string_view protocol, std::string_view payload);
  Message(std::string_view protocol, std::string&& payload);
  Message(std::string&& protocol, std::string&& payload);
  // Parses one message from the start of `bytes` (bytes after it are ignored). Throws
  // std::invalid_argument when the buffer holds no complete, valid message.
  explicit Message(const std::vector<std::uint8_t>& bytes);

  std::string GetProtocol() const { return m_protocol; }
  std::string GetPayload() const { return m_payload; }
  const std::string& GetProtocolView() const { return m_protocol; }
  const std::string& GetPayloadView() const { return m_payload; }

  std::vector<std::uint8_t> Serialize() const;
  // The wire form; empty when a part is empty or 4 GiB or longer (such a message has none).
  static std::vector<std::uint8_t> Serialize(std::string_view protocol, std::string_view payload);

 private:
  std::string m_protocol;
  std::string m_payload;
};

bool operator==(const Message& a, const Message& b);
bool operator!=(const Message& a, const Message& b);

namespace helpers {
// The 4-byte big-endian length of `field` (its low 32 bits) followed by its bytes.
std::vector<std::uint8_t> Serialize(std::string_view field);
}  // namespace helpers

}  // namespace kelv::ipc
