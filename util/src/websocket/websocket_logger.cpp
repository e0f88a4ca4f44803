/*
 * Sends lines of the websocket library's access and error logs to the process log, at a level
 * chosen from the log's kind and the channel.
 */
#include "websocket/websocket_logger.h"

#include "log/log.h"
#include "utils/string.h"

namespace websocketpp::log {
namespace {

kelv::log::level level_for(std::uint32_t hint, unsigned channel) {
  // The kind is tested before the channel because both logs number their channels from the same
  // bits: 1 is devel in the error log but connect in the access log.
  if (hint == channel_type_hint::access) return kelv::log::level::info;
  switch (channel) {
    case elevel::devel:
      return kelv::log::level::trace;
    case elevel::library:
    case elevel::info:
      return kelv::log::level::info;
    case elevel::warn:
      return kelv::log::level::warn;
    case elevel::fatal:
      return kelv::log::level::critical;
    default:
      return kelv::log::level::error;
  }
}

}  // namespace

void raw_logger::write(unsigned channel, const char* name, const char* message) const {
  const auto lvl = level_for(m_channel_type_hint, channel);
  if (auto logger = kelv::log::logger_for(lvl)) {
    kelv::log::write(*logger, lvl, nullptr, 0, nullptr,
                     utils::string::Format("[%s] %s\n", name ? name : "", message ? message : ""));
  }
}

}  // namespace websocketpp::log
