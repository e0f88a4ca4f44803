#pragma once
// Cuts complete IPC messages out of a byte stream however it was split into chunks.
//
// `MessageReaderBase<TMessage, TReader>` keeps the bytes not yet consumed and a queue of complete
// messages; `TReader` supplies the parser policy:
//   std::unique_ptr<TMessage> MakeMessage(const std::uint8_t* data, std::size_t& size)
//     a message from the start of `data` and `size` reduced to the bytes after it, or null with
//     `size` untouched while no complete message is there;
//   bool ShowsZeroLength(const std::uint8_t* data, std::size_t size)
//     whether the bytes at `data` already show a length field of 0, which no message has.
// A stream whose next record shows such a length can never yield another message: the reader
// drops what it holds, stays broken (`IsBroken()`) and keeps nothing from later chunks. Messages
// queued before stay to be popped; the owner closes such a link.
//
// Not synchronised: the owner serialises Parse, Size, Pop and IsBroken. Movable, not copyable.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ipc/message.h"

namespace kelv::ipc {

template <typename TMessage, typename TReader>
class MessageReaderBase {
 public:
  MessageReaderBase() = default;
  MessageReaderBase(MessageReaderBase&& other) noexcept
      : m_cache(std::move(other.m_cache)),
        m_queue(std::move(other.m_queue)),
        m_broken(other.m_broken) {
    other.m_cache.clear();
    other.m_queue.clear();
    other.m_broken = false;
  }
  MessageReaderBase& operator=(MessageReaderBase&& other) noexcept {
    if (this != &other) {
      m_cache = std::move(other.m_cache);
      m_queue = std::move(other.m_queue);
      m_broken = other.m_broken;
      other.m_cache.clear();
      other.m_queue.clear();
      other.m_broken = false;
    }
    return *this;
  }
  MessageReaderBase(const MessageReaderBase&) = delete;
  MessageReaderBase& operator=(const MessageReaderBase&) = delete;

  // Appends `bytes` and queues every complete message; true when this call queued one. False for
  // an empty chunk, and for every chunk once the stream is broken.
  bool Parse(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() || m_broken) return false;
    m_cache.insert(m_cache.end(), bytes.begin(), bytes.end());
    auto& reader = static_cast<TReader&>(*this);
    std::size_t position = 0;
    std::size_t remaining = m_cache.size();
    std::size_t count = 0;
    while (remaining > 0) {
      std::size_t left = remaining;
      auto message = reader.MakeMessage(m_cache.data() + position, left);
      if ((message && left >= remaining) || (!message && left > remaining)) {
        throw std::runtime_error("MakeMessage returned invalid size!");
      }
      if (!message) {
        if (reader.ShowsZeroLength(m_cache.data() + position, remaining)) {
          m_broken = true;
          m_cache.clear();
          m_cache.shrink_to_fit();
          return false;
        }
        break;
      }
      m_queue.push_back(std::move(message));
      ++count;
      position += remaining - left;
      remaining = left;
    }
    ShiftCache(remaining);
    return count > 0;
  }

  // The oldest queued message; only while Size() is not 0.
  TMessage Pop() {
    std::unique_ptr<TMessage> head = std::move(m_queue.front());
    m_queue.pop_front();
    return TMessage(std::move(*head));
  }

  std::size_t Size() const { return m_queue.size(); }
  bool IsBroken() const { return m_broken; }

  // Keeps the last `left` bytes of the cache, moved to its front.
  void ShiftCache(std::size_t left) {
    if (left >= m_cache.size()) return;
    std::copy(m_cache.end() - static_cast<std::ptrdiff_t>(left), m_cache.end(), m_cache.begin());
    m_cache.resize(left);
  }

 protected:
  ~MessageReaderBase() = default;

 private:
  std::vector<std::uint8_t> m_cache;
  std::deque<std::unique_ptr<TMessage>> m_queue;
  bool m_broken = false;
};

class MessageReader : public MessageReaderBase<Message, MessageReader> {
 public:
  // Throws std::invalid_argument "Buffer null pointer" for a null `data`.
  std::unique_ptr<Message> MakeMessage(const std::uint8_t* data, std::size_t& size);
  bool ShowsZeroLength(const std::uint8_t* data, std::size_t size) const;
};

}  // namespace kelv::ipc
