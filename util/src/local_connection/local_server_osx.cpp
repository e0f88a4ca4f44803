/*
 * Binds a local socket in the constructor and accepts clients on one event-loop thread. One accept
 * is pending at a time: accepted() deals with its result, listing, refusing or closing the client,
 * and then asks for the next with a new connection object. The list of connections is changed only
 * by handlers on that loop, which is why stop() posts its cleanup there before joining the thread.
 * A lasting accept error ends accepting but not the thread, so stop() is still needed before
 * another start().
 */
#include "local_connection/local_server_osx.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "local_connection/platform_osx.h"
#include "local_connection/security.h"

namespace kelv::local_connection::impl {
namespace {

constexpr int kBacklog = 128;
// Running out of descriptors makes the next accept fail at once as well, so retrying without a
// pause would keep the loop spinning.
constexpr std::chrono::milliseconds kRearmDelay(100);

// Accept errors that pass once descriptors or memory are freed, or that concern only the one
// client that gave up; accepting goes on after them.
bool isTransient(const asio::error_code& error) {
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// The name is checked before the path is built: "a/b" would point into another directory, and a
// NUL would cut the path short in system calls.
std::string checkedPath(const ConnectionConfigImpl& settings) {
  const std::string& name = settings.name();
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    throw std::invalid_argument("local socket name must not contain '/' or NUL");
  }
  const auto path = platform::socketFile(settings);
  if (!path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(),
                            "local socket path too long for " + name);
  }
  return *path;
}

}  // namespace

// The order matters: bind fails if a file is left at the path, the mode can be set only once bind
// has created the file, and no client can connect until listen, by which time the mode is in
// place.
LocalServerImpl::LocalServerImpl(ConnectionConfig config)
    : m_settings(std::move(config)), m_acceptor(m_context), m_rearmTimer(m_context) {
  const std::string path = checkedPath(m_settings);
  // Only a socket left by an earlier server goes; anything else makes the bind fail below.
  platform::preparePath(path);
  m_endpoint = asio::local::stream_protocol::endpoint(path);
  m_acceptor.open(m_endpoint.protocol());
  m_acceptor.set_option(asio::socket_base::reuse_address(true));
  m_acceptor.bind(m_endpoint);
  if (platform::adjustPermissions(path, m_settings.everyoneAccess()) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod of " + path);
  }
  m_acceptor.listen(kBacklog);
  m_onClose = [this](std::shared_ptr<Connection> connection) { removeConnection(connection); };
}

// Joins the thread before the members its handlers use are destroyed.
LocalServerImpl::~LocalServerImpl() { stop(); }

void LocalServerImpl::addLogSink(std::unique_ptr<Log::SinkInterface> sink) {
  m_log.addSink(std::move(sink));
}

// Each accepted client needs its own object, because the accept opens the socket inside it.
std::shared_ptr<Connection> LocalServerImpl::newConnection() {
  return ConnectionImpl::create(m_context, m_settings.maximumBufferSize(), m_onClose,
                                std::chrono::milliseconds(m_settings.frameTimeout()));
}

bool LocalServerImpl::start(const Callback& connected) {
  // m_started tells whether there is a thread to join. m_listening cannot, since it drops by
  // itself after a lasting accept error.
  if (m_started || m_listening || !connected) return false;
  m_log.send(Log::Info, "LocalServerImpl::start(): start listening for new connections.");
  m_context.restart();
  asyncAccept(newConnection(), connected);
  // Keeps run() from returning if accepting ends while no other work is pending.
  m_workGuard = std::make_shared<WorkGuard>(m_context.get_executor());
  std::mutex mutex;
  std::condition_variable released;
  int count = 1;
  m_thread = std::thread([&, this] {
    m_listening = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      --count;
      // The mutex, the condition and the count live in the frame of start(). Notifying under the
      // lock keeps start() from waking and destroying the condition before this call is done.
      released.notify_all();
    }
    m_context.run();
    m_listening = false;
  });
  std::unique_lock<std::mutex> lock(mutex);
  // If the thread got there first, count is already 0 and the wait ends at once, so no wakeup is
  // missed.
  released.wait(lock, [&] { return count == 0; });
  m_started = true;
  return true;
}

bool LocalServerImpl::isListening() const { return m_listening; }

void LocalServerImpl::asyncAccept(const std::shared_ptr<Connection>& connection,
                                  const Callback& connected) {
  auto socketConnection = std::dynamic_pointer_cast<ConnectionImpl>(connection);
  if (!socketConnection) {
    m_log.send(Log::Warning, "LocalServerImpl::asyncAccept: Failed to get ConnectionImpl*.");
    return;
  }
  // The handler's copy of the pointer keeps the socket alive until the accept completes.
  m_acceptor.async_accept(socketConnection->socket(),
                          [this, connection, connected](const asio::error_code& error) {
                            accepted(error, connection, connected);
                          });
  m_listening = true;
}

