/*
 * Drives the router through its public calls and its queues, and checks what a caller can observe:
 * result codes and texts, handler order, log lines, cancellation and how many handlers run at
 * once. Tests usually register handlers on a queue, send through the router and collect callbacks
 * in an answers object, whose wait(n) hands back the answered requests. Others create a request
 * directly and push it, which leaves path lookup out. Handlers run on router threads, so a gate, a
 * future or wait_for has to bring the test to a known point before it asserts. Tests that create a
 * singleton themselves reset it at the end, since NoRouter depends on finding no router.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/machine.h"
#include "router/endpoint_context.h"
#include "router/request_impl.h"
#include "router/router_impl.h"
#include "router/send.h"
#include "routing_fixture.h"
#include "sentry/src/sentry.h"
#include "support/host_root.h"
#include "utils/string.h"
#include "utils/threading.h"

namespace routing_test {
namespace {

using kelv::testing::wait_for;

request::handler_type succeed() {
  return [](std::shared_ptr<request> served) { return served->complete_with_success(); };
}

// Takes an id by creating a throwaway request, so each call uses one up itself. Two calls with no
// request made between them differ by exactly one.
std::uint64_t next_request_id() {
  return router::request_impl::create_direct_request("/", nullptr, nullptr)->id() + 1;
}

// ---------------------------------------------------------------------------------------------
// Result codes of sending and posting

TEST_F(Routing, MissingPathsAndVerbsAreAnsweredWithTheirCodes) {
  auto queue = make_queue("q");
  // Only GET is served on "/a", so the cases below can tell a missing path from a missing verb on
  // an existing path.
  ASSERT_NE(queue->register_handler(codes::Message_Verb_GET, "/a", succeed(), nullptr), 0u);

  struct routed_case {
    codes::Message_Verb verb;
    std::string path;
    codes::Result_Code code;
    std::string what;
  };
  const std::vector<routed_case> cases = {
      {codes::Message_Verb_GET, "/nope", codes::Result_Code_NO_SUCH_PATH,
       "message path '/nope' not found."},
      {codes::Message_Verb_SET, "/a", codes::Result_Code_INVALID_ARG, "no handler for 'SET /a'."},
      {codes::Message_Verb_BROADCAST, "/a", codes::Result_Code_INVALID_ARG,
       "no handler for 'BROADCAST /a'."},
      {codes::Message_Verb_GET, "/a", codes::Result_Code_SUCCESS, ""},
  };
  // Each case is sent twice, once with a callback and once through a future, because both ways
  // have to deliver the same code and text.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    answers sent;
    routing().send_message(message(each.verb, each.path), sent.callback());
    const auto answer = sent.wait(1).at(0);
    EXPECT_EQ(answer->result_code(), each.code);
    EXPECT_EQ(answer->result_what(), each.what);
    // The answer carries the requested path even when no route matched it.
    EXPECT_EQ(answer->path(), each.path);

    auto posted = routing().post_message(message(each.verb, each.path));
    // Asserted rather than expected, because the lines below read result() and need it to be
    // there.
    ASSERT_TRUE(posted->wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(posted->result()->result_code(), each.code);
    EXPECT_EQ(posted->result()->result_what(), each.what);
  }
}

// Request ids show whether a send created a request. If the first probe takes id 7, before is 8;
// with nothing created in between, the second probe takes 8 and returns 9. A request made by the
// send would turn that into 10.
TEST_F(Routing, AMissingPathWithoutCallbackMakesNoRequest) {
  const auto before = next_request_id();
  routing().send_message(message(codes::Message_Verb_GET, "/nope"), nullptr);
  EXPECT_EQ(next_request_id(), before + 1);  // only the probe itself
}

// Creates its own router so that messages can be sent before perform_startup. They have to be kept
// until then and delivered in sending order.
TEST(HeldBack, SendsWhileIdleReachTheHandlerInOrderAndBroadcastsGetOneRequestPerRoute) {
  kelv::util::singleton<router::router>::create_singleton("held");
  auto& routing = *router::router::s_instance;
  auto first = routing.create_message_queue("first");
  auto second = routing.create_message_queue("second");
  // Guards order and broadcast_ids, which handlers fill on router threads while the test reads
  // them.
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::uint64_t> broadcast_ids;
  ASSERT_NE(first->register_handler(
                codes::Message_Verb_SET, "/in-order",
                [&](std::shared_ptr<request> served) {
                  std::lock_guard lock(mutex);
                  order.push_back(served->message().msg_id());
                  return served->complete_with_success();
                },
                nullptr),
            0u);
  // Both queues register the same broadcast path, so a single message has two routes and must
  // produce two requests.
  for (auto* queue : {&first, &second}) {
    ASSERT_NE((*queue)->register_handler(
                  codes::Message_Verb_BROADCAST, "/all",
                  [&](std::shared_ptr<request> served) {
                    std::lock_guard lock(mutex);
                    broadcast_ids.push_back(served->id());
                    return served->complete_with_success();
                  },
                  nullptr),
              0u);
  }

  answers sent;
  for (const char* id : {"1", "2", "3", "4"}) {
    auto each = message(codes::Message_Verb_SET, "/in-order");
    // The message id records the sending position, which the handler copies into order.
    each.set_msg_id(id);
    routing.send_message(each, sent.callback());
  }
  auto broadcast = routing.post_message(message(codes::Message_Verb_BROADCAST, "/all"));
  // Nothing may be answered before startup, although both routes are already registered.
  EXPECT_FALSE(broadcast->has_result());

  routing.perform_startup();
  sent.wait(4);
  ASSERT_TRUE(broadcast->wait_for(std::chrono::seconds(10)));
  // The future delivers one result while two handlers run, so its completion does not show that
  // both ids have been recorded.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mutex);
    return broadcast_ids.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_NE(broadcast_ids[0], broadcast_ids[1]);
    // Index 0 belongs to whichever handler recorded its id first. The future has to hold the
    // result of that request, not of the later one.
    EXPECT_EQ(broadcast->result()->id(), broadcast_ids[0]);
  }
  EXPECT_TRUE(broadcast->result()->is_success());
  routing.perform_shutdown();
  // The handlers refer to locals of this test, so the singleton must not outlive them.
  router::router::s_instance.reset();
}

// Neither startup nor shutdown runs here, so destroying the router is the only thing that can
// answer the two requests.
TEST(HeldBack, RequestsOfARouterThatNeverStartedAreCancelledWithIt) {
  kelv::util::singleton<router::router>::create_singleton("never");
  answers sent;
  router::send_get("/a", sent.callback());
  auto posted = router::post_get("/a");
  router::router::s_instance.reset();
  // Checked without waiting: the cancellation has to be complete by the time reset() returns.
  ASSERT_TRUE(posted->has_result());
  EXPECT_EQ(posted->result()->result_code(), codes::Result_Code_CANCELLED);
  const auto answered = sent.wait(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->result_what(), "system is shutting down.");
}

// ---------------------------------------------------------------------------------------------
// Queue discipline

TEST_F(Routing, APushStartsOneJobAndASecondPushReportsTheBusyQueue) {
  captured_log log;
  auto queue = make_queue("q");
  gate held;
  // This handler stays in the gate, which keeps the queue's job busy while the second request is
  // pushed.
  const auto first = router::request_impl::create_direct_request(
      "/a",
      [&](std::shared_ptr<request> served) {
        held.wait();
        return served->complete_with_success();
      },
      nullptr);
  const auto second = router::request_impl::create_direct_request("/b", succeed(), nullptr);

  // The return value tells whether this push started a processing job, not whether the request was
  // accepted. The second push returns false and its request is still served.
  EXPECT_TRUE(queue->push_request(first));
  EXPECT_EQ(log->count("info| starting new processing job for q\n"), 1);
  // The first request must be inside its handler before the second push, otherwise the log would
  // not show it as both pending and current.
  ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }));

  // Drops the lines of the first push, so the counts below describe the second push alone.
  log->clear();
  EXPECT_FALSE(queue->push_request(second));
  EXPECT_EQ(log->count("info| processing is active for q:\n"), 1);
  EXPECT_EQ(log->count("info|  pending " + first->description() + "\n"), 1);
  EXPECT_EQ(log->count("info|  current " + first->description() + "\n"), 1);
  EXPECT_EQ(log->count("info|Q(q): queued size 1\n"), 1);
  EXPECT_EQ(log->count("info|  queued " + second->description() + "\n"), 1);
  // No further job is started, because the running one goes on to the queued request once the
  // first is finished.
  EXPECT_EQ(log->count("info| starting new processing job for q\n"), 0);

  held.open();
  ASSERT_TRUE(wait_for([&] { return second->has_been_completed(); }));
  // "handled" with two spaces, then the handler time in milliseconds.
  EXPECT_TRUE(wait_for([&] {
    // Polled, since a request can be seen as completed before its "handled" line has been written.
    // The text is compared only up to the bracket because the time after it varies.
    const std::string text = log->text();
    return text.find("debug|Q(q): handled  " + first->description() + " [") != std::string::npos &&
           text.find("debug|Q(q): handled  " + second->description() + " [") != std::string::npos;
  }));
}

// Runs the same two messages with both ways of leaving a request open. With complete_later the
// queue stands still until the request is completed; with complete_later_process_next the queue
// moves on and only the request stays pending.
TEST_F(Routing, CompleteLaterHoldsTheQueueAndProcessNextReleasesIt) {
  for (const auto answer :
       {request::status::complete_later, request::status::complete_later_process_next}) {
    SCOPED_TRACE(static_cast<int>(answer));
    auto queue = make_queue("q");
    std::shared_ptr<request> open;
    std::atomic<bool> next_ran{false};
    ASSERT_NE(queue->register_handler(
                  codes::Message_Verb_SET, "/open",
                  [&](std::shared_ptr<request> served) {
                    // Keeps the request so that the test can complete it long after the handler
                    // has returned.
                    open = served;
                    return answer == request::status::complete_later
                               ? served->complete_later()
                               : served->complete_later_process_next();
                  },
                  nullptr),
              0u);
    ASSERT_NE(queue->register_handler(
                  codes::Message_Verb_GET, "/next",
                  [&](std::shared_ptr<request> served) {
                    next_ran = true;
                    return served->complete_with_success();
                  },
                  nullptr),
              0u);
    answers sent;
    routing().send_message(message(codes::Message_Verb_SET, "/open"), sent.callback());
    routing().send_message(message(codes::Message_Verb_GET, "/next"), sent.callback());

    if (answer == request::status::complete_later) {
      // A queue size of 1 means that "/open" has been taken out while "/next" is still waiting
      // behind it.
      ASSERT_TRUE(wait_for([&] { return queue->get_request_queue().size() == 1; }));
      // There is no event to wait for when something must not happen, so the pause gives a wrongly
      // released "/next" time to run.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(next_ran);
      EXPECT_EQ(queue->get_pending_requests().size(), 1u);
    } else {
      ASSERT_TRUE(wait_for([&] { return next_ran.load(); }));
      // The single answer at this point belongs to "/next", as "/open" is still pending.
      sent.wait(1);
      const auto pending = queue->get_pending_requests();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending.front()->path(), "/open");
    }
    // Completes from a thread that is not a router thread. In the complete_later case this is what
    // lets "/next" run. The join makes sure the call has returned before the checks go on.
    std::thread([&] { open->complete_with_success(); }).join();
    sent.wait(2);
    EXPECT_TRUE(next_ran);
    EXPECT_TRUE(queue->get_pending_requests().empty());
    // Moves the test's reference into a pointer of the base type and clears the original, then
    // destroys the queue. The second pass registers the same paths on a queue of the same name, so
    // the routes of this one have to be gone.
    std::shared_ptr<router::message_queue> destroyed = queue;
    queue.reset();
    routing().destroy_message_queue(destroyed);
  }
}

// ---------------------------------------------------------------------------------------------
// Handler failures

TEST_F(Routing, FailingHandlersAnswerTheirRequestAndTheQueueGoesOn) {
  kelv::testing::host_root root;
  // Has to exist before a handler throws, as the cases expect lines about exception events. It is
  // reset at the end so that later tests do not inherit it.
  kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton(std::string());
  captured_log log;
  auto queue = make_queue("q");

  // One row for each way a handler can fail: the answer its caller gets and, where given, the log
  // lines that go with it.
  struct failing_case {
    std::string name;
    request::handler_type handler;
    codes::Result_Code code;
    std::string what;
    std::string error_line;  // "" when none is logged
    std::string event;       // the engine's line for the exception event, "%s" the description
  };
  // St13runtime_error is the mangled type name of std::runtime_error in the Itanium C++ ABI, so
  // these texts depend on a compiler that follows it. The exception's own message comes after the
  // type name.
  const std::vector<failing_case> cases = {
      {"runtime_error",
       [](std::shared_ptr<request>) -> request::status { throw std::runtime_error("boom"); },
       codes::Result_Code_FAULTED, "St13runtime_error, boom",
       "error|message handler raised exception: St13runtime_error, boom\n",
       "info|Sentry exception event error St13runtime_error - message handler for %s raised an "
       "exception: boom\n"},
      {"unpack",
       [](std::shared_ptr<request>) -> request::status {
         // This exception type is answered as a bad argument rather than a fault, and its text is
         // passed on without a type name.
         throw router::request_unpack_exception("u");
       },
       codes::Result_Code_INVALID_ARG, "u", "", ""},
      {"unknown", [](std::shared_ptr<request>) -> request::status { throw 42; },
       codes::Result_Code_FAULTED, "Handler raised an unknown exception.",
       "error|message handler raised and unknown exception!\n",
       "info|Sentry exception event error unknown - message handler for %s raised an unknown "
       "exception\n"},
      {"left open", [](std::shared_ptr<request>) { return request::status::completed; },
       codes::Result_Code_FAULTED, "Handler returned without completing the request.", "", ""},
      {"refused completion",
       [](std::shared_ptr<request> served) {
         // INVALID is not accepted as an error code, so this call leaves the request open and it
         // ends like the case above.
         return served->complete_with_error(codes::Result_Code_INVALID, "not an answer");
       },
       codes::Result_Code_FAULTED, "Handler returned without completing the request.", "", ""},
      {"no handler", nullptr, codes::Result_Code_NOT_IMPLEMENTED, "No handler serves this request.",
       "", ""},
  };
  // All rows share one queue, so each row also shows that the failure before it left the queue
  // usable.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    log->clear();
    answers sent;
    const auto failing =
        router::request_impl::create_direct_request("/a", each.handler, sent.callback());
    const auto next = router::request_impl::create_direct_request("/b", succeed(), sent.callback());
    // The failing request goes first. The success of the one behind it proves that the failure did
    // not stop the queue.
    queue->push_request(failing);
    queue->push_request(next);
    sent.wait(2);
    EXPECT_EQ(failing->result_code(), each.code);
    EXPECT_EQ(failing->result_what(), each.what);
    EXPECT_TRUE(next->is_success());
    // Read once without polling: the lines checked below have to be written before the callbacks
    // of both requests have run.
    const std::string text = log->text();
    if (!each.error_line.empty()) {
      EXPECT_EQ(log->count(each.error_line), 1) << text;
    }
    if (!each.event.empty()) {
      // The expected event serves as the format string, and its one %s is replaced by the
      // description of the failing request.
      EXPECT_EQ(
          log->count(utils::string::Format(each.event.c_str(), failing->description().c_str())), 1)
          << text;
    }
    // A failed request's finalized line carries its message as JSON; a successful one's nothing.
    EXPECT_NE(text.find("debug|Q(q): finalized " + failing->description() + "\n{"),
              std::string::npos)
        << text;
    EXPECT_EQ(log->count("debug|Q(q): finalized " + next->description() + "\n"), 1) << text;
  }
  kelv::crash_reporting::sentry::s_instance.reset();
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(Routing, UnregisteringCancelsOnlyThatRegistrationsRequestsQueuedFirst) {
  captured_log log;
  auto queue = make_queue("q");
  gate held;
  // Leaves the request pending and lets the queue continue, so the first "/t" is still open when
  // its route is removed.
  const auto later = [](std::shared_ptr<request> served) {
    return served->complete_later_process_next();
  };
  // Occupies the queue until the gate opens, which keeps everything sent afterwards in the queue.
  const auto blocking = [&](std::shared_ptr<request> served) {
    held.wait();
    return served->complete_with_success();
  };
  const auto token = queue->register_handler(codes::Message_Verb_GET, "/t", later, nullptr);
  ASSERT_NE(queue->register_handler(codes::Message_Verb_GET, "/b", blocking, nullptr), 0u);
  ASSERT_NE(queue->register_handler(codes::Message_Verb_GET, "/c", succeed(), nullptr), 0u);

  // One collector for each message, so that an answer can be matched to the "/t" that was pending
  // or to the one that was queued.
  answers t_pending, b, c, t_queued;
  routing().send_message(message(codes::Message_Verb_GET, "/t"), t_pending.callback());
  routing().send_message(message(codes::Message_Verb_GET, "/b"), b.callback());
  ASSERT_TRUE(wait_for([&] { return held.waiting() == 1; }));
  routing().send_message(message(codes::Message_Verb_GET, "/c"), c.callback());
  routing().send_message(message(codes::Message_Verb_GET, "/t"), t_queued.callback());
  // Queued are "/c" and the second "/t". Pending are the first "/t", left open by its handler, and
  // "/b", which is waiting in the gate.
  ASSERT_EQ(queue->get_request_queue().size(), 2u);
  ASSERT_EQ(queue->get_pending_requests().size(), 2u);

  log->clear();
  queue->unregister_endpoint(token);
  const auto queued = t_queued.wait(1).at(0);
  const auto pending = t_pending.wait(1).at(0);
  for (const auto& cancelled : {queued, pending}) {
    EXPECT_EQ(cancelled->result_code(), codes::Result_Code_CANCELLED);
    EXPECT_EQ(cancelled->result_what(), "endpoint was unregistered.");
  }
  const std::string text = log->text();
  // The order of the two failure lines in the log gives the order of cancellation: the queued
  // request fails before the pending one.
  EXPECT_LT(text.find(queued->description() + ") failed"),
            text.find(pending->description() + ") failed"));
  // "/c" sat in the queue in front of the cancelled "/t" and must be untouched. It has no answer
  // yet because "/b" still holds the queue.
  EXPECT_EQ(c.size(), 0u);
  // The registrations of "/b" and "/c" remain.
  EXPECT_EQ(queue->all_registration_tokens().tokens_size(), 2);

  held.open();
  EXPECT_TRUE(c.wait(1).at(0)->is_success());
  EXPECT_TRUE(b.wait(1).at(0)->is_success());
  // The path is gone with its route.
  answers gone;
  routing().send_message(message(codes::Message_Verb_GET, "/t"), gone.callback());
  EXPECT_EQ(gone.wait(1).at(0)->result_code(), codes::Result_Code_NO_SUCH_PATH);
}

// Covers two contexts without a live registration: one that was never set up, and one that was
// filled in and then cancelled. Both must refuse a push and still answer the request.
TEST_F(Routing, ContextsThatAreNotRegisteredCancelWhatIsPushedThroughThem) {
  captured_log log;
  auto queue = make_queue("q");
  auto never = std::make_shared<router::endpoint_context>();
  auto cancelled = std::make_shared<router::endpoint_context>();
  // Filled in by hand with a queue and a handler, so that the refusal below comes from
  // cancel_requests and not from a missing part.
  cancelled->m_state = router::endpoint_context::idle;
  cancelled->m_registration_token = 999;
  cancelled->m_message_queue = queue;
  cancelled->m_handler = succeed();
  cancelled->cancel_requests();

  for (const auto& context : {never, cancelled}) {
    log->clear();
    answers sent;
    auto pushed = router::request_impl::create_request(
        context, message(codes::Message_Verb_GET, "/x"), sent.callback());
    // A refused push returns false, but the request is not lost: its callback still runs, with
    // CANCELLED.
    EXPECT_FALSE(context->push_request(pushed));
    EXPECT_EQ(log->count("warning|Message was sent to a non-idle or non-processing endpoint!\n"),
              1);
    const auto answer = sent.wait(1).at(0);
    EXPECT_EQ(answer->result_code(), codes::Result_Code_CANCELLED);
    EXPECT_EQ(answer->result_what(), "endpoint was unregistered.");
    EXPECT_TRUE(queue->get_request_queue().empty());
  }
}

TEST_F(Routing, ADestroyedQueueTakesItsPathsWithIt) {
  // Held by the base type because destroy_message_queue clears the pointer it is given, which is
  // checked below.
  std::shared_ptr<router::message_queue> queue = routing().create_message_queue("q");
  ASSERT_NE(queue->register_handler(codes::Message_Verb_GET, "/a", succeed(), nullptr), 0u);
  router::destroy_message_queue(queue);
  EXPECT_EQ(queue, nullptr);
  auto posted = routing().post_message(message(codes::Message_Verb_GET, "/a"));
  // No wait is needed: without a route the future has its result when post_message returns.
  ASSERT_TRUE(posted->has_result());
  EXPECT_EQ(posted->result()->result_code(), codes::Result_Code_NO_SUCH_PATH);
}

// Needs a process without a router instance, which is why other tests reset theirs.
TEST(NoRouter, CreatingAQueueLogsAndGivesNothing) {
  captured_log log;
  EXPECT_EQ(router::create_message_queue("q"), nullptr);
  EXPECT_EQ(log->count("error|Router isn't valid.\n"), 1);
  std::shared_ptr<router::message_queue> kept =
      std::make_shared<router::message_queue_impl>(nullptr, "orphan");
  router::destroy_message_queue(kept);  // nothing to hand it to
  // Without a router the pointer is left alone, whereas a successful destroy sets it to null.
  EXPECT_NE(kept, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Limits

TEST(ProcessingJobLimit, IsTheProcessorCountClampedToEightToTen) {
  // The rows cover both bounds, a value between them and values outside: 4 processors are raised
  // to 8, 9 stay 9, and 16 are cut to 10.
  const std::vector<std::pair<std::int32_t, unsigned long>> cases = {{1, 8}, {4, 8},   {8, 8},
                                                                     {9, 9}, {10, 10}, {16, 10}};
  for (const auto& [cpus, limit] : cases)
    EXPECT_EQ(router::processing_job_limit(cpus), limit) << cpus;
}

TEST_F(Routing, BlockedHandlersNeverOutnumberTheLimitAndRunOnRouterThreads) {
  // The limit lies between 8 and 10, so the 12 queues below always offer more work than may run at
  // once.
  const auto limit =
      static_cast<int>(router::processing_job_limit(kelv::util::platform::cpu_count()));
  gate held;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::string> threads;
  std::vector<std::shared_ptr<router::message_queue_impl>> queues;
  answers sent;
  // Uses a queue for each handler, because a single queue would run its requests one after another
  // and never come near the limit.
  for (int i = 0; i < 12; ++i) {
    queues.push_back(make_queue("q" + std::to_string(i)));
    ASSERT_NE(queues.back()->register_handler(
                  codes::Message_Verb_GET, "/block/" + std::to_string(i),
                  [&](std::shared_ptr<request> served) {
                    const int now = ++running;
                    int seen = most;
                    // Raises the maximum without a lock. A failed exchange reloads seen: with now
                    // at 5 and seen at 3, another thread storing 4 causes a retry that stores 5,
                    // while one storing 6 ends the loop.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    {
                      std::lock_guard lock(mutex);
                      threads.push_back(utils::threading::GetThreadName());
                    }
                    held.wait();
                    --running;
                    return served->complete_with_success();
                  },
                  nullptr),
              0u);
    routing().send_message(message(codes::Message_Verb_GET, "/block/" + std::to_string(i)),
                           sent.callback());
  }
  ASSERT_TRUE(wait_for([&] { return held.waiting() == limit; }));
  // The count could reach the limit on its way past it, so it is read again after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(held.waiting(), limit);
  held.open();
  sent.wait(12);
  // Also covers the handlers that started after the gate opened: they may only take the place of
  // finished ones.
  EXPECT_EQ(most, limit);
  std::lock_guard lock(mutex);
  // Each handler records its thread name before it completes its request, so after 12 answers all
  // the names are there.
  ASSERT_EQ(threads.size(), 12u);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  for (const auto& name : threads) EXPECT_EQ(name.rfind("router-", 0), 0u) << name;
}

TEST_F(Routing, OnlyAStoppedQueueAsksForAJobWhenStarted) {
  captured_log log;
  auto queue = make_queue("q");
  // Logged once when a job ends, so its count tells how many jobs have run to their end on this
  // queue.
  const std::string finished = "info|finished processing requests on queue 'q'\n";
  queue->start();  // already started
  EXPECT_TRUE(queue->started());

  queue->stop();
  EXPECT_FALSE(queue->started());
  answers sent;
  const auto waiting =
      router::request_impl::create_direct_request("/a", succeed(), sent.callback());
  // A stopped queue still takes the request but must not run it until start() is called.
  queue->push_request(waiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waiting->has_been_completed());
  // Also shows that the redundant start() above did not launch a job of its own.
  EXPECT_EQ(log->count(finished), 0);

  queue->start();
  sent.wait(1);
  EXPECT_TRUE(waiting->is_success());
  ASSERT_TRUE(wait_for([&] { return log->count(finished) == 1; }));
  // Leaves time for a surplus second job to finish and show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log->count(finished), 1);
}

TEST_F(Routing, IdleWaitEndsAtOnceWhenIdleAndGivesUpAfterItsPollsWhenHeld) {
  captured_log log;
  auto queue = make_queue("q");
  queue->wait_until_idle();  // with the full 12000 polls: returns at the first one
  EXPECT_EQ(log->count("error|Stopping message queue timed out. Giving up.\n"), 0);

  std::shared_ptr<request> open;
  queue->push_request(router::request_impl::create_direct_request(
      "/a",
      [&](std::shared_ptr<request> served) {
        open = served;
        // Leaves the request pending after the handler returns, so the queue cannot become idle.
        return served->complete_later();
      },
      nullptr));
  ASSERT_TRUE(wait_for([&] { return queue->get_pending_requests().size() == 1; }));
  // Three polls make the wait give up quickly; the default would keep the test here for 12000.
  queue->set_idle_wait_polls(3);
  queue->wait_until_idle();
  EXPECT_EQ(log->count("error|Stopping message queue timed out. Giving up.\n"), 1);
  open->complete_with_success();
  // With the request completed, the default can be restored without a long wait. The count staying
  // at 1 shows that this last call did not time out.
  queue->set_idle_wait_polls(router::message_queue_impl::k_idle_wait_polls);
  queue->wait_until_idle();
  EXPECT_EQ(log->count("error|Stopping message queue timed out. Giving up.\n"), 1);
}

}  // namespace
}  // namespace routing_test
