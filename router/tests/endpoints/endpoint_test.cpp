// Endpoint life cycle, subpoints, handler registration, subscribers, synchronous requests and the
// lifecycler, on a started router.

#include <regex>
#include <set>
#include <stdexcept>

#include "concurrent/dp_queue.h"
#include "endpoint_fixture.h"
#include "router/endpoint_lifecycler.h"
#include "router/request_impl.h"
#include "router/send.h"
#include "routes/route_paths.h"

namespace endpoint_test {
namespace {

using router::endpoint_lifecycler;
using std::chrono::milliseconds;

// Base for tests that build their own endpoints; Registration extends it with a listener.
class Endpoints : public Routing {};

// Holding the start and stop requests open freezes the endpoint in its transitional states, so
// they can be checked without racing the queue thread.
TEST_F(Endpoints, LifeCycleMovesThroughItsStatesOnItsOwnQueue) {
  journal notes;
  auto endpoint = make<probe>("E", &notes);
  EXPECT_EQ(endpoint->get_state_name(), "init");
  // Stopping an endpoint that was never started leaves it in "init" and, as the journal at the end
  // shows, runs no stop hooks.
  endpoint->stop_endpoint();
  EXPECT_EQ(endpoint->get_state_name(), "init");

  endpoint->hold_start = true;
  endpoint->start_endpoint();
  // The second call comes while the first start is under way and must not send another request;
  // the count of 1 below checks that.
  endpoint->start_endpoint();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return endpoint->has_held(); }));
  EXPECT_EQ(endpoint->get_state_name(), "starting");
  endpoint->stop_endpoint();  // refused while starting
  EXPECT_EQ(endpoint->get_state_name(), "starting");
  endpoint->release();
  ASSERT_TRUE(reaches(*endpoint, "started"));
  EXPECT_EQ(endpoint->starts, 1);

  endpoint->hold_stop = true;
  endpoint->stop_endpoint();
  // Read without waiting, so stop_endpoint itself has to set "stopping" before it returns. The
  // held stop request keeps the state from moving on.
  EXPECT_EQ(endpoint->get_state_name(), "stopping");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return endpoint->has_held(); }));
  endpoint->release();
  ASSERT_TRUE(reaches(*endpoint, "stopped"));

  // Started again: the queue is started again too, and a failed start still ends "started".
  endpoint->hold_start = false;
  // The probe tests hold_start before fail_start, so the hold has to be cleared first or the
  // failure would never be produced.
  endpoint->fail_start = true;
  // Stopped by hand so that the started() check below proves that start_endpoint brings the queue
  // up again.
  endpoint->message_queue()->stop();
  endpoint->start_endpoint();
  ASSERT_TRUE(reaches(*endpoint, "started"));
  EXPECT_TRUE(endpoint->message_queue()->started());
  EXPECT_EQ(endpoint->starts, 2);
  // One journal covers the whole test: two starts and one stop give six entries. The refused stops
  // and the doubled start add none, and the failed start still runs did_start.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"E.will_start", "E.did_start", "E.will_stop",
                                                    "E.did_stop", "E.will_start", "E.did_start"}));
}

// Subpoints and endpoints write to one journal, so the order across objects can be compared as a
// single list.
TEST_F(Endpoints, SubpointsHearHooksInAttachmentOrder) {
  journal notes;
  auto endpoint = make<probe>("E", &notes);
  auto a = std::make_shared<part>("A", &notes);
  auto a1 = std::make_shared<part>("A1", &notes);
  auto b = std::make_shared<part>("B", &notes, false);
  a->add_subpoint(a1);  // pending until A is attached
  endpoint->add_subpoint(a);
  endpoint->add_subpoint(b);
  auto other = make<probe>("other");
  // B already has an owner, so attach_pending_subpoints returns nothing for it. The empty journal
  // after other's heart beat confirms that B did not join.
  other->add_subpoint(b);  // attached elsewhere already: nothing

  endpoint->start_endpoint();
  ASSERT_TRUE(reaches(*endpoint, "started"));
  // Will-hooks run on the subpoints first and the endpoint last; did-hooks run the other way
  // round, endpoint first. Within the subpoints both keep attachment order, with A1 right after
  // its parent A.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"A.will_start", "A1.will_start", "B.will_start",
                                                    "E.will_start", "E.did_start", "A.did_start",
                                                    "A1.did_start", "B.did_start"}));
  // B is built unhealthy and returns false, yet the endpoint's regular heart beat is still true,
  // and B does not cut the round short.
  EXPECT_TRUE(endpoint->heart_beat(heart_beat_check_type::regular));
  EXPECT_EQ(notes.take(),
            (std::vector<std::string>{"A.heart_beat", "A1.heart_beat", "B.heart_beat"}));
  EXPECT_TRUE(other->heart_beat(heart_beat_check_type::regular));
  EXPECT_TRUE(notes.take().empty());

  // A child added to an attached subpoint joins at once.
  auto a2 = std::make_shared<part>("A2", &notes);
  a->add_subpoint(a2);
  endpoint->heart_beat(heart_beat_check_type::regular);
  // A2 comes last, after B, because late children are appended to the endpoint's flat list and not
  // placed next to their parent.
  EXPECT_EQ(notes.take().back(), "A2.heart_beat");
}

