#pragma once
// Distributed notifications: a name, an object text and a small JSON user information, sent to
// every process of the machine that observes the name, whichever user it runs as.
//
// Transport: every observer binds one Unix datagram socket (mode 0666, so any user's post
// arrives) in the folder notification_folder(), "<host root>/var/run/kelv-notify" (mode 01777,
// as /tmp). A post sends one JSON datagram {"name", "object", "user_info"} of at most 64 KiB to
// each socket there: a socket nobody listens on any more is removed, and entries that are not
// sockets (links included) are ignored. A poster other than root addresses only sockets of its
// own user and of root (where the suite's listeners run); anything else in the folder costs it
// nothing. The kernel queues only a few datagrams per socket, so a post waits for room in a full
// receiver's queue, all receivers together at most post_wait_limit() per post; a receiver still
// full then loses that datagram, with one warning naming it, and later posts do not wait for it
// until one of them gets through. The receiver learns the sender's user id and process id from
// the kernel (SO_PASSCRED), so they cannot be forged by the sender.
//
// Delivery: each observer has a receiving thread that empties its socket as datagrams come;
// matching notifications are handed to a run loop (the main loop unless another is given) and
// the callback runs there, one after the other, at most 64 or 10 ms in one turn of the loop so
// that its timers and other sources keep running. An observer keeps at most 4096 notifications
// and observer_queue_limit() bytes for its loop; beyond that new ones are dropped and counted,
// with one warning per burst. An observer without object gets every post of its name; one with
// an object only the posts with exactly that object.
//
// Removal (destroying the handle or remove()) is final: a notification that was received but
// has not reached the callback yet is dropped. When another thread is inside the callback at
// that moment, removal waits for it to return; removal from inside the callback does not wait.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kelv::compat::cf {
class RunLoop;
}

namespace kelv::compat::foundation {

struct DistributedNotification {
  std::string name;
  std::string object;
  // Compact JSON text of the user information; "null" when the post had none.
  std::string user_info_json;
  uid_t sender_uid = 0;
  pid_t sender_pid = 0;
};

// "<host root>/var/run/kelv-notify".
std::string notification_folder();

// The largest datagram a post sends.
inline constexpr std::size_t kMaxNotificationSize = 64 * 1024;

// How long one post waits, in all, for full receivers to make room (default 200 ms).
std::chrono::milliseconds post_wait_limit();
void set_post_wait_limit(std::chrono::milliseconds limit);

// Bytes of received notifications one observer keeps for its run loop (default 8 MiB).
std::size_t observer_queue_limit();
void set_observer_queue_limit(std::size_t bytes);

class NotificationObserver {
 public:
  struct State;
  explicit NotificationObserver(std::shared_ptr<State> state);
  ~NotificationObserver();
  NotificationObserver(const NotificationObserver&) = delete;
  NotificationObserver& operator=(const NotificationObserver&) = delete;

  // Stops observing; see the header comment. Further calls do nothing.
  void remove();
  // Notifications received and waiting for their run loop.
  std::size_t pending() const;
  // The path of the observer's socket.
  std::string socket_path() const;

 private:
  std::shared_ptr<State> state_;
};

class DistributedNotificationCenter {
 public:
  using Callback = std::function<void(const DistributedNotification&)>;

  static DistributedNotificationCenter& default_center();

  // Sends the notification to every observing socket it may address, waiting for room as the
  // header comment says. `user_info_json` is JSON text ("" for none). False, with nothing sent,
  // when it is not JSON, when the datagram would exceed kMaxNotificationSize, or when the folder
  // cannot be made or read; true does not mean that anyone received it.
  bool post(const std::string& name, const std::string& object, const std::string& user_info_json);

  // Observes `name` (and `object`, when not empty); the callback runs on `loop`, by default the
  // main run loop. Null when no socket could be made.
  std::unique_ptr<NotificationObserver> add_observer(const std::string& name,
                                                     const std::string& object, Callback callback,
                                                     std::shared_ptr<cf::RunLoop> loop = nullptr);
};

}  // namespace kelv::compat::foundation
