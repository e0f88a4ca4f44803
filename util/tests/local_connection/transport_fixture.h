#pragma once
// Shared pieces of the local transport's tests: an event loop on a thread of its own, a log sink
// that records, and a connection joined to a raw socket the test drives by hand.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_connection/connection_impl.h"
#include "local_connection/log.h"

namespace kelv::local_connection::testing {

using Bytes = std::vector<std::uint8_t>;

// What the settings give for a maximum of 0.
inline constexpr std::uint64_t kDefaultMaximum = 0xFFFFFFFEull;

// Lines as "<level>|<text>", shared with the test after the sink was handed over.
struct recorded_lines {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  bool contains(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
};

class recording_sink : public Log::SinkInterface {
 public:
  explicit recording_sink(std::shared_ptr<recorded_lines> lines) : m_lines(std::move(lines)) {}
  void message(Log::Level level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_lines->mutex);
    m_lines->lines.push_back(Log::toString(level) + "|" + text);
  }

 private:
  std::shared_ptr<recorded_lines> m_lines;
};

class event_loop {
 public:
  event_loop() : m_thread([this] { context.run(); }) {}
  ~event_loop() {
    m_guard.reset();
    context.stop();
    m_thread.join();
  }
  asio::io_context context;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_guard{
      context.get_executor()};
  std::thread m_thread;
};

// A connection on `loop` whose socket is one end of a socket pair; `raw` is the other end.
struct joined_connection {
  std::shared_ptr<impl::ConnectionImpl> connection;
  int raw = -1;
  std::shared_ptr<recorded_lines> log = std::make_shared<recorded_lines>();
  std::atomic<int> closes{0};

  joined_connection(event_loop& loop, std::uint64_t maximum,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::bad_alloc();
    connection = impl::ConnectionImpl::create(
        loop.context, maximum, [this](std::shared_ptr<Connection>) { ++closes; }, timeout);
    connection->socket().assign(asio::local::stream_protocol(), pair[0]);
    connection->add_log_sink(std::make_unique<recording_sink>(log));
    raw = pair[1];
  }
  ~joined_connection() {
    if (raw >= 0) ::close(raw);
  }

  // One read's result, waited for at most 10 s.
  std::pair<ErrorCode, Bytes> read() {
    auto done = std::make_shared<std::promise<std::pair<ErrorCode, Bytes>>>();
    auto result = done->get_future();
    connection->async_read([done](ErrorCode code, const Bytes& data) {
      done->set_value({code, data});
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "read did not complete";
      return {ErrorCode(-1), {}};
    }
    return result.get();
  }

  ErrorCode write(const Bytes& data) {
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto result = done->get_future();
    connection->async_write(data, [done](ErrorCode code) { done->set_value(code); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "write did not complete";
      return ErrorCode(-1);
    }
    return result.get();
  }

  void send_raw(const Bytes& bytes) const {
    ASSERT_EQ(::write(raw, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Bytes receive_raw(std::size_t count) const {
    Bytes out(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::read(raw, out.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  void close_raw() {
    ::close(raw);
    raw = -1;
  }
};

// The resident memory of this process in KiB (VmRSS of /proc/self/status), or -1.
inline long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline Bytes frame_of(const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kelv::local_connection::testing
