// The router with endpoints: start-up and shut-down, registering, adding and deleting endpoints,
// the route listing, and the mended cases (no queue, replaced queue, deleting a busy endpoint).

#include <algorithm>

#include "endpoint_fixture.h"
#include "protobuf/protobuf.h"
#include "router/endpoint_lifecycler.h"
#include "router/message_queue_impl.h"
#include "router/request_impl.h"
#include "router/router_endpoint.h"
#include "router/send.h"

namespace endpoint_test {
namespace {

using std::chrono::milliseconds;

// A probe that registers a GET handler for "/<name>" with its routes.
class server : public probe {
 public:
  server(const std::string& name, request::handler_type handler)
      : probe(name), m_handler(std::move(handler)) {}
  // The path is built from the endpoint's name, so a server named "E1" answers GET "/E1".
  void on_register() override { register_get_handler("/" + endpoint_name(), m_handler, nullptr); }

 private:
  request::handler_type m_handler;
};

request::status succeed(std::shared_ptr<request> r) { return r->complete_with_success(); }

// A router "routing" that is not started yet, with short endpoint waits.
class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    // The router is a process-wide singleton: each test gets a new one here, and TearDown drops it
    // again so that no endpoint or state reaches the next test.
    kelv::util::singleton<router::router>::create_singleton("routing");
    routing().set_endpoint_waits(milliseconds(2000), milliseconds(200));
  }
  void TearDown() override {
    // A test may have shut the router down itself, and some never start it; only one still
    // "active" is stopped here before the instance goes.
    if (routing().get_state() == "active") routing().perform_shutdown();
    router::router::s_instance.reset();
  }
  router::router& routing() { return *router::router::s_instance; }

  // Whether `wanted` appear in the log in this order.
  static bool in_order(const std::vector<std::string>& records,
                       const std::vector<std::string>& wanted) {
    // Each search goes on from the previous match, so other records may lie in between. With
    // records a, x, b, the wanted a, b gives true and b, a gives false, because nothing after b
    // matches a.
    auto at = records.begin();
    for (const auto& each : wanted) {
      at = std::find(at, records.end(), each);
      if (at == records.end()) return false;
    }
    return true;
  }

  // Asks the running router over its own routes path and waits for the answer, so start-up must
  // have come first. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  codes::Routes routes() {
    auto answer = router::post_get(router::k_routes_path)->result();
    EXPECT_TRUE(answer->is_success());
    codes::Routes listed;
    EXPECT_TRUE(answer->unpack_payload(&listed));
    return listed;
  }
};

TEST_F(Router, StartUpRegistersStartsThenDeliversHeldMessages) {
  captured_log log(spdlog::level::info);
  probe* e2 = nullptr;
  probe* e1 = nullptr;
  std::atomic<bool> both_started{false};
  // The handler captures e1 and e2 by reference and they are filled in only below. That is sound
  // because no request can reach it before start-up, when both are set.
  auto first = std::make_unique<server>("E1", [&](std::shared_ptr<request> r) {
    // Looks at both endpoints, not just its own: the held message may be delivered only once every
    // endpoint has started.
    both_started = e1->get_state_name() == "started" && e2->get_state_name() == "started";
    return r->complete_with_success();
  });
  // The router takes ownership on registering, so the raw pointer is fetched first and is good
  // only while the router keeps the endpoint.
  e1 = first.get();
  auto second = std::make_unique<probe>("E2");
  e2 = second.get();
  routing().register_endpoint(std::move(first));
  routing().register_endpoint(std::move(second));
  EXPECT_FALSE(e1->message_queue()->started());

  answers early;
  // Sent while the router is not started yet. The request has to be held and then answered with
  // success, not refused.
  router::send_get("/E1", early.callback());
  routing().perform_startup();
  ASSERT_EQ(early.wait(1).size(), 1u);
  EXPECT_TRUE(early.wait(1)[0]->is_success());
  EXPECT_TRUE(both_started);
  EXPECT_TRUE(in_order(
      log->records(),
      {"info|calling register_routes() for E1\n", "info|calling register_routes() for E2\n",
       "info|calling register_routes() for router\n", "info|starting E1\n", "info|starting E2\n",
       "info|starting router\n", "info|waiting for endpoints to finish starting...\n",
       "info|all endpoints have now started...\n"}))
      << log->text();
  EXPECT_EQ(log->count("warning|WARNING: Some endpoints did not transition to STOPPED in due "
                       "time!\n"),
            0);
  routing().perform_shutdown();
  // The log was not cleared, so this zero covers start-up and shut-down together.
  EXPECT_EQ(log->count("warning|WARNING: Some endpoints did not transition to STOPPED in due "
                       "time!\n"),
            0);
  EXPECT_EQ(routing().get_state(), "down");
}

