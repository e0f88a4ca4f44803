#pragma once
// The websocket library's logging policy: its access-log and error-log lines go to the process's
// default logger instead of standard output.
//
// websocket_logger offers the interface of the library's basic logger (a static set of the
// channels that may ever be selected, a dynamic set of those selected, tests and writes) and
// writes through raw_logger::write, which picks the level from the log's kind (the
// hint its constructor gets) and the channel. Every method may be called from any thread; the
// masks are guarded by the logger's own mutex. Nothing throws.

#include <cstdint>
#include <mutex>
#include <string>

#include <websocketpp/concurrency/basic.hpp>
#include <websocketpp/logger/levels.hpp>

namespace websocketpp::log {

class raw_logger {
 public:
  // `hint`: channel_type_hint::access (1) or channel_type_hint::error (2).
  explicit raw_logger(std::uint32_t hint) : m_channel_type_hint(hint) {}
  virtual ~raw_logger() = default;

  // One line "[<name>] <message>\n", without a source location, at the level for this log's kind
  // and `channel`: info for an access log; for an error log trace (devel), info (library, info),
  // warn (warning), critical (fatal), error (everything else). Nothing while no default logger
  // exists.
  void write(unsigned channel, const char* name, const char* message) const;

 protected:
  std::uint32_t m_channel_type_hint;
};

template <typename concurrency, typename names>
class websocket_logger : public raw_logger {
 public:
  explicit websocket_logger(channel_type_hint::value hint = channel_type_hint::access)
      : raw_logger(hint) {}
  // `channels`: the only channels that can ever be selected. The library passes its compile-time
  // set here and skips building the text of any other channel: its devel channel of the access
  // log would otherwise format every byte received in hexadecimal, to have it dropped.
  explicit websocket_logger(level channels,
                            channel_type_hint::value hint = channel_type_hint::access)
      : raw_logger(hint), m_static_channels(channels) {}

  void set_channels(level channels) {
    if (channels == names::none) {
      clear_channels(names::all);
      return;
    }
    scoped_lock_type lock(m_lock);
    m_dynamic_channels |= (channels & m_static_channels);
  }

  void clear_channels(level channels) {
    scoped_lock_type lock(m_lock);
    m_dynamic_channels &= ~channels;
  }

  void write(level channel, const std::string& message) { write(channel, message.c_str()); }

  void write(level channel, const char* message) {
    scoped_lock_type lock(m_lock);
    if (!dynamic_test(channel)) return;
    raw_logger::write(channel, names::channel_name(channel), message);
  }

  constexpr bool static_test(level channel) const { return (channel & m_static_channels) != 0; }
  bool dynamic_test(level channel) { return (channel & m_dynamic_channels) != 0; }

 protected:
  using scoped_lock_type = typename concurrency::scoped_lock_type;
  using mutex_type = typename concurrency::mutex_type;
  mutex_type m_lock;

 private:
  const level m_static_channels = 0xffffffff;  // every channel unless the constructor narrows it
  level m_dynamic_channels = 0;
};

}  // namespace websocketpp::log
