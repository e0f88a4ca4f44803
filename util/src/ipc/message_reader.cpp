/*
 * Parses the record at the front of the bytes that MessageReaderBase has cached. MakeMessage
 * returns null both for an incomplete record and for a zero length. Parse therefore calls
 * ShowsZeroLength after a null, to tell a stream that needs more bytes from one that is broken.
 */
#include "ipc/message_reader.h"

#include <string>

#include "ipc/detail/length_field.h"

namespace kelv::ipc {
namespace {

using detail::kLengthField;
using detail::read_length;

}  // namespace

std::unique_ptr<Message> MessageReader::MakeMessage(const std::uint8_t* data, std::size_t& size) {
  if (data == nullptr) throw std::invalid_argument("Buffer null pointer");
  const std::size_t n = size;
  if (n < kLengthField) return nullptr;
  const std::size_t protocol = read_length(data);
  if (protocol == 0 || protocol > n - kLengthField) return nullptr;
  if (n - (protocol + kLengthField) < kLengthField) return nullptr;
  const std::size_t payload = read_length(data + kLengthField + protocol);
  if (payload == 0 || payload > n - protocol - 2 * kLengthField) return nullptr;
  // With 18 bytes cached and a 13-byte record in front, size becomes 5, and Parse advances by the
  // difference.
  size = n - (protocol + 2 * kLengthField + payload);
  return std::make_unique<Message>(
      std::string(reinterpret_cast<const char*>(data + kLengthField), protocol),
      std::string(reinterpret_cast<const char*>(data + 2 * kLengthField + protocol), payload));
}

bool MessageReader::ShowsZeroLength(const std::uint8_t* data, std::size_t size) const {
  if (size < kLengthField) return false;
  const std::size_t protocol = read_length(data);
  if (protocol == 0) return true;
  // The payload's length has not fully arrived, so nothing can be decided yet.
  if (size < protocol + 2 * kLengthField) return false;
  return read_length(data + kLengthField + protocol) == 0;
}

}  // namespace kelv::ipc