TEST_F(Router, StartUpNamesEndpointsThatDidNotStart) {
  captured_log log(spdlog::level::info);
  // Replaces the waits from SetUp; the 200 ms turns up again in the warning text expected below.
  routing().set_endpoint_waits(milliseconds(200), milliseconds(200));
  auto late = std::make_unique<probe>("late");
  auto* held = late.get();
  held->hold_start = true;
  routing().register_endpoint(std::move(late));
  routing().perform_startup();
  EXPECT_EQ(log->count("warning|endpoints not started after 200 ms: late\n"), 1) << log->text();
  // Start-up goes on after the wait runs out, so this closing line is logged even though "late"
  // has not started.
  EXPECT_EQ(log->count("info|all endpoints have now started...\n"), 1);
  // A start answered after the wait still counts: the endpoint moves on to "started" on its own.
  held->release();
  EXPECT_TRUE(reaches(*held, "started"));
}

TEST_F(Router, RoutesAnswerWithoutEndpointsAndListEveryRouteSorted) {
  routing().perform_startup();
  const auto alone = routes();
  ASSERT_EQ(alone.route_size(), 1);
  const auto& own = alone.route(0);
  EXPECT_EQ(own.verb(), codes::Message_Verb_GET);
  EXPECT_EQ(own.path(), "/routes");
  EXPECT_EQ(own.payload(), "kelv.protocol.Routes");
  EXPECT_EQ(own.example_json(), kelv::util::protobuf::to_string(codes::Routes(), true, true));
  EXPECT_EQ(own.endpoint(), "router");

  auto a = std::make_unique<probe>("A");
  auto b = std::make_unique<probe>("B");
  auto* pa = a.get();
  auto* pb = b.get();
  routing().add_endpoint(std::move(a));
  routing().add_endpoint(std::move(b));
  // Registered straight on endpoints that already run, and in an order that is not sorted, so the
  // order of the listing below must come from the router.
  pa->register_get_handler("/s", succeed, nullptr);
  pa->register_set_handler("/a", succeed, nullptr);
  pa->register_get_handler("/a/b", succeed, nullptr);
  pa->register_get_handler("/a", succeed, nullptr);
  pb->register_get_handler("/s", succeed, nullptr);
  pa->register_broadcast("/t", std::make_shared<codes::Routes>());

  std::vector<std::string> listed;
  const auto all = routes();
  for (const auto& route : all.route()) {
    listed.push_back(codes::Message_Verb_Name(route.verb()) + " " + route.path() + " " +
                     route.endpoint() + " " + route.payload());
  }
  // The two "/s" routes have no order between them.
  ASSERT_EQ(listed.size(), 7u);
  // The pair sits at positions 3 and 4, after "GET /a", "GET /a/b" and "GET /routes". Sorting just
  // these two leaves the order of the other five under test.
  std::sort(listed.begin() + 3, listed.begin() + 5);
  // Handlers registered with a null payload list an empty one, hence the trailing blank. The
  // broadcast has no endpoint name, hence its two blanks in a row. The order is by verb (GET, SET,
  // BROADCAST), then by path.
  EXPECT_EQ(listed,
            (std::vector<std::string>{
                "GET /a A ", "GET /a/b A ", "GET /routes router kelv.protocol.Routes", "GET /s A ",
                "GET /s B ", "SET /a A ", "BROADCAST /t  kelv.protocol.Routes"}));
}

