#pragma once
// Feeds one input to the IPC reader and to Message(bytes), checking what must always hold. The
// first two bytes choose the chunk sizes; the rest is the stream. Used by the fuzz target and by
// the test that replays its seeds. A broken promise throws std::logic_error; only the documented
// std::invalid_argument of Message(bytes) is caught.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ipc/message_reader.h"

namespace kelv::ipc::fuzzing {

// Returns the number of messages popped.
inline std::size_t feed_reader(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t first = 1 + data[0] % 64;
  const std::size_t later = 1 + data[1];
  const std::vector<std::uint8_t> stream(data + 2, data + size);

  MessageReader reader;
  std::vector<std::uint8_t> popped;
  std::size_t messages = 0;
  bool broken = false;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(at == 0 ? first : later, stream.size() - at);
    const std::vector<std::uint8_t> chunk(stream.begin() + at, stream.begin() + at + n);
    at += n;
    const std::size_t before = reader.Size();
    const bool queued = reader.Parse(chunk);
    if (broken && (queued || reader.Size() != before || !reader.IsBroken())) {
      throw std::logic_error("a broken reader took more input");
    }
    if (queued && reader.Size() == before) throw std::logic_error("true without a message");
    broken = reader.IsBroken();
    while (reader.Size() > 0) {
      const Message message = reader.Pop();
      const auto bytes = message.Serialize();
      if (bytes.empty()) throw std::logic_error("a popped message has no wire form");
      popped.insert(popped.end(), bytes.begin(), bytes.end());
      ++messages;
    }
    if (popped.size() > stream.size() ||
        !std::equal(popped.begin(), popped.end(), stream.begin())) {
      throw std::logic_error("popped messages differ from the bytes consumed");
    }
  }

  try {
    const Message whole(stream);
    const auto bytes = whole.Serialize();
    if (bytes.size() > stream.size() || !std::equal(bytes.begin(), bytes.end(), stream.begin())) {
      throw std::logic_error("Message(bytes) differs from its bytes");
    }
  } catch (const std::invalid_argument&) {
  }
  return messages;
}

}  // namespace kelv::ipc::fuzzing
