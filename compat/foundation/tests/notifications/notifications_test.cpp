/*
 * Exercises distributed notifications end to end: an observer owns a datagram socket in a shared
 * folder, a post sends to the sockets it finds there, and the callbacks run when a run loop turns.
 * A post returns before its callbacks have run, so the tests turn the loop with run_loop_until
 * before they read what was collected. Some senders and receivers are separate processes, because
 * credentials, dead sockets and full queues only show their real behaviour across processes. The
 * wait limit for posts and the queue limit for observers are settings of the whole process, so a
 * test that changes one puts it back.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "compat/corefoundation/run_loop.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/notifications.h"
#include "support/require.h"
#include "support/wait.h"

namespace foundation = kelv::compat::foundation;
namespace cf = kelv::compat::cf;
using kelv::compat::testing::Child;
using kelv::compat::testing::run_loop_until;
using namespace std::chrono_literals;

namespace {

foundation::DistributedNotificationCenter& center() {
  return foundation::DistributedNotificationCenter::default_center();
}

// Collects what one observer receives. The callback holds a pointer to this object, so a Received
// is declared before its observer and is destroyed after it. The vector has no lock: it is filled
// on the thread that turns the loop, which is also the one that reads it.
struct Received {
  std::vector<foundation::DistributedNotification> all;
  std::function<void(const foundation::DistributedNotification&)> callback() {
    return [this](const foundation::DistributedNotification& n) { all.push_back(n); };
  }
};

// A datagram socket bound at `path` that the test reads itself, or never.
int bind_raw_socket(const std::string& path) {
  // The caller owns the returned descriptor and closes it, which leaves the socket file behind.
  // The mode is set after the bind because sending to a socket file needs write permission, and
  // the umask may have taken that from other users.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and at most its size less one is copied, so the path stays
  // terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0666);
  return fd;
}

TEST(DistributedNotifications, ObserverGetsPostsOfItsNameWithTheSendersCredentials) {
  kelv::testing::host_root root;
  Received got;
  auto observer = center().add_observer("com.kelv.test.a", "", got.callback());
  ASSERT_TRUE(observer);
  ASSERT_TRUE(center().post("com.kelv.test.a", "sender", R"({"cmd": "activate", "n": [1, 2]})"));
  ASSERT_TRUE(run_loop_until([&] { return !got.all.empty(); }));
  EXPECT_EQ(got.all[0].name, "com.kelv.test.a");
  EXPECT_EQ(got.all[0].object, "sender");
  // Both sides are parsed before comparing, so spacing in the delivered text does not matter, only
  // the values.
  EXPECT_EQ(nlohmann::json::parse(got.all[0].user_info_json),
            nlohmann::json::parse(R"({"cmd":"activate","n":[1,2]})"));
  EXPECT_EQ(got.all[0].sender_uid, ::getuid());
  EXPECT_EQ(got.all[0].sender_pid, ::getpid());

  struct stat st {};
  ASSERT_EQ(::stat(foundation::notification_folder().c_str(), &st), 0);
  // Mode 01777 lets every user create a socket here, while the sticky bit keeps ordinary users
  // from removing entries that belong to others.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // Uses lstat so that a symbolic link to a socket would not pass for the socket itself.
  ASSERT_EQ(::lstat(observer->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  ASSERT_TRUE(center().post("com.kelv.test.a", "", ""));
  ASSERT_TRUE(run_loop_until([&] { return got.all.size() == 2; }));
  // An empty user info is delivered as the JSON text null, so receivers can parse it like any
  // other.
  EXPECT_EQ(got.all[1].user_info_json, "null");
  // The path is copied first because the observer is gone after reset(), which must also take its
  // socket file away.
  const std::string path = observer->socket_path();
  observer.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// An empty object in add_observer matches posts from any object, while a given one must be equal.
// Of the three posts, `any` gets "a" and "b", `only_a` gets "a", and `other` gets just the one
// with its own name.
TEST(DistributedNotifications, ObjectAndNameSelectWhatAnObserverGets) {
  kelv::testing::host_root root;
  Received any, only_a, other;
  auto o1 = center().add_observer("com.kelv.test.n", "", any.callback());
  auto o2 = center().add_observer("com.kelv.test.n", "a", only_a.callback());
  auto o3 = center().add_observer("com.kelv.test.other", "", other.callback());
  ASSERT_TRUE(o1 && o2 && o3);
  center().post("com.kelv.test.other", "b", "");
  center().post("com.kelv.test.n", "a", "");
  center().post("com.kelv.test.n", "b", "");
  ASSERT_TRUE(run_loop_until(
      [&] { return any.all.size() == 2 && other.all.size() == 1 && only_a.all.size() == 1; }));
  // The predicate is never true, so this turns the loop for the full 100 ms and gives a wrongly
  // addressed delivery time to show up.
  run_loop_until([] { return false; }, 100ms);
  ASSERT_EQ(only_a.all.size(), 1u);
  EXPECT_EQ(only_a.all[0].object, "a");
  EXPECT_EQ(other.all.size(), 1u);
}

TEST(DistributedNotifications, RefusesPostsThatAreNotJsonOrTooLarge) {
  kelv::testing::host_root root;
  EXPECT_FALSE(center().post("n", "", "{not json"));
  // With its two quotes the text is kMaxNotificationSize + 2 bytes, so the user info alone is over
  // the limit although it is valid JSON.
  EXPECT_FALSE(
      center().post("n", "", "\"" + std::string(foundation::kMaxNotificationSize, 'x') + "\""));
  // A hundred nested arrays are valid JSON of only 200 bytes, so what is refused here is the
  // depth.
  EXPECT_FALSE(center().post("n", "", std::string(100, '[') + std::string(100, ']')));
  // 60002 bytes still go out. Nobody observes "n", which shows that a post without receivers
  // counts as a success.
  EXPECT_TRUE(center().post("n", "", "\"" + std::string(60000, 'x') + "\""));
}

TEST(DistributedNotifications, DeadSocketsAreRemovedAndOtherEntriesIgnored) {
  kelv::testing::host_root root;
  ASSERT_TRUE(center().post("warm-up", "", ""));  // makes the folder
  const std::string folder = foundation::notification_folder();

  Child watcher({KELV_NOTIFY_WATCH, "com.kelv.test.dead"});
  ASSERT_TRUE(watcher.wait_for_socket());
  const std::string socket = kelv::compat::testing::sockets_of(watcher.pid()).front();
  // SIGKILL gives the watcher no chance to clean up, so its socket file stays. Waiting for the
  // process makes sure that the kernel has closed the socket before the post finds it.
  watcher.kill(SIGKILL);
  watcher.wait();
  ASSERT_TRUE(std::filesystem::exists(socket));

  // A link to a socket elsewhere and a plain file are never written to nor removed.
  const std::string outside = root / "outside.sock";
  const int outside_fd = bind_raw_socket(outside);
  ASSERT_GE(outside_fd, 0);
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  std::ofstream(folder + "/plain") << "x";

  // One post both discovers that nobody holds the socket any more and removes its file.
  ASSERT_TRUE(center().post("com.kelv.test.dead", "", ""));
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/plain"));
  char byte;
  // A failure with EAGAIN means an open socket with an empty queue, so nothing was sent through
  // the link.
  EXPECT_EQ(::recv(outside_fd, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(outside_fd);
}

TEST(DistributedNotifications, PostsNeverWaitForAnObserverThatDoesNotRead) {
  kelv::testing::host_root root;
  ASSERT_TRUE(center().post("warm-up", "", ""));
  const std::string stuck = foundation::notification_folder() + "/stuck";
  // The socket is bound but never read, so its queue fills up and stays full for the rest of the
  // test.
  const int stuck_fd = bind_raw_socket(stuck);
  ASSERT_GE(stuck_fd, 0);
  Received got;
  auto observer = center().add_observer("com.kelv.test.flood", "", got.callback());
  ASSERT_TRUE(observer);

  // The loop is not turned during the flood, so no callback runs until all the posts are made.
  // Single results are not checked; the loop must simply come to its end.
  for (int i = 0; i < 10000; ++i) center().post("com.kelv.test.flood", "", "");
  // The full queue lost datagrams but is not taken for a dead socket.
  EXPECT_TRUE(std::filesystem::exists(stuck));
  ASSERT_TRUE(run_loop_until([&] { return !got.all.empty(); }));
  // Others still get what is posted after the flood.
  observer.reset();
  Received later;
  auto fresh = center().add_observer("com.kelv.test.flood", "", later.callback());
  center().post("com.kelv.test.flood", "after", "");
  ASSERT_TRUE(run_loop_until([&] { return !later.all.empty(); }));
  // Posts of the flood have an empty object, so "after" in first place shows that none of them
  // reached the new observer.
  EXPECT_EQ(later.all[0].object, "after");
  ::close(stuck_fd);
}

TEST(DistributedNotifications, RemovalDropsDeliveriesAlreadyReceived) {
  kelv::testing::host_root root;
  Received got;
  auto observer = center().add_observer("com.kelv.test.rm", "", got.callback());
  center().post("com.kelv.test.rm", "", "");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // pending() grows although this thread only sleeps and never turns its loop: receiving goes on
  // apart from delivering. The deadline ends the wait if nothing arrives.
  while (observer->pending() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(observer->pending(), 1u);
  // The notification is already held for delivery at this point, and turning the loop afterwards
  // must not hand it over.
  observer->remove();
  run_loop_until([] { return false; }, 100ms);
  EXPECT_TRUE(got.all.empty());

  // Removal from inside the callback stops the rest of what was received.
  int calls = 0;
  std::unique_ptr<foundation::NotificationObserver> self;
  // The callback destroys the very observer that is calling it, with a second notification
  // possibly waiting. `calls` is declared before `self` so that it outlives the observer.
  self = center().add_observer("com.kelv.test.rm", "", [&](const auto&) {
    ++calls;
    self.reset();
  });
  center().post("com.kelv.test.rm", "", "");
  center().post("com.kelv.test.rm", "", "");
  ASSERT_TRUE(run_loop_until([&] { return calls > 0; }));
  run_loop_until([] { return false; }, 100ms);
  EXPECT_EQ(calls, 1);
}

TEST(DistributedNotifications, DeliversOnTheRunLoopOfTheThreadThatAsks) {
  kelv::testing::host_root root;
  std::atomic<bool> delivered{false};
  std::thread::id callback_thread;
  std::thread worker([&] {
    // The run loop argument is evaluated on the worker, so it names the worker's own loop and not
    // that of the test's thread. The observer is destroyed there too, when the lambda ends.
    auto observer = center().add_observer(
        "com.kelv.test.thread", "",
        [&](const auto&) {
          // The id is written before the atomic flag is set, so whoever sees `delivered` as true
          // also sees the finished id, whichever thread ran the callback.
          callback_thread = std::this_thread::get_id();
          delivered = true;
        },
        cf::RunLoop::current());
    center().post("com.kelv.test.thread", "", "");
    run_loop_until([&] { return delivered.load(); });
    EXPECT_EQ(callback_thread, std::this_thread::get_id());
  });
  worker.join();
  EXPECT_TRUE(delivered);
}

TEST(DistributedNotifications, AnotherUsersPostArrivesWithThatUsersId) {
  // Only root can switch to another user for the post.
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  Received got;
  auto observer = center().add_observer("com.kelv.test.user", "", got.callback());
  // The post happens in another process under another user id, so its result comes back as an exit
  // code, with 0 for success.
  const int code = kelv::testing::run_as_nobody(
      [&] { return center().post("com.kelv.test.user", "", R"({"cmd":"x"})") ? 0 : 1; });
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(run_loop_until([&] { return !got.all.empty(); }));
  // The ids must be those of the posting process; an observer that reported its own would fail
  // both checks.
  EXPECT_EQ(got.all[0].sender_uid, 65534u);
  EXPECT_NE(got.all[0].sender_pid, ::getpid());
}

TEST(DistributedNotifications, WatchToolPrintsOneJsonLinePerNotification) {
  kelv::testing::host_root root;
  Child watcher({KELV_NOTIFY_WATCH, "com.kelv.test.watch"});
  ASSERT_TRUE(watcher.wait_for_socket());
  // Posted first on purpose: if the tool did not filter by name, this would be the first line read
  // below.
  center().post("com.kelv.test.other", "", "");
  center().post("com.kelv.test.watch", "obj", R"({"cmd":"shutdown"})");
  const auto line = nlohmann::json::parse(watcher.read_line());
  EXPECT_EQ(line["name"], "com.kelv.test.watch");
  EXPECT_EQ(line["object"], "obj");
  EXPECT_EQ(line["user_info"]["cmd"], "shutdown");
  EXPECT_EQ(line["uid"], ::getuid());
  EXPECT_EQ(line["pid"], ::getpid());
  // An empty string means that no further line came within 200 ms, so there was exactly one.
  EXPECT_EQ(watcher.read_line(200ms), "");
}

// Starts a process that posts `count` notifications of `name` back to back, each waiting as long
// as a post here would; gives its pid. A program of its own, not a fork of this one: a forked
// child of a process with threads may only call what is safe after fork, and posting allocates.
pid_t post_from_another_process(const std::string& name, int count) {
  // All strings and the argument array are built before the fork, so the child has nothing left to
  // do but execv, or _exit with 127 if that fails.
  const std::string count_text = std::to_string(count);
  const std::string wait_text = std::to_string(foundation::post_wait_limit().count());
  const char* const argv[] = {KELV_NOTIFY_POSTER, name.c_str(), count_text.c_str(),
                              wait_text.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

// Blocks until the process ends and reaps it, so it is called once for each pid. A process ended
// by a signal gives -1, which no normal exit code can equal.
int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A post's wait for room, made long for tests that count every delivery on a busy machine.
class generous_post_wait {
 public:
  generous_post_wait() { foundation::set_post_wait_limit(10s); }
  ~generous_post_wait() { foundation::set_post_wait_limit(previous_); }

 private:
  // Member initialisers run before the constructor's body, so this keeps the old limit before the
  // new one is set.
  std::chrono::milliseconds previous_ = foundation::post_wait_limit();
};

TEST(DistributedNotifications, BurstFromAnotherProcessReachesEveryObserverWhole) {
  kelv::testing::host_root root;
  generous_post_wait wait;
  Child watcher({KELV_NOTIFY_WATCH, "com.kelv.test.burst"});
  ASSERT_TRUE(watcher.wait_for_socket());
  Received got;
  auto observer = center().add_observer("com.kelv.test.burst", "", got.callback());
  ASSERT_TRUE(observer);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    got.all.clear();
    const pid_t poster = post_from_another_process("com.kelv.test.burst", 1000);
    // The loop must turn while the other process posts, since that is what empties the observer's
    // queue. The test is >= so that a surplus also ends the wait and then fails the exact count.
    run_loop_until([&] { return got.all.size() >= 1000; }, 60s);
    EXPECT_EQ(exit_code(poster), 0);
    ASSERT_EQ(got.all.size(), 1000u);
    // Takes exactly 1000 lines a round, so a line too many stays unread and is found by the check
    // after the last round.
    for (int i = 0; i < 1000; ++i) {
      if (watcher.read_line().empty()) FAIL() << "the watcher printed " << i << " lines";
    }
  }
  EXPECT_EQ(watcher.read_line(100ms), "");
}

TEST(DistributedNotifications, ReceiverThatNeverReadsCostsOneBoundedWaitAndOneWarning) {
  kelv::testing::host_root root;
  const auto previous = foundation::post_wait_limit();
  foundation::set_post_wait_limit(100ms);
  // The first post makes the folder, which must exist before a socket can be bound in it.
  ASSERT_TRUE(center().post("warm-up", "", ""));
  const int stuck_fd = bind_raw_socket(foundation::notification_folder() + "/stuck");
  ASSERT_GE(stuck_fd, 0);
  kelv::testing::log_capture log;
  auto longest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 100; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // A post succeeds even when a receiver's full queue made it drop the notification there.
    ASSERT_TRUE(center().post("com.kelv.test.stuck", "", ""));
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(longest, 5s);  // the bound (100 ms) and scheduling slack; never a wait per post
  const auto lines = log.lines();
  // Many of the hundred posts are dropped for the same receiver, yet only one warning may be
  // logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("warning|Notification \"com.kelv.test.stuck\" dropped for stuck"),
            std::string::npos)
      << lines[0];
  foundation::set_post_wait_limit(previous);
  ::close(stuck_fd);
}

TEST(DistributedNotifications, OrdinaryPosterLeavesOtherUsersEntriesAlone) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::host_root root;
  Received got;
  auto observer = center().add_observer("com.kelv.test.planted", "", got.callback());
  ASSERT_TRUE(observer);
  const std::string folder = foundation::notification_folder();
  // An id that is neither root's nor that of the user who posts below, so the planted entries are
  // foreign to that poster.
  constexpr uid_t kPlanter = 12345;
  const int live = bind_raw_socket(folder + "/planted-live");
  ASSERT_GE(live, 0);
  ASSERT_EQ(::lchown((folder + "/planted-live").c_str(), kPlanter, kPlanter), 0);
  for (int i = 0; i < 50; ++i) {
    const std::string dead = folder + "/planted-" + std::to_string(i);
    ::close(bind_raw_socket(dead));
    // Closing the descriptor above left a socket file that nobody holds. lchown then changes the
    // owner of the entry itself and would not follow a link.
    ASSERT_EQ(::lchown(dead.c_str(), kPlanter, kPlanter), 0);
  }

  const int code = kelv::testing::run_as_nobody(
      [] { return center().post("com.kelv.test.planted", "", "") ? 0 : 1; });
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(run_loop_until([&] { return !got.all.empty(); }));  // root's observer is addressed
  char byte;
  // The socket is alive and open to everyone, but an ordinary poster passes over it because of its
  // owner.
  EXPECT_EQ(::recv(live, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_TRUE(std::filesystem::exists(folder + "/planted-0"));

  // Root addresses every socket and sweeps the dead ones.
  ASSERT_TRUE(center().post("com.kelv.test.planted", "", ""));
  // A post sends before it returns, so the datagram is already queued and the read need not wait.
  EXPECT_GT(::recv(live, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "/planted-0"));
  ::close(live);
}

TEST(DistributedNotifications, ObserversAddedAfterASettledListingAreAddressedAtOnce) {
  kelv::testing::host_root root;
  Received first;
  auto one = center().add_observer("com.kelv.test.settled", "", first.callback());
  ASSERT_TRUE(one);
  // Posts to a folder unchanged for a while reuse one listing of it.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(center().post("com.kelv.test.settled", "1", ""));
  ASSERT_TRUE(center().post("com.kelv.test.settled", "2", ""));
  ASSERT_TRUE(run_loop_until([&] { return first.all.size() == 2; }));

  // A new observer changes the folder: the very next post reaches it.
  Received second;
  auto two = center().add_observer("com.kelv.test.settled", "", second.callback());
  ASSERT_TRUE(two);
  ASSERT_TRUE(center().post("com.kelv.test.settled", "3", ""));
  // Exactly one for `second` also shows that it does not get the two posts made before it was
  // added.
  ASSERT_TRUE(run_loop_until([&] { return first.all.size() == 3 && second.all.size() == 1; }));
  EXPECT_EQ(second.all[0].object, "3");

  // And a removed one is no longer listed (nothing waits for it, nothing fails).
  two.reset();
  ASSERT_TRUE(center().post("com.kelv.test.settled", "4", ""));
  ASSERT_TRUE(run_loop_until([&] { return first.all.size() == 4; }));
}

TEST(DistributedNotifications, FloodOfLargePostsIsBoundedInBytesAndCounted) {
  kelv::testing::host_root root;
  // With a long wait for room at the socket, posts are not lost there, so the losses fall in the
  // observer's own queue, where they are counted.
  generous_post_wait wait;
  const auto previous = foundation::observer_queue_limit();
  foundation::set_observer_queue_limit(1 << 20);
  Received got;
  auto observer = center().add_observer("com.kelv.test.large", "", got.callback());
  ASSERT_TRUE(observer);
  kelv::testing::log_capture log;
  const std::string large = "\"" + std::string(60000, 'x') + "\"";
  std::size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(center().post("com.kelv.test.large", "", large));
    // The loop does not turn here, so pending() shows how far the queue grows before its limit
    // holds it.
    most = std::max(most, observer->pending());
  }
  // 1048576 / 60000 is 17 in whole numbers, so at most 17 of the large notifications may be held
  // at once.
  EXPECT_LE(most, (1u << 20) / 60000);
  // Once the loop has caught up, the drops are told, once.
  ASSERT_TRUE(run_loop_until([&] { return !got.all.empty() && observer->pending() == 0; }));
  ASSERT_TRUE(center().post("com.kelv.test.large", "last", ""));
  ASSERT_TRUE(run_loop_until([&] { return got.all.back().object == "last"; }));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("notifications \"com.kelv.test.large\" dropped"), std::string::npos)
      << lines[0];
  // The number after the bar is the count of drops. Delivered and dropped must add up to the 200
  // large posts and the last one: with 17 kept, 18 delivered and 183 dropped make 201.
  EXPECT_EQ(got.all.size() + std::stoul(lines[0].substr(lines[0].find('|') + 1)), 201u);
  foundation::set_observer_queue_limit(previous);
}

TEST(DistributedNotifications, SlowCallbackLeavesTheRunLoopItsTimers) {
  kelv::testing::host_root root;
  Received got;
  auto observer = center().add_observer("com.kelv.test.slow", "", [&](const auto& n) {
    std::this_thread::sleep_for(2ms);
    got.all.push_back(n);
  });
  ASSERT_TRUE(observer);
  // The queue is filled before the loop runs, so 600 callbacks of at least 2 ms each, 1.2 seconds
  // in all, are waiting at once.
  for (int i = 0; i < 600; ++i) center().post("com.kelv.test.slow", "", "");
  kelv::testing::wait_for([&] { return observer->pending() == 600; });
  ASSERT_EQ(observer->pending(), 600u);  // more than a second of callbacks

  // The loop runs as a program's main loop does, sources and timers in every pass.
  const auto loop = cf::RunLoop::current();
  auto last = std::chrono::steady_clock::now();
  auto widest = std::chrono::steady_clock::duration::zero();
  // Each firing measures the gap since the one before, and the widest gap shows how long
  // deliveries kept the loop from its timers. The timer also stops the loop once everything has
  // arrived.
  auto timer = cf::RunLoopTimer::create(50ms, 50ms, [&](cf::RunLoopTimer&) {
    const auto now = std::chrono::steady_clock::now();
    widest = std::max(widest, now - last);
    last = now;
    if (got.all.size() == 600) loop->stop();
  });
  loop->add_timer(timer, cf::kCommonModes);
  loop->run_in_mode(cf::kDefaultMode, 60s, false);
  // The timer's callback refers to local variables, so it is ended before they go.
  timer->invalidate();
  EXPECT_EQ(got.all.size(), 600u);
  EXPECT_LT(widest, 600ms);  // one turn of the whole queue would take over a second
}

}  // namespace