TEST_F(Router, LateRegistrationAddingAndDeleting) {
  captured_log log(spdlog::level::info);
  routing().perform_startup();

  auto late = std::make_unique<server>("late", succeed);
  auto* registered = late.get();
  // On a running router, register_endpoint only lists the endpoint: its queue is not started, it
  // has no handlers and it stays in "init". Use add_endpoint for one that should start at once.
  routing().register_endpoint(std::move(late));
  EXPECT_FALSE(registered->message_queue()->started());
  EXPECT_EQ(registered->all_registration_tokens().tokens_size(), 0);
  EXPECT_EQ(registered->get_state_name(), "init");

  auto stuck = std::make_unique<probe>("X");
  auto* never = stuck.get();
  never->hold_start = true;
  const auto began = std::chrono::steady_clock::now();
  // add_endpoint blocks until the endpoint has started or the wait is over. With the start held it
  // returns after at least 200 ms, logs the failure and still keeps the endpoint, which can start
  // later.
  routing().add_endpoint(std::move(stuck));
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(200));
  EXPECT_EQ(log->count("info|endpoint 'X' failed to start\n"), 1);
  never->release();
  ASSERT_TRUE(reaches(*never, "started"));

  std::atomic<bool> first_gone{false}, second_gone{false};
  auto d1 = std::make_unique<probe>("D");
  auto d2 = std::make_unique<probe>("D");
  d1->m_destroyed = &first_gone;
  d2->m_destroyed = &second_gone;
  auto* kept = d2.get();
  routing().add_endpoint(std::move(d1));
  routing().add_endpoint(std::move(d2));
  EXPECT_EQ(log->count("info|endpoint 'D' started\n"), 2);
  // With two endpoints of one name, one call deletes just the one added first; the other keeps
  // running.
  routing().delete_endpoint("D");
  EXPECT_TRUE(kelv::testing::wait_for([&] { return first_gone.load(); }));
  EXPECT_FALSE(second_gone);
  EXPECT_EQ(kept->get_state_name(), "started");
  EXPECT_EQ(log->count("info|endpoint 'D' stopped\n"), 1);

  log->clear();
  // An unknown name is passed over without a log line; the log was cleared above so that this can
  // be seen.
  routing().delete_endpoint("nope");
  EXPECT_TRUE(log->records().empty());

  // Every endpoint is still listed: shut-down stops each of them.
  routing().perform_shutdown();
  for (const char* name : {"late", "X", "D"}) {
    // One line each, even for "late", which was never started. The first "D" was stopped before
    // the clear, so the line counted here belongs to the second.
    EXPECT_EQ(log->count(std::string("info|stopping ") + name + "\n"), 1) << name;
  }
  EXPECT_TRUE(kelv::testing::wait_for([&] { return second_gone.load(); }));
}

// Holds start-up's route registration on itself until the gate opens.
class slow_register : public probe {
 public:
  slow_register(const std::string& name, gate* held) : probe(name), m_gate(held) {}
  // Blocks the thread that runs start-up in the middle of its registrations, which gives the test
  // a fixed point at which to delete another endpoint.
  void on_register() override { m_gate->wait(); }

 private:
  gate* m_gate;
};

// Notes when its routes are registered and removed.
class noted_server : public probe {
 public:
  noted_server(const std::string& name, journal* notes) : probe(name), m_notes(notes) {}
  void on_register() override {
    m_notes->add("register");
    register_get_handler("/" + endpoint_name(), succeed, nullptr);
  }
  void on_unregister() override { m_notes->add("unregister"); }

 private:
  journal* m_notes;
};

TEST_F(Router, EndpointDeletedWhileStartUpRegistersKeepsNoRoutes) {
  gate held;
  journal notes;
  std::atomic<bool> gone{false};
  // Must be registered ahead of "late": start-up registers in this order, so it is stuck here
  // before it gets to the routes of "late".
  routing().register_endpoint(std::make_unique<slow_register>("first", &held));
  auto late = std::make_unique<noted_server>("late", &notes);
  late->m_destroyed = &gone;
  routing().register_endpoint(std::move(late));

  // Start-up needs a thread of its own because it blocks at the gate. One waiter at the gate means
  // that registration is under way.
  std::thread starting([&] { routing().perform_startup(); });
  ASSERT_TRUE(kelv::testing::wait_for([&] { return held.waiting() == 1; }));
  std::atomic<bool> deleted{false};
  std::thread deleting([&] {
    routing().delete_endpoint("late");
    deleted = true;
  });
  // A deletion that need not wait for the registrations is done long before this.
  kelv::testing::wait_for([&] { return deleted.load(); }, milliseconds(500));
  // Has to come before the joins: start-up cannot end while the gate is closed, and the deletion
  // may be waiting for it.
  held.open();
  starting.join();
  deleting.join();

  // Registered before the deletion or not at all: never after it.
  const auto seen = notes.take();
  ASSERT_FALSE(seen.empty());
  // Both "unregister" alone and "register", "unregister" are fine. "unregister", "register" would
  // leave a deleted endpoint with a live route.
  EXPECT_EQ(seen.back(), "unregister");
  EXPECT_TRUE(kelv::testing::wait_for([&] { return gone.load(); }));
  EXPECT_EQ(router::post_get("/late")->result()->result_code(), codes::Result_Code_NO_SUCH_PATH);
}