void LocalServerImpl::accepted(const asio::error_code& error,
                               const std::shared_ptr<Connection>& connection,
                               const Callback& connected) {
  // stop() cancels the pending accept; not asking for another lets the loop run out of work.
  if (error == asio::error::operation_aborted) {
    m_listening = false;
    return;
  }
  if (error) {
    m_log.send(Log::Info, m_log.format("LocalServerImpl::AsyncAccept: %d %s", error.value(),
                                       error.message().c_str()));
    if (!isTransient(error)) {
      m_listening = false;
      return;
    }
    m_rearmTimer.expires_after(kRearmDelay);
    // The failed accept left the socket unopened, so the same connection object is used again. A
    // cancelled timer sets the error, and accepting is not resumed.
    m_rearmTimer.async_wait([this, connection, connected](const asio::error_code& e) {
      if (!e) asyncAccept(connection, connected);
    });
    return;
  }
  auto socketConnection = std::dynamic_pointer_cast<ConnectionImpl>(connection);
  if (!socketConnection) {
    m_log.send(Log::Warning,
               "LocalServerImpl::asyncAccept: Failed to get ConnectionImpl* in lambda.");
    if (connection) connection->close();
  } else {
    // Connections that have not spoken yet cannot hold every place: the oldest of them gives way.
    const bool full = m_connections.size() >= m_settings.maximumConnections();
    // With a maximum of 2 and two listed, the first without a whole frame is chosen to give way;
    // if both have read one, the new client is closed instead.
    const auto silent = full ? oldestSilent() : m_connections.end();
    if (full && silent == m_connections.end()) {
      m_log.send(Log::Warning,
                 m_log.format("LocalServerImpl: %lu connections open, closing a new one unchecked.",
                              static_cast<unsigned long>(m_connections.size())));
      connection->close();
    } else {
      int fd = socketConnection->socket().native_handle();
      // Checked before anyone is evicted, so a refused peer costs no listed connection its place.
      if (!isConnectionSecure(m_settings.securityLevel(), &fd, ConnectionType::Server)) {
        connection->close();
      } else {
        if (full) {
          m_log.send(Log::Warning,
                     m_log.format("LocalServerImpl: %lu connections open, closing the oldest one "
                                  "that has read no frame.",
                                  static_cast<unsigned long>(m_connections.size())));
          // The list may hold the last reference, so a copy is taken before the entry is erased
          // and closed through.
          const auto evicted = *silent;
          m_connections.erase(silent);
          evicted->close();
        }
        // Added at the back, which keeps the list in order of age for oldestSilent(), and before
        // the callback, so that removeConnection() can find it if the user closes it there.
        m_connections.push_back(connection);
        // Armed before the callback so that time spent there counts towards the limit.
        socketConnection->limitFirstFrame();
        connected(connection);
      }
    }
  }
  // Refused and closed clients lead here too. The next accept waits until the user's callback has
  // returned.
  asyncAccept(newConnection(), connected);
}

std::list<std::shared_ptr<Connection>>::iterator LocalServerImpl::oldestSilent() {
  return std::find_if(m_connections.begin(), m_connections.end(), [](const auto& listed) {
    const auto* socketConnection = dynamic_cast<const ConnectionImpl*>(listed.get());
    return socketConnection && !socketConnection->hasReadFrame();
  });
}

// Finding no match is normal: eviction and stop() take connections off the list before closing
// them.
void LocalServerImpl::removeConnection(const std::shared_ptr<Connection>& connection) {
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (it->get() == connection.get()) {
      m_connections.erase(it);
      return;
    }
  }
}

bool LocalServerImpl::stop() {
  if (!m_started) return false;
  asio::post(m_context, [this] {
    asio::error_code ignored;
    m_acceptor.cancel(ignored);
    m_rearmTimer.cancel();
    // Closing can lead to removeConnection(), which would erase entries from the list being
    // walked, so the walk uses a copy and the list is emptied first.
    auto open = m_connections;
    m_connections.clear();
    for (auto& connection : open) connection->close();
    m_workGuard.reset();
  });
  // The acceptor is cancelled but stays open and bound, so a later start() can accept on it again.
  if (m_thread.joinable()) m_thread.join();
  m_listening = false;
  m_started = false;
  return true;
}

namespace platform {

// The constructor does the binding, so its exceptions leave through here and no half-built server
// is returned.
std::unique_ptr<ILocalServer> createServer(ConnectionConfig&& config) {
  return std::make_unique<LocalServerImpl>(std::move(config));
}

}  // namespace platform
}  // namespace kelv::local_connection::impl