// The endpoint is never started here: synchronous events do not depend on its life cycle.
TEST_F(Endpoints, SynchronousEventsReachSubscribersOrWarn) {
  captured_log log;
  auto endpoint = make<probe>("E");
  std::vector<std::string> heard;
  endpoint->subscribe_synchronous_event(
      "/q", [&](const codes::Message& m) { heard.push_back("1" + m.path()); });
  endpoint->subscribe_synchronous_event(
      "/q", [&](const codes::Message& m) { heard.push_back("2" + m.path()); });
  endpoint->notify_synchronous_event(message(codes::Message_Verb_SET, "/q"));
  // The vector has no lock and is compared right after the call, which works because subscribers
  // run inside notify_synchronous_event, in the order they subscribed.
  EXPECT_EQ(heard, (std::vector<std::string>{"1/q", "2/q"}));
  endpoint->notify_synchronous_event(message(codes::Message_Verb_SET, "/p"));
  EXPECT_EQ(log->count("warning|no subscribers for event /p\n"), 1);
}

TEST_F(Endpoints, DetachedSubpointLogsAndDoesNothing) {
  captured_log log;
  journal notes;
  auto loose = std::make_shared<part>("L", &notes);
  loose->register_get_handler(
      "/l", [](auto r) { return r->complete_with_success(); }, nullptr);
  EXPECT_EQ(loose->synchronous_get("/l", message(codes::Message_Verb_GET, "/l")).ByteSizeLong(),
            0u);
  // The line names register_handler although register_get_handler was called, since the helper
  // forwards to it and the owner is looked up there.
  EXPECT_EQ(log->count("error|subpoint register_handler: the subpoint is not attached; ignored\n"),
            1);
  // on_start of a subpoint completes its request instead of leaving it open.
  auto asked = router::request_impl::create_direct_request("start:L", nullptr, nullptr);
  loose->on_start(asked);
  EXPECT_TRUE(asked->is_success());
}

// Collects the inner messages of "/subscribe/event" broadcasts.
class announcements {
 public:
  // Unpacks the message carried as the event's payload and stores it as "VERB path origin", for
  // example "SUBSCRIBE /x internal". Events whose payload is not such a message are skipped
  // silently.
  void hear(const std::shared_ptr<request>& event) {
    codes::Message inner;
    if (!event->unpack_payload(&inner)) return;
    std::lock_guard lock(m_mutex);
    m_heard.push_back(codes::Message_Verb_Name(inner.verb()) + " " + inner.path() + " " +
                      inner.origin());
  }
  // Returns a copy made under the lock, since hear may run on another thread while the test
  // compares the entries.
  std::vector<std::string> heard() {
    std::lock_guard lock(m_mutex);
    return m_heard;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_heard.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_heard;
};

// Adds a listener that records route announcements and a started endpoint E whose registrations
// the tests change.
class Registration : public Endpoints {
 protected:
  // The listener is started before E exists, so that no announcement made for E can be missed.
  void SetUp() override {
    Endpoints::SetUp();
    listener = make<probe>("listener");
    listener->register_subscription(kelv::router::routes::subscribe_event,
                                    [this](std::shared_ptr<request> event) {
                                      heard.hear(event);
                                      return event->complete_with_success();
                                    });
    endpoint_lifecycler::start_endpoint_now(listener);
    // The listener hears its own subscription first.
    EXPECT_EQ(heard_after(1), (std::vector<std::string>{"SUBSCRIBE /subscribe/event internal"}));
    // Cleared only after the listener's own announcement has arrived; a late one would otherwise
    // shift the counts, which start from zero in each test.
    heard.clear();
    endpoint = make<probe>("E");
    endpoint_lifecycler::start_endpoint_now(endpoint);
  }
  // Resetting runs the retire deleter, which waits for idle and unregisters routes. That needs a
  // live router, so both resets come before the base TearDown. E goes first, while the listener
  // can still hear its routes leave.
  void TearDown() override {
    endpoint.reset();
    listener.reset();
    Endpoints::TearDown();
  }
  // Waits until `count` announcements were heard (and a little more for strays).
  std::vector<std::string> heard_after(size_t count) {
    EXPECT_TRUE(kelv::testing::wait_for([&] { return heard.heard().size() >= count; }));
    // The wait ends as soon as count entries exist, so without this pause an unwanted extra
    // announcement could arrive after the comparison and go unnoticed.
    std::this_thread::sleep_for(milliseconds(100));
    return heard.heard();
  }

