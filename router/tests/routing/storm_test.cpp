/*
 * Puts the router under load from many threads and checks that no request is lost or answered
 * twice. In the main test, senders, short-lived queues, changing routes and router restarts
 * overlap, while completer finishes some requests from its own thread and tally counts the
 * callbacks. Totals are checked only after all those threads have been joined and the router is
 * shut down; then the router is destroyed, and weak pointers show whether the answered requests
 * were freed. The smaller tests cover handlers that destroy or send to their own queue, and a
 * route that vanishes while messages are sent to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "router/send.h"
#include "routing_fixture.h"

namespace routing_test {
namespace {

using kelv::testing::wait_for;

// The senders and the churning thread pick from this with random() % 4, so a change in length has
// to be made there too.
const codes::Message_Verb k_verbs[] = {codes::Message_Verb_GET, codes::Message_Verb_SET,
                                       codes::Message_Verb_BROADCAST, codes::Message_Verb_REMOVE};

// Completes requests on a thread of its own.
class completer {
 public:
  completer() : m_thread([this] { run(); }) {}
  // Sets the flag under the mutex so that the waiting thread cannot miss it. The join returns only
  // after run() has completed what was still stored.
  ~completer() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  void later(std::shared_ptr<request> open) {
    {
      std::lock_guard lock(m_mutex);
      m_open.push_back(std::move(open));
    }
    m_changed.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [this] { return m_done || !m_open.empty(); });
      // Waking with nothing stored means m_done is set. Testing for emptiness rather than the flag
      // lets the remaining requests be completed first.
      if (m_open.empty()) return;
      auto open = std::move(m_open.front());
      m_open.pop_front();
      // Completing can run callbacks and let a queue go on to a handler that calls later(), which
      // takes this same mutex.
      lock.unlock();
      open->complete_with_success();
      // Released before locking again, so that a request whose last reference this is gets
      // destroyed outside the lock.
      open.reset();
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::shared_ptr<request>> m_open;
  bool m_done = false;
  // Has to stay the last member: the thread starts during construction and uses the mutex, the
  // condition and the deque at once.
  std::thread m_thread;
};

// What the storm's callbacks saw: per send, how many answers; per request id, how many callbacks.
class tally {
 public:
  // The callback keeps a bare pointer to this object, so the tally must outlive every request that
  // may still be answered.
  request::callback_type callback() {
    return [this](std::shared_ptr<request> answer) {
      std::lock_guard lock(m_mutex);
      // A broadcast can answer one send several times, so this count shows only that a send was
      // answered. The request id below is what has to occur exactly once.
      ++m_per_send[answer->message().msg_id()];
      ++m_per_request[answer->id()];
      // Weak pointers do not keep the requests alive, so they can show later whether anything else
      // does.
      if (m_watched.size() < 1000) m_watched.push_back(answer);
    };
  }
  std::map<std::string, int> per_send() {
    std::lock_guard lock(m_mutex);
    return m_per_send;
  }
  std::map<std::uint64_t, int> per_request() {
    std::lock_guard lock(m_mutex);
    return m_per_request;
  }
  std::vector<std::weak_ptr<request>> watched() {
    std::lock_guard lock(m_mutex);
    return m_watched;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, int> m_per_send;
  std::map<std::uint64_t, int> m_per_request;
  std::vector<std::weak_ptr<request>> m_watched;
};

TEST(Storm, EveryRequestIsAnsweredOnceWhileQueuesRoutesAndTheRouterChurn) {
  captured_log log(spdlog::level::err);
  kelv::util::singleton<router::router>::create_singleton("storm");
  auto& routing = *router::router::s_instance;
  completer completing;
  tally answered;

  // Handlers complete at once, later from another thread, or throw, by request id.
  const request::handler_type handler = [&](std::shared_ptr<request> served) {
    switch (served->id() % 3) {
      case 0:
        return served->complete_with_success();
      case 1:
        // The other thread may complete the request before complete_later() is called on the next
        // line, and the router has to cope with either order.
        completing.later(served);
        return served->complete_later();
      default:
        throw std::runtime_error("storm");
    }
  };
  std::vector<std::shared_ptr<router::message_queue>> queues;
  for (int i = 0; i < 8; ++i)
    queues.push_back(routing.create_message_queue("s" + std::to_string(i)));
  // Called again and again while routes are being dropped. The returned tokens are ignored,
  // because on a repeat most of these routes are still registered.
  const auto register_all = [&] {
    for (size_t i = 0; i < queues.size(); ++i) {
      for (const auto verb : k_verbs) {
        queues[i]->register_handler(verb, "/s/" + std::to_string(i), handler, nullptr);
      }
    }
  };
  register_all();
  routing.perform_startup();

  std::atomic<bool> stop{false};
  std::mutex futures_mutex;
  std::vector<std::shared_ptr<router::future_result>> futures;
  std::atomic<int> sends{0};
  std::vector<std::thread> threads;
  for (int sender = 0; sender < 16; ++sender) {
    threads.emplace_back([&, sender] {
      // A fixed seed for each sender gives the same messages in every run; only their interleaving
      // differs.
      std::mt19937 random(sender);
      for (int n = 0; n < 150; ++n) {
        auto routed = message(k_verbs[random() % 4], "/s/" + std::to_string(random() % 8));
        if (random() % 2 == 0) {
          // Sender and counter make the id unique, as in "3-17", so distinct ids can later be
          // compared with the number of sends.
          routed.set_msg_id(std::to_string(sender) + "-" + std::to_string(n));
          ++sends;
          routing.send_message(routed, answered.callback());
        } else {
          auto posted = routing.post_message(routed);
          // Taken only for the push into the vector, so that the senders still race inside
          // post_message.
          std::lock_guard lock(futures_mutex);
          futures.push_back(std::move(posted));
        }
      }
    });
  }
  // Queues come and go with routes of their own on the same paths.
  threads.emplace_back([&] {
    std::mt19937 random(99);
    while (!stop) {
      auto churn = router::create_message_queue("churn");
      churn->register_handler(k_verbs[random() % 4], "/s/" + std::to_string(random() % 8), handler,
                              nullptr);
      churn->stop();
      churn->start();
      router::destroy_message_queue(churn);
    }
  });
  // Routes of the fixed queues are dropped and registered again.
  threads.emplace_back([&] {
    std::mt19937 random(7);
    while (!stop) {
      auto& queue = queues[random() % queues.size()];
      const auto tokens = queue->all_registration_tokens();
      // Avoids a modulus by zero when the queue has no registrations left.
      if (tokens.tokens_size() > 0) {
        queue->unregister_endpoint(tokens.tokens(
            static_cast<int>(random() % static_cast<unsigned>(tokens.tokens_size()))));
      }
      // Puts back the route just dropped. During the gap a message to it may find no route, which
      // still counts as an answer.
      register_all();
    }
  });
  // Restarts the router 20 times while the other threads go on. The last cycle ends with a
  // startup, so the sends that remain meet a running router.
  for (int cycle = 0; cycle < 20; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    routing.perform_shutdown();
    routing.perform_reset();
    routing.perform_startup();
  }
  // The first 16 threads are the senders and end by themselves. The two churning threads loop
  // until stop is set, so they must be joined after it.
  for (size_t i = 0; i < 16; ++i) threads[i].join();
  stop = true;
  threads[16].join();
  threads[17].join();
  routing.perform_shutdown();

  for (const auto& posted : futures) EXPECT_TRUE(posted->wait_for(std::chrono::seconds(10)));
  // Each callback send has its own message id, so equal totals mean that every one of them got at
  // least one answer.
  ASSERT_TRUE(wait_for([&] { return answered.per_send().size() == static_cast<size_t>(sends); }));
  for (const auto& [id, count] : answered.per_request()) EXPECT_EQ(count, 1) << "request " << id;
  for (auto& queue : queues) {
    EXPECT_TRUE(queue->get_request_queue().empty());
    EXPECT_TRUE(queue->get_pending_requests().empty());
    // Bounds the idle wait. A queue that never becomes idle would log the timeout line that is
    // counted below.
    std::dynamic_pointer_cast<router::message_queue_impl>(queue)->set_idle_wait_polls(500);
    queue->wait_until_idle();
  }
  EXPECT_EQ(log->count("error|Stopping message queue timed out. Giving up.\n"), 0);

  // Futures, queues and the router can all hold requests, so all of them are released before the
  // weak pointers are tested.
  futures.clear();
  queues.clear();
  router::router::s_instance.reset();
  const auto watched = answered.watched();
  // The 2400 messages are split about evenly between callbacks and futures, so roughly 1200
  // callback sends fill the list to its cap.
  EXPECT_EQ(watched.size(), 1000u);
  for (const auto& request : watched) EXPECT_TRUE(request.expired());
}

TEST_F(Routing, AHandlerMayDestroyItsOwnQueue) {
  std::shared_ptr<router::message_queue> queue = routing().create_message_queue("q");
  std::atomic<bool> returned{false};
  ASSERT_NE(queue->register_handler(
                codes::Message_Verb_GET, "/a",
                [&](std::shared_ptr<request> served) {
                  // Runs on the thread that is serving this very queue, so the destruction must
                  // not wait for the current handler to return.
                  router::destroy_message_queue(queue);
                  const auto status = served->complete_with_success();  // absorbed: cancelled
                  returned = true;
                  return status;
                },
                nullptr),
            0u);
  answers sent;
  router::send_get("/a", sent.callback());
  const auto answer = sent.wait(1).at(0);
  EXPECT_EQ(answer->result_code(), codes::Result_Code_CANCELLED);
  EXPECT_EQ(answer->result_what(), "endpoint was unregistered.");
  // The answer can arrive while the handler is still running. Waiting keeps the captured locals
  // alive for it and makes the read of queue below come after the handler's write.
  ASSERT_TRUE(wait_for([&] { return returned.load(); }));
  EXPECT_EQ(queue, nullptr);
}

TEST_F(Routing, AHandlerMayPushToItsOwnQueueAndCompleteOnItsThread) {
  auto queue = routing().create_message_queue("q");
  answers inner;
  ASSERT_NE(queue->register_handler(
                codes::Message_Verb_GET, "/outer",
                [&](std::shared_ptr<request> served) {
                  // The queue is busy with this handler, so the inner request has to wait its turn
                  // without blocking the send.
                  router::send_get("/inner", inner.callback());
                  return served->complete_with_success();
                },
                nullptr),
            0u);
  ASSERT_NE(
      queue->register_handler(
          codes::Message_Verb_GET, "/inner",
          [](std::shared_ptr<request> served) { return served->complete_with_success(); }, nullptr),
      0u);
  answers outer;
  for (int i = 0; i < 20; ++i) router::send_get("/outer", outer.callback());
  for (const auto& each : outer.wait(20)) EXPECT_TRUE(each->is_success());
  // Each of the 20 outer requests sends one inner request, so 20 inner answers are due as well.
  for (const auto& each : inner.wait(20)) EXPECT_TRUE(each->is_success());
}

TEST_F(Routing, UnregisteringRacesSendsToItsPath) {
  auto queue = routing().create_message_queue("q");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      const auto token = queue->register_handler(
          codes::Message_Verb_GET, "/race",
          [](std::shared_ptr<request> served) { return served->complete_with_success(); }, nullptr);
      // Removes the route right after it was added, so sends hit it before, during and after its
      // short life.
      queue->unregister_endpoint(token);
    }
  });
  answers sent;
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int n = 0; n < 200; ++n) router::send_get("/race", sent.callback());
    });
  }
  for (auto& each : senders) each.join();
  // Set only after the senders are done, so the route keeps changing for as long as messages are
  // sent.
  stop = true;
  churn.join();
  const auto answers = sent.wait(800);
  // 4 senders with 200 messages each give 800 answers, whatever state the route was in.
  EXPECT_EQ(answers.size(), 800u);
  for (const auto& each : answers) {
    const auto code = each->result_code();
    // A send succeeds if its handler ran, is cancelled if the route was dropped after the request
    // had been made for it, and finds no path if there was no route at that moment.
    EXPECT_TRUE(code == codes::Result_Code_SUCCESS || code == codes::Result_Code_CANCELLED ||
                code == codes::Result_Code_NO_SUCH_PATH)
        << code;
  }
}

}  // namespace
}  // namespace routing_test
