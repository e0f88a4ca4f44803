#include "compat/foundation/distributed_notifications.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/random_hex.h"
#include "compat/core/thread_name.h"
#include "compat/core/unique_fd.h"
#include "compat/corefoundation/run_loop.h"
#include "log/log.h"

namespace kelv::compat::foundation {

namespace {

using steady = std::chrono::steady_clock;

// Received notifications an observer keeps for its run loop; beyond this (or beyond the byte
// limit) they are dropped and counted.
constexpr std::size_t kMaxPending = 4096;
// One turn of delivery hands back to the run loop after this many notifications or this long, so
// that its other sources and timers run during a flood.
constexpr int kDeliveryBatch = 64;
constexpr auto kDeliveryTurn = std::chrono::milliseconds(10);

std::atomic<long long> g_post_wait_ms{200};
std::atomic<std::size_t> g_queue_limit{8 * 1024 * 1024};

// Receivers whose queue stayed full for a whole wait: later posts do not wait for them again
// (and do not warn again) until one datagram gets through. A socket is known by its inode and the
// time it was made, so a new socket that reuses an inode starts afresh.
using SocketIdentity = std::tuple<dev_t, ino_t, time_t, long>;
std::mutex g_stuck_lock;
std::set<SocketIdentity> g_stuck;

SocketIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool is_stuck(const struct stat& st) {
  std::lock_guard<std::mutex> guard(g_stuck_lock);
  return g_stuck.count(identity_of(st)) != 0;
}

void set_stuck(const struct stat& st, bool stuck) {
  std::lock_guard<std::mutex> guard(g_stuck_lock);
  if (stuck) {
    g_stuck.insert(identity_of(st));
  } else {
    g_stuck.erase(identity_of(st));
  }
}

std::size_t size_of(const DistributedNotification& n) {
  return sizeof n + n.name.size() + n.object.size() + n.user_info_json.size();
}

// Deeper documents are refused before parsing: printing and destroying nested values recurses.
constexpr int kMaxDepth = 64;

bool nesting_within_limit(const char* data, std::size_t size) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Unix socket addresses hold about 100 bytes; going through the process's descriptor links keeps
// them short however deep the host root lies, and names exactly the file that was examined.
bool fd_address(int fd, const std::string& name, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string text = "/proc/self/fd/" + std::to_string(fd);
  if (!name.empty()) text += "/" + name;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

bool make_folder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return ::chmod(path.c_str(), mode) == 0;
  return errno == EEXIST;
}

// The notification folder, made when missing, opened as a folder that is not a link.
unique_fd open_folder() {
  const std::string folder = notification_folder();
  make_folder(host_path("/var"), 0755);
  make_folder(host_path("/var/run"), 0755);
  if (!make_folder(folder, 01777)) return unique_fd();
  unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return unique_fd();
  if ((st.st_mode & 07777) != 01777 && st.st_uid == ::geteuid()) ::fchmod(fd.get(), 01777);
  return fd;
}

std::string random_suffix() {
  try {
    return random_hex(6);
  } catch (const std::system_error&) {
    // The socket then carries a name from the clock: binding refuses one that is taken.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return hex_text(&now, 6);
  }
}

// Removes the socket `name` that nobody listens on, when it is still the one examined.
void remove_dead(int folder_fd, const char* name, const struct stat& st) {
  struct stat now {};
  if (::fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
      now.st_dev == st.st_dev) {
    ::unlinkat(folder_fd, name, 0);
  }
}

// Sends one datagram to the socket `name` of the folder, waiting for room in its queue until
// `deadline`; removes the entry when nobody listens. Sockets of users other than the poster and
// root are left alone unless the poster is root: anyone can make entries in the folder.
void send_to_entry(int folder_fd, const char* name, const std::string& datagram,
                   const std::string& notification_name, uid_t me, steady::time_point deadline) {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (me != 0 && st.st_uid != me && st.st_uid != 0) return;
  unique_fd target(::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (target.get() < 0) return;
  struct stat opened {};
  if (::fstat(target.get(), &opened) != 0 || !S_ISSOCK(opened.st_mode) ||
      opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    return;
  }
  sockaddr_un address{};
  socklen_t length = 0;
  if (!fd_address(target.get(), "", address, length)) return;
  // A sender of its own for every receiver, connected to it, so that waiting for room waits for
  // that receiver's queue only.
  unique_fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sender.get() < 0) return;
  if (::connect(sender.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == ECONNREFUSED) remove_dead(folder_fd, name, st);
    return;
  }
  const bool stuck = is_stuck(st);
  for (;;) {
    if (::send(sender.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      if (stuck) set_stuck(st, false);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) {
      remove_dead(folder_fd, name, st);
      return;
    }
    if (errno != EAGAIN || stuck) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) break;
    pollfd p{sender.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  set_stuck(st, true);
  KELV_LOG_WARN("Notification \"%s\" dropped for %s: its queue stayed full\n",
                notification_name.c_str(), name);
}

// The sockets a post may address, listed once for a folder that has settled. A change to the
// folder moves its modification time, but time stamps are coarse: a change within the same tick as
// a listing could keep the listing's time. So only a listing of a folder unchanged for a second is
// kept, and any later change shows as a new time. Each post still checks every entry it sends to.
struct AddressableListing {
  std::mutex lock;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec modified{};
  timespec changed{};
  uid_t poster = 0;
  std::vector<std::string> names;
};

AddressableListing& addressable_listing() {
  static AddressableListing listing;
  return listing;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::optional<std::vector<std::string>> addressable_entries(int folder_fd, uid_t me) {
  struct stat folder {};
  if (::fstat(folder_fd, &folder) != 0) return std::nullopt;
  AddressableListing& cache = addressable_listing();
  {
    std::lock_guard lock(cache.lock);
    if (cache.valid && cache.dev == folder.st_dev && cache.ino == folder.st_ino &&
        cache.poster == me && same_time(cache.modified, folder.st_mtim) &&
        same_time(cache.changed, folder.st_ctim)) {
      return cache.names;
    }
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(folder_fd));
  if (!listing) return std::nullopt;
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || (me != 0 && st.st_uid != me && st.st_uid != 0)) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  const auto settled = [&](const timespec& t) { return t.tv_sec + 1 < started.tv_sec; };
  std::lock_guard lock(cache.lock);
  cache.valid = settled(folder.st_mtim) && settled(folder.st_ctim);
  cache.dev = folder.st_dev;
  cache.ino = folder.st_ino;
  cache.modified = folder.st_mtim;
  cache.changed = folder.st_ctim;
  cache.poster = me;
  cache.names = names;
  return names;
}

}  // namespace

std::string notification_folder() { return host_path("/var/run/kelv-notify"); }

std::chrono::milliseconds post_wait_limit() {
  return std::chrono::milliseconds(g_post_wait_ms.load());
}

void set_post_wait_limit(std::chrono::milliseconds limit) { g_post_wait_ms = limit.count(); }

std::size_t observer_queue_limit() { return g_queue_limit.load(); }

void set_observer_queue_limit(std::size_t bytes) { g_queue_limit = bytes; }

struct NotificationObserver::State {
  std::string name;
  std::string object;
  DistributedNotificationCenter::Callback callback;
  std::shared_ptr<cf::RunLoop> loop;
  std::shared_ptr<cf::RunLoopSource> source;

  unique_fd folder;
  unique_fd socket;
  unique_fd stop;
  std::string socket_name;
  std::thread receiver;

  mutable std::mutex lock;
  std::condition_variable idle;
  std::deque<DistributedNotification> queue;
  std::size_t queued_bytes = 0;
  std::size_t dropped = 0;  // since the last warning
  bool active = true;
  int running = 0;
  std::thread::id running_thread;

  void receive();
  void accept(const char* data, std::size_t size, const ucred* credentials);
  void deliver();
  void remove();
};

void NotificationObserver::State::receive() {
  set_thread_name("kelv-notify-receiver");
  std::vector<char> buffer(kMaxNotificationSize + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  while (true) {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    while (true) {
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t size = ::recvmsg(socket.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (size < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((message.msg_flags & MSG_TRUNC) != 0) continue;
      const ucred* credentials = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        }
      }
      if (credentials) accept(buffer.data(), static_cast<std::size_t>(size), credentials);
    }
  }
}

void NotificationObserver::State::accept(const char* data, std::size_t size,
                                         const ucred* credentials) {
  if (!nesting_within_limit(data, size)) return;
  const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!document.is_object()) return;
  const auto name_field = document.find("name");
  if (name_field == document.end() || !name_field->is_string() || *name_field != name) return;
  std::string posted_object;
  if (const auto field = document.find("object"); field != document.end() && field->is_string()) {
    posted_object = field->get<std::string>();
  }
  if (!object.empty() && posted_object != object) return;
  DistributedNotification notification;
  notification.name = name;
  notification.object = std::move(posted_object);
  const auto info = document.find("user_info");
  notification.user_info_json = info == document.end() ? "null" : info->dump();
  notification.sender_uid = credentials->uid;
  notification.sender_pid = credentials->pid;
  const std::size_t bytes = size_of(notification);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!active) return;
    if (queue.size() >= kMaxPending || queued_bytes + bytes > g_queue_limit.load()) {
      ++dropped;
      return;
    }
    queue.push_back(std::move(notification));
    queued_bytes += bytes;
  }
  source->signal();
}

void NotificationObserver::State::deliver() {
  const auto started = steady::now();
  int handled = 0;
  std::unique_lock<std::mutex> guard(lock);
  while (active && !queue.empty()) {
    if (handled == kDeliveryBatch || steady::now() - started >= kDeliveryTurn) {
      guard.unlock();
      source->signal();  // the rest in a later turn
      return;
    }
    ++handled;
    DistributedNotification notification = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= size_of(notification);
    ++running;
    running_thread = std::this_thread::get_id();
    guard.unlock();
    try {
      if (callback) callback(notification);
    } catch (...) {
      guard.lock();
      --running;
      idle.notify_all();
      throw;
    }
    guard.lock();
    --running;
    idle.notify_all();
  }
  // One warning per burst: when the loop has caught up with everything that was kept.
  if (dropped != 0 && queue.empty()) {
    const std::size_t count = std::exchange(dropped, 0);
    guard.unlock();
    KELV_LOG_WARN("%zu notifications \"%s\" dropped: the observer's queue was full\n", count,
                  name.c_str());
  }
}

void NotificationObserver::State::remove() {
  {
    std::unique_lock<std::mutex> guard(lock);
    if (!active) return;
    active = false;
    queue.clear();
    queued_bytes = 0;
    if (running_thread != std::this_thread::get_id()) {
      idle.wait(guard, [this] { return running == 0; });
    }
  }
  source->invalidate();
  loop->remove_source(source, cf::kCommonModes);
  const std::uint64_t one = 1;
  if (::write(stop.get(), &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow; the receiver has been told before then.
  }
  if (receiver.joinable()) receiver.join();
  ::unlinkat(folder.get(), socket_name.c_str(), 0);
  socket.reset();
}

NotificationObserver::NotificationObserver(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

NotificationObserver::~NotificationObserver() { remove(); }

void NotificationObserver::remove() {
  if (state_) state_->remove();
}

std::size_t NotificationObserver::pending() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->queue.size();
}

std::string NotificationObserver::socket_path() const {
  return notification_folder() + "/" + state_->socket_name;
}

DistributedNotificationCenter& DistributedNotificationCenter::default_center() {
  static DistributedNotificationCenter center;
  return center;
}

bool DistributedNotificationCenter::post(const std::string& name, const std::string& object,
                                         const std::string& user_info_json) {
  nlohmann::json document = {{"name", name}, {"object", object}, {"user_info", nullptr}};
  if (!user_info_json.empty()) {
    if (!nesting_within_limit(user_info_json.data(), user_info_json.size())) return false;
    document["user_info"] = nlohmann::json::parse(user_info_json, nullptr, false);
    if (document["user_info"].is_discarded()) return false;
  }
  std::string datagram;
  try {
    datagram = document.dump();
  } catch (const nlohmann::json::exception&) {
    return false;  // Text that is not UTF-8.
  }
  if (datagram.size() > kMaxNotificationSize) return false;

  unique_fd folder = open_folder();
  if (folder.get() < 0) return false;
  const uid_t me = ::geteuid();
  const auto names = addressable_entries(folder.get(), me);
  if (!names) return false;
  const auto deadline = steady::now() + post_wait_limit();
  for (const std::string& entry : *names) {
    send_to_entry(folder.get(), entry.c_str(), datagram, name, me, deadline);
  }
  return true;
}

std::unique_ptr<NotificationObserver> DistributedNotificationCenter::add_observer(
    const std::string& name, const std::string& object, Callback callback,
    std::shared_ptr<cf::RunLoop> loop) {
  auto state = std::make_shared<NotificationObserver::State>();
  state->name = name;
  state->object = object;
  state->callback = std::move(callback);
  state->loop = loop ? std::move(loop) : cf::RunLoop::main();

  state->folder = open_folder();
  if (state->folder.get() < 0) return nullptr;
  state->socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  state->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (state->socket.get() < 0 || state->stop.get() < 0) return nullptr;
  const int on = 1;
  if (::setsockopt(state->socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return nullptr;
  }
  bool bound = false;
  for (int attempt = 0; attempt < 8 && !bound; ++attempt) {
    state->socket_name = std::to_string(::getpid()) + "-" + random_suffix();
    sockaddr_un address{};
    socklen_t length = 0;
    if (!fd_address(state->folder.get(), state->socket_name, address, length)) return nullptr;
    if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      bound = true;
    } else if (errno != EADDRINUSE) {
      return nullptr;
    }
  }
  if (!bound) return nullptr;
  if (::fchmodat(state->folder.get(), state->socket_name.c_str(), 0666, 0) != 0) {
    ::unlinkat(state->folder.get(), state->socket_name.c_str(), 0);
    return nullptr;
  }

  std::weak_ptr<NotificationObserver::State> weak = state;
  state->source = cf::RunLoopSource::create([weak] {
    if (auto alive = weak.lock()) alive->deliver();
  });
  state->loop->add_source(state->source, cf::kCommonModes);
  state->receiver = std::thread([raw = state.get()] { raw->receive(); });
  return std::make_unique<NotificationObserver>(std::move(state));
}

}  // namespace kelv::compat::foundation