  announcements heard;
  std::shared_ptr<probe> listener;
  std::shared_ptr<probe> endpoint;
};

// Each registration gets an id of its own, but the route exists once and lasts until its last
// handler is removed.
TEST_F(Registration, SeveralHandlersShareOneRouteAndTheFirstServes) {
  std::atomic<int> first{0}, second{0};
  std::string id1, id2;
  endpoint->register_handler_for(
      codes::Message_Verb_GET, "/x",
      [&](auto r) {
        ++first;
        return r->complete_with_success();
      },
      nullptr, &id1);
  endpoint->register_handler_for(
      codes::Message_Verb_GET, "/x",
      [&](auto r) {
        ++second;
        return r->complete_with_success();
      },
      nullptr, &id2);
  const std::regex hex("^[0-9a-f]{32}$");
  EXPECT_TRUE(std::regex_match(id1, hex)) << id1;
  EXPECT_TRUE(std::regex_match(id2, hex)) << id2;
  EXPECT_NE(id1, id2);
  // Two handlers, one token and one announcement: the second registration joins the existing route
  // instead of making another.
  EXPECT_EQ(endpoint->all_registration_tokens().tokens_size(), 1);
  EXPECT_EQ(heard_after(1), (std::vector<std::string>{"SUBSCRIBE /x internal"}));

  EXPECT_TRUE(router::post_get("/x")->result()->is_success());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // Removing by id takes out just the first handler. The null result says that the route stays,
  // and the next GET is served by the second handler.
  EXPECT_EQ(endpoint->unregister_handler(codes::Message_Verb_GET, "/x", id1), nullptr);
  EXPECT_TRUE(router::post_get("/x")->result()->is_success());
  EXPECT_EQ(second, 1);
  EXPECT_EQ(heard.heard().size(), 1u);  // still one handler left

  // The last handler takes the route with it: the result is non-null, UNSUBSCRIBE is announced and
  // the path is unknown to the router from then on.
  EXPECT_NE(endpoint->unregister_handler(codes::Message_Verb_GET, "/x", id2), nullptr);
  EXPECT_EQ(heard_after(2).back(), "UNSUBSCRIBE /x internal");
  EXPECT_EQ(router::post_get("/x")->result()->result_code(), codes::Result_Code_NO_SUCH_PATH);
}

TEST_F(Registration, AnnouncementsFollowFirstAndLastHandlers) {
  const auto ok = [](auto r) { return r->complete_with_success(); };
  endpoint->register_handler("/y", ok, nullptr);  // GET, SET, REMOVE
  endpoint->register_get_handler("/y", ok, nullptr);
  endpoint->register_broadcast("/b", std::make_shared<codes::Routes>());
  // Three entries in total: one for each of the three verbs of the first call, none for the second
  // GET handler, whose route exists already, and none for the broadcast on "/b".
  EXPECT_EQ(heard_after(3), (std::vector<std::string>(3, "SUBSCRIBE /y internal")));

  // The result has one entry per verb, in the order given. REMOVE loses its only handler and
  // yields a non-null entry; BROADCAST was registered on "/b", not "/y", so its entry is null.
  // That makes one new announcement, 3 + 1 = 4.
  const auto removed = endpoint->unregister_handlers(
      {codes::Message_Verb_REMOVE, codes::Message_Verb_BROADCAST}, "/y");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_NE(removed.front(), nullptr);
  EXPECT_EQ(removed.back(), nullptr);
  EXPECT_EQ(heard_after(4).back(), "UNSUBSCRIBE /y internal");
}

// Covers a request that already carries the route's dispatch function when the last handler goes
// away; it must still be answered.
TEST_F(Registration, DispatchWithoutHandlersAnswersUnreachable) {
  request::handler_type dispatcher;
  endpoint->register_get_handler(
      "/g",
      [&](auto r) {
        // Keeps a copy of the dispatch function, which outlives the registration. Waiting for
        // result() below makes it visible to the test thread before it is used.
        dispatcher = r->endpoint_handler();
        return r->complete_with_success();
      },
      nullptr);
  ASSERT_TRUE(router::post_get("/g")->result()->is_success());
  endpoint->unregister_handler(codes::Message_Verb_GET, "/g");
  ASSERT_TRUE(dispatcher);
  auto late = router::request_impl::create_direct_request("/g", nullptr, nullptr);
  // Called by hand because the router no longer knows the path and would answer NO_SUCH_PATH
  // before any dispatch.
  dispatcher(late);
  EXPECT_EQ(late->result_code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(late->result_what(), "");
}

// The three subscribers end in different ways: one succeeds, one throws and one returns without
// completing its request. None may disturb the others or the broadcast.
TEST_F(Endpoints, SubscribersRunOnThreadsOfTheirOwn) {
  auto endpoint = make<probe>("E");
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::shared_ptr<request>> seen(3);
  // Each subscriber owns one slot, so a slot that is already filled means it ran twice for a
  // single broadcast.
  const auto note = [&](size_t slot, const std::shared_ptr<request>& r) {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    EXPECT_EQ(seen[slot], nullptr) << "subscriber " << slot << " ran twice";
    seen[slot] = r;
  };
  endpoint->register_subscription("/ev", [&](auto r) {
    note(0, r);
    return r->complete_with_success();
  });
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit the handler type.
  endpoint->register_subscription("/ev", [&](auto r) -> request::status {
    note(1, r);
    throw std::runtime_error("e");
  });
  endpoint->register_subscription("/ev", [&](auto r) {
    note(2, r);
    return request::status::completed;  // never completes it
  });
  endpoint_lifecycler::start_endpoint_now(endpoint);

  answers routed;
  router::send_broadcast("/ev", nullptr, routed.callback());
  ASSERT_EQ(routed.wait(1).size(), 1u);
  // The broadcast's own answer is a success even though one subscriber throws.
  EXPECT_TRUE(routed.wait(1)[0]->is_success());
  // A filled slot is not enough: the throwing and the idle subscriber have their requests
  // completed only after their code has ended, so completion is awaited as well.
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    std::lock_guard lock(mutex);
    for (const auto& each : seen)
      if (!each || !each->has_been_completed()) return false;
    return true;
  }));
  std::lock_guard lock(mutex);
  // Three distinct threads, none of them the test's, which sent the broadcast.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  // Every subscriber works on a request of its own: three different ids, none equal to the
  // broadcast's, with the path carried over.
  std::set<std::uint64_t> ids;
  for (const auto& each : seen) {
    ids.insert(each->id());
    EXPECT_EQ(each->path(), "/ev");
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(routed.wait(1)[0]->id()), 0u);
  EXPECT_TRUE(seen[0]->is_success());
  EXPECT_EQ(seen[1]->result_code(), codes::Result_Code_FAULTED);
  // The text is the exception's type name, a comma and what(). The name is in the Itanium ABI's
  // mangled form: St for std, then 13, the length of "runtime_error".
  EXPECT_EQ(seen[1]->result_what(), "St13runtime_error, e");
  // The handler reported completed without completing anything, so the endpoint closes the request
  // as a success.
  EXPECT_TRUE(seen[2]->is_success());
}

