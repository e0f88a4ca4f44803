/*
 * Runs the client's connection attempts on one event-loop thread. start() posts the first attempt
 * and then starts the thread; the attempt creates one connection, and connectStep() tries it,
 * again after each polling interval, until it connects, gives up or is stopped. stop() posts the
 * shutdown to the same loop and joins the thread, so the connection, the timer and the stop flag
 * need no lock.
 */
#include "local_connection/local_client_impl.h"

#include <asio/post.hpp>
#include <chrono>

#include "local_connection/connection_impl.h"
#include "local_connection/platform_osx.h"

namespace kelv::local_connection {

void sendFail(FailureCallback callback, ClientConnectionError error) {
  if (callback) callback(error);
}

namespace impl {

LocalClientImpl::LocalClientImpl(ConnectionConfig config)
    : m_settings(std::move(config)), m_retryTimer(m_context) {}

// Handlers on the thread use this object's members, so the thread is joined before they are
// destroyed.
LocalClientImpl::~LocalClientImpl() { stop(); }

void LocalClientImpl::addLogSink(std::unique_ptr<Log::SinkInterface> sink) {
  m_log.addSink(std::move(sink));
}

bool LocalClientImpl::start(const ConnectedCallback& connected, const FailureCallback& failed) {
  if (m_running || !connected) return false;
  ConnectedCallback wrapper = [this, connected](std::shared_ptr<Connection> connection) {
    // Kept so that stop() can close it; the reset in stop() runs on the loop thread too.
    m_connection = connection;
    connected(std::move(connection));
  };
  // A stopped loop runs again only after a restart.
  m_context.restart();
  m_log.send(Log::Info, "LocalClientImpl::start(): posting initial connection attempt.");
  // Nothing posted runs before the thread below enters run(), so the flag and the guard set next
  // are in place for the first attempt.
  asio::post(m_context, [this, wrapper, failed] { initialAttempt(wrapper, failed); });
  m_stopConnecting = false;
  m_workGuard = std::make_shared<WorkGuard>(m_context.get_executor());
  m_log.send(Log::Info, "LocalClientImpl::start(): starting thread.");
  try {
    m_thread = std::thread([this] {
      m_log.send(Log::Info, "LocalClientImpl::thread: about to run context.");
      m_context.run();
      m_log.send(Log::Info, "LocalClientImpl::thread: finished running.");
    });
  } catch (...) {
    // m_running is still false here, so a later stop() would return early and not release the
    // guard.
    m_workGuard.reset();
    throw;
  }
  m_running = true;
  return true;
}

void LocalClientImpl::initialAttempt(const ConnectedCallback& connected,
                                     const FailureCallback& failed) {
  m_log.send(Log::Info, "LocalClientImpl::callback: creating new connection.");
  auto connection = ConnectionImpl::create(m_context, m_settings.maximumBufferSize(), nullptr,
                                           std::chrono::milliseconds(m_settings.frameTimeout()));
  m_log.send(Log::Info, "LocalClientImpl::callback: posting async connect...");
  connectStep(connection, connected, failed);
}

void LocalClientImpl::connectStep(const std::shared_ptr<Connection>& connection,
                                  const ConnectedCallback& connected,
                                  const FailureCallback& failed) {
  if (m_stopConnecting) {
    m_log.send(Log::Info,
               "LocalClientImpl::asyncConnect(): m_stopConnecting is TRUE => getting out.");
    return;
  }
  const auto error = platform::connectToServer(connection, m_settings);
  if (!error) {
    connected(connection);
    return;
  }
  sendFail(failed, *error);
  const std::int64_t interval = m_settings.pollingInterval();
  // An interval of 0 or less allows a single attempt. The loop then idles on its work guard, and
  // start() returns false until stop() has been called.
  if (interval < 1) {
    m_log.send(Log::Error, "LocalClientImpl::asyncConnection(): failed to connect. Giving up.");
    return;
  }
  m_log.send(Log::Info, m_log.format("Client failed to connect: polling again in %ld ms",
                                     static_cast<long>(interval)));
  // Saturates instead of overflowing the clock for very long intervals.
  const auto now = asio::steady_timer::clock_type::now();
  // The comparison below is made in milliseconds because turning a huge interval into clock ticks
  // could itself overflow. With a 64-bit nanosecond clock at most about 9.2e12 ms remain, so 1e13
  // ms becomes time_point::max() while 500 ms becomes now + 500 ms.
  const auto most = asio::steady_timer::clock_type::time_point::max() - now;
  const auto wait = std::chrono::milliseconds(interval);
  m_retryTimer.expires_at(wait > std::chrono::duration_cast<std::chrono::milliseconds>(most)
                              ? asio::steady_timer::clock_type::time_point::max()
                              : now + wait);
  m_retryTimer.async_wait([this, connection, connected, failed](const asio::error_code& e) {
    if (e == asio::error::operation_aborted) return;
    connectStep(connection, connected, failed);
  });
}

bool LocalClientImpl::stop() {
  if (!m_running) return false;
  asio::post(m_context, [this] {
    // Cancelling cannot call back a timer handler that is already queued; connectStep() checks
    // this flag and drops such a retry.
    m_stopConnecting = true;
    m_retryTimer.cancel();
    if (m_connection) {
      m_connection->close();
      m_connection.reset();
    }
    m_workGuard.reset();
  });
  if (m_thread.joinable()) m_thread.join();
  m_running = false;
  return true;
}

}  // namespace impl

LocalClient::LocalClient(ConnectionConfig config)
    : m_impl(std::make_unique<impl::LocalClientImpl>(std::move(config))) {}
LocalClient::~LocalClient() = default;
void LocalClient::addLogSink(std::unique_ptr<Log::SinkInterface> sink) {
  m_impl->addLogSink(std::move(sink));
}
bool LocalClient::start(const ConnectedCallback& connected, const FailureCallback& failed) {
  return m_impl->start(connected, failed);
}
// sendFail() skips the empty callback, so failures show only in the log.
bool LocalClient::start(const ConnectedCallback& connected) { return m_impl->start(connected, {}); }
bool LocalClient::stop() { return m_impl->stop(); }

bool LocalClient::onLoopThread() const { return m_impl->onLoopThread(); }

}  // namespace kelv::local_connection