TEST_F(Router, ShutDownWarnsOnlyWhenAnEndpointDidNotStop) {
  captured_log log(spdlog::level::info);
  auto slow = std::make_unique<probe>("slow");
  auto* held = slow.get();
  held->hold_stop = true;
  // The stop is never answered during shut-down, so the queue's idle wait is cut to 3 polls to
  // keep that shut-down from taking long.
  std::dynamic_pointer_cast<router::message_queue_impl>(held->message_queue())
      ->set_idle_wait_polls(3);
  routing().register_endpoint(std::move(slow));
  routing().perform_startup();
  std::atomic<bool> gone{false};
  held->m_destroyed = &gone;
  routing().perform_shutdown();
  EXPECT_EQ(log->count("warning|WARNING: Some endpoints did not transition to STOPPED in due "
                       "time!\n"),
            1);
  // Its open stop request keeps it; answered late, the endpoint stops and goes.
  EXPECT_FALSE(gone);
  // Answers the stop request that was held through the shut-down.
  held->release();
  EXPECT_TRUE(kelv::testing::wait_for([&] { return gone.load(); }));
}

TEST_F(Router, PushWithoutQueueCompletesNotReady) {
  routing().perform_startup();
  auto endpoint = make<probe>("bare");
  // Takes the queue away, so each call below has to cope with there being none.
  endpoint->set_message_queue(nullptr);
  auto pushed = router::request_impl::create_direct_request("/p", succeed, nullptr);
  endpoint->push_request(pushed);
  // Read without waiting: with no queue to run it, the request is completed inside push_request,
  // and `succeed` does not set the result.
  EXPECT_EQ(pushed->result_code(), codes::Result_Code_NOT_READY);
  EXPECT_EQ(endpoint->all_registration_tokens().tokens_size(), 0);
  endpoint->unregister_routes();
}

TEST_F(Router, ReplacedOwnQueueIsDestroyedAndTheGivenOneKept) {
  captured_log log;
  routing().perform_startup();
  auto given = routing().create_message_queue("given");
  std::weak_ptr<router::message_queue> own;
  {
    auto endpoint = make<probe>("H");
    own = endpoint->message_queue();
    endpoint->set_message_queue(given);
    // Expired right after the exchange, so the endpoint held the last reference to its own queue
    // and nothing else keeps it alive.
    EXPECT_TRUE(own.expired());
    endpoint->register_get_handler("/h", succeed, nullptr);
    EXPECT_EQ(given->all_registration_tokens().tokens_size(), 1);
  }
  EXPECT_EQ(log->text().find("Router instance has disappeared"), std::string::npos);
  // The endpoint is gone by now, yet the queue it was given still takes handlers; a token of 0
  // would mean that registering failed. Whoever created the queue destroys it, here the test.
  EXPECT_NE(given->register_handler(codes::Message_Verb_GET, "/given", succeed, nullptr), 0u);
  routing().destroy_message_queue(given);
}

TEST_F(Router, DeletingABusyEndpointDoesNotHoldItsLockWhileWaiting) {
  captured_log log(spdlog::level::info);
  routing().perform_startup();
  gate held;
  probe* busy = nullptr;
  auto endpoint = std::make_unique<server>("busy", [&](std::shared_ptr<request> r) {
    // Keeps the queue busy, so the stop request behind it cannot be served and the deletion runs
    // into its stop wait.
    held.wait();
    busy->get_state_name();  // needs the endpoint lock
    return r->complete_with_success();
  });
  busy = endpoint.get();
  routing().add_endpoint(std::move(endpoint));
  router::send_get("/busy");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return held.waiting() == 1; }));

  std::atomic<bool> deleted{false};
  std::thread deleting([&] {
    routing().delete_endpoint("busy");
    deleted = true;
  });
  // Past the stop wait, into the idle wait.
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return log->count("info|endpoint 'busy' failed to stop\n") == 1; },
      std::chrono::seconds(60)))
      << log->text();
  const auto opened = std::chrono::steady_clock::now();
  held.open();
  deleting.join();
  // If the deletion held the endpoint lock during its idle wait, the handler would block in
  // get_state_name() and the deletion would have to sit out that wait. Without the lock held, both
  // finish soon after the gate opens.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(2));
  EXPECT_TRUE(deleted);
}

}  // namespace
}  // namespace endpoint_test