TEST_F(Endpoints, SynchronousGetReturnsTheLastHandlersMessage) {
  auto endpoint = make<probe>("E");
  const auto in = message(codes::Message_Verb_GET, "/s");
  // With no handler registered the answer is an empty message, not an error result.
  EXPECT_EQ(endpoint->synchronous_get("/s", in).ByteSizeLong(), 0u);
  std::atomic<int> calls{0};
  for (const char* text : {"one", "two"}) {
    endpoint->register_handler_for(
        codes::Message_Verb_GET, "/s",
        [&, text](auto r) {
          ++calls;
          return r->complete_with_error(codes::Result_Code_NOT_FOUND, text);
        },
        nullptr, nullptr);
  }
  const auto out = endpoint->synchronous_get("/s", in);
  // Unlike a routed GET, which only the first handler serves, the synchronous one runs both, and
  // the later answer, "two", replaces the earlier.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.path(), "/s");
  EXPECT_EQ(out.result().what(), "two");
}

TEST_F(Endpoints, LifecyclerWaitsForWhatItBegan) {
  captured_log log;
  {
    auto idle = endpoint_lifecycler::create_with_request(nullptr);
    EXPECT_TRUE(idle->wait_for_endpoints_with_timeout(milliseconds(5000)));
    log->clear();
    // A zero timeout still succeeds when nothing is pending, and the exact record list shows that
    // no other line is logged.
    EXPECT_TRUE(idle->wait_for_endpoints_with_timeout(milliseconds(0)));
    EXPECT_EQ(log->records(), (std::vector<std::string>{"info|done waiting...\n"}));
  }

  std::vector<std::shared_ptr<probe>> three;
  auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
  for (const char* name : {"e1", "e2", "e3"}) {
    three.push_back(make<probe>(name));
    lifecycler->start_endpoint(three.back());
  }
  EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(milliseconds(5000)));
  for (const auto& each : three) EXPECT_EQ(each->get_state_name(), "started");

  // Already started: skipped, no request.
  endpoint_lifecycler::start_endpoint_now(three[0]);
  // Still 1 from the lifecycler's start above, so on_start did not run a second time.
  EXPECT_EQ(three[0]->starts, 1);

  auto stuck = make<probe>("stuck");
  stuck->hold_start = true;
  // The 200 ms given here is the limit used by wait_for_endpoints, which takes none itself. The
  // start is held open, so the first wait has to run out.
  auto waiting = endpoint_lifecycler::create_with_request(nullptr, milliseconds(200));
  waiting->start_endpoint(stuck);
  EXPECT_FALSE(waiting->wait_for_endpoints());
  EXPECT_EQ(stuck->get_state_name(), "starting");
  stuck->release();
  // Running out of time does not forget the endpoint: the same lifecycler can wait again and
  // succeeds once the start completes.
  EXPECT_TRUE(waiting->wait_for_endpoints());
  EXPECT_EQ(stuck->get_state_name(), "started");
}

TEST_F(Endpoints, WaitAllAnswersAtOnceAndCallsBackWhenDone) {
  kelv::concurrent::dpInitialize();
  auto owner = router::request_impl::create_direct_request("/owner", nullptr, nullptr);
  auto lifecycler = endpoint_lifecycler::create_with_request(owner);
  auto slow = make<probe>("slow");
  slow->hold_start = true;
  lifecycler->start_endpoint(slow);
  std::atomic<int> called{0};
  // Returns at once while the start is still held, telling the queue that the owner request
  // completes later and that the next one may be processed. The owner therefore stays open.
  EXPECT_EQ(lifecycler->wait_all([&] { ++called; }), request::status::complete_later_process_next);
  EXPECT_FALSE(owner->has_been_completed());
  ASSERT_TRUE(kelv::testing::wait_for([&] { return slow->has_held(); }));
  // Gives a callback that fires too early time to show up before the count is checked.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(called, 0);
  slow->release();
  EXPECT_TRUE(kelv::testing::wait_for([&] { return called == 1; }));

  // A lifecycler made without a request and given an empty callback throws instead of waiting.
  EXPECT_THROW(endpoint_lifecycler::create_with_request(nullptr)->wait_all({}), std::logic_error);
  kelv::concurrent::dpShutdown(true);
}

}  // namespace
}  // namespace endpoint_test
