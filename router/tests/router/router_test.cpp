/*
 * Checks the free send and post functions together with the process-wide router they go through.
 * Without a router a message is logged and its callback dropped, and the post functions return
 * null. With one, messages are held back while it is idle, routed once it is active and answered
 * with CANCELLED when it is down. The tests register no handlers for their paths, so a
 * NO_SUCH_PATH answer is the usual proof that a message was routed and its answer came back.
 * Callbacks run on a queue of their own, so tests wait for answers or let that queue become idle
 * before they check.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../answers.h"
#include "concurrent/dp_queue.h"
#include "kelv/common_protocol/crash_reporting.pb.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/endpoint_base.h"
#include "router/message_queue_impl.h"
#include "router/request_impl.h"
#include "router/router.h"
#include "router/send.h"
#include "sentry/src/sentry.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

namespace router = kelv::router;
namespace codes = kelv::protocol;
using router::request;

using router_testing::answers;

// Reports its destruction through a reference, so the int must outlive the endpoint. That lets a
// test see when the endpoint dies after giving its ownership away.
class counted_endpoint : public router::endpoint_base {
 public:
  explicit counted_endpoint(int& destroyed)
      : endpoint_base("counted", std::make_shared<router::message_queue_impl>(nullptr, "counted")),
        m_destroyed(destroyed) {}
  ~counted_endpoint() override { ++m_destroyed; }

 private:
  int& m_destroyed;
};

// A message with only default values serializes to no bytes, so one field is set to make the
// payload comparisons mean something.
codes::crash_reporting::Status enabled_status() {
  codes::crash_reporting::Status status;
  status.set_enabled(true);
  return status;
}

TEST(NoRouter, EverySendAndPostFormOnlyLogsAndDropsItsCallback) {
  kelv::testing::log_capture log;
  const auto status = enabled_status();
  using form = std::function<std::shared_ptr<router::future_result>(const std::string&,
                                                                    request::callback_type)>;
  // Gives the send functions, which return no future, the same signature as the post functions, so
  // that one loop can run them all. Their null result is made up here; the null check tells
  // something about the post forms only.
  const auto sent = [](auto call) -> form {
    return [call](const std::string& path, request::callback_type callback) {
      call(path, std::move(callback));
      return std::shared_ptr<router::future_result>();
    };
  };
  // Forms that take no callback receive it as an unnamed argument and let it die there. The entry
  // with a bare nullptr also makes sure that such a call compiles, next to the overloads for a
  // payload and for a callback.
  const std::vector<std::pair<std::string, form>> forms = {
      {"send_get 3", sent([&](auto& p, auto c) { router::send_get(p, &status, std::move(c)); })},
      {"send_get 1", sent([](auto& p, auto) { router::send_get(p); })},
      {"send_get payload", sent([&](auto& p, auto) { router::send_get(p, &status); })},
      {"send_get null", sent([](auto& p, auto) { router::send_get(p, nullptr); })},
      {"send_get callback", sent([](auto& p, auto c) { router::send_get(p, std::move(c)); })},
      {"send_set 3", sent([&](auto& p, auto c) { router::send_set(p, &status, std::move(c)); })},
      {"send_set 1", sent([](auto& p, auto) { router::send_set(p); })},
      {"send_set payload", sent([&](auto& p, auto) { router::send_set(p, &status); })},
      {"send_set callback", sent([](auto& p, auto c) { router::send_set(p, std::move(c)); })},
      {"send_remove 3",
       sent([&](auto& p, auto c) { router::send_remove(p, &status, std::move(c)); })},
      {"send_remove 1", sent([](auto& p, auto) { router::send_remove(p); })},
      {"send_remove payload", sent([&](auto& p, auto) { router::send_remove(p, &status); })},
      {"send_remove callback", sent([](auto& p, auto c) { router::send_remove(p, std::move(c)); })},
      {"send_broadcast",
       sent([&](auto& p, auto c) { router::send_broadcast(p, &status, std::move(c)); })},
      {"send_global_broadcast",
       sent([&](auto& p, auto c) { router::send_global_broadcast(p, &status, std::move(c)); })},
      {"post_get 2", [&](auto& p, auto) { return router::post_get(p, &status); }},
      {"post_get 1", [](auto& p, auto) { return router::post_get(p); }},
      {"post_set 2", [&](auto& p, auto) { return router::post_set(p, &status); }},
      {"post_set 1", [](auto& p, auto) { return router::post_set(p); }},
      {"post_remove 2", [&](auto& p, auto) { return router::post_remove(p, &status); }},
      {"post_remove 1", [](auto& p, auto) { return router::post_remove(p); }},
  };
  for (const auto& [name, call] : forms) {
    SCOPED_TRACE(name);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool called = false;
    request::callback_type callback = [held, &called](std::shared_ptr<request>) { called = true; };
    // The callback now holds the only reference, so watch expires once the last copy of the
    // callback is gone.
    held.reset();
    EXPECT_EQ(call("/p/" + name, std::move(callback)), nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(called);
    EXPECT_EQ(log.take(), "error|Router isn't valid. Path: /p/" + name + ".\n");
  }
}

TEST(NoRouter, EndpointsAreDestroyedAndNoRequestIsWatched) {
  kelv::testing::log_capture log;
  int destroyed = 0;
  auto endpoint = std::make_unique<counted_endpoint>(destroyed);
  log.take();
  router::register_endpoint(std::move(endpoint));
  EXPECT_EQ(destroyed, 1);
  // Finding the text at position 0 is a "starts with" test: further lines may follow, for instance
  // from the endpoint's destruction.
  EXPECT_EQ(log.take().rfind("error|Router isn't valid.\n", 0), 0u);
  EXPECT_TRUE(router::get_active_requests().empty());
  EXPECT_EQ(log.take(), "");
}

// The process's router "r", destroyed at the end.
class Router : public ::testing::Test {
 protected:
  void SetUp() override { kelv::util::singleton<router::router>::create_singleton("r"); }
  // The instance is shared by the whole process: a router left behind would also be seen by the
  // NoRouter tests, whichever order they run in.
  void TearDown() override { router::router::s_instance.reset(); }

  router::router& routing() { return *router::router::s_instance; }

  kelv::testing::log_capture log;
};

TEST_F(Router, HoldsBackWhileIdleRoutesWhenActiveAndCancelsWhenDown) {
  EXPECT_EQ(routing().get_state(), "idle");
  EXPECT_EQ(routing().origin(), "r");
  const auto status = enabled_status();
  answers early;
  router::send_get("/x", &status, early.callback());
  auto posted_early = router::post_set("/y");
  ASSERT_NE(posted_early, nullptr);
  EXPECT_FALSE(posted_early->has_result());
  EXPECT_EQ(early.size(), 0u);
  // Searched for instead of compared as a whole, because the capture holds everything logged since
  // the router was created.
  EXPECT_NE(log.take().find(
                "debug|Message to >/x< is being held back until we're done with startup...\n"),
            std::string::npos);

  // Startup releases both early messages; with no endpoint at /x or /y they are answered with
  // NO_SUCH_PATH.
  routing().perform_startup();
  EXPECT_EQ(routing().get_state(), "active");
  auto answer = early.wait(1).at(0);
  EXPECT_EQ(answer->result_code(), codes::Result_Code_NO_SUCH_PATH);
  EXPECT_EQ(answer->result_what(), "message path '/x' not found.");
  EXPECT_EQ(answer->message().origin(), "r");
  EXPECT_EQ(answer->message().msg_id(), "");
  EXPECT_TRUE(answer->is_get());
  codes::crash_reporting::Status carried;
  EXPECT_FALSE(answer->unpack_payload(&carried));  // a failed answer is not read
  // The failed answer still carries the payload that was sent. unpack_payload refuses to read it
  // because of the code, so the test goes to protobuf's UnpackTo directly.
  ASSERT_TRUE(answer->payload().UnpackTo(&carried));
  EXPECT_EQ(carried.SerializeAsString(), status.SerializeAsString());
  ASSERT_TRUE(posted_early->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(posted_early->result()->result_what(), "message path '/y' not found.");

  answers active;
  router::send_get("/x", active.callback());
  EXPECT_EQ(active.wait(1).at(0)->result_code(), codes::Result_Code_NO_SUCH_PATH);
  EXPECT_EQ(router::post_remove("/z")->result()->result_code(), codes::Result_Code_NO_SUCH_PATH);

  // Once down, the router neither holds nor routes a message but answers it with CANCELLED, and
  // callbacks must still be delivered in that state.
  routing().perform_shutdown();
  EXPECT_EQ(routing().get_state(), "down");
  answers late;
  router::send_get("/x", &status, late.callback());
  auto cancelled = late.wait(1).at(0);
  EXPECT_EQ(cancelled->result_code(), codes::Result_Code_CANCELLED);
  EXPECT_EQ(cancelled->result_what(), "system is shutting down.");
  auto posted_late = router::post_get("/x");
  EXPECT_EQ(posted_late->result()->result_code(), codes::Result_Code_CANCELLED);

  routing().perform_reset();
  EXPECT_EQ(routing().get_state(), "idle");
}

// The router's own endpoint finishes its start on a router thread and logs that work (info,
// debug) after perform_startup returned: the next two tests look at warnings and errors only.
TEST_F(Router, MissingPathWithoutCallbackDoesNothing) {
  spdlog::default_logger()->set_level(spdlog::level::warn);
  routing().perform_startup();
  log.take();
  router::send_set("/nowhere");
  EXPECT_EQ(log.take(), "");
}

TEST_F(Router, InvalidMessagesAreDroppedOrAnsweredInvalidArg) {
  spdlog::default_logger()->set_level(spdlog::level::warn);
  routing().perform_startup();
  codes::Message filled;
  filled.set_verb(codes::Message_Verb_GET);
  filled.set_path("/x");
  filled.mutable_result()->set_code(codes::Result_Code_SUCCESS);
  codes::Message subscribe;
  subscribe.set_verb(codes::Message_Verb_SUBSCRIBE);
  codes::Message unsubscribe;
  unsubscribe.set_verb(codes::Message_Verb_UNSUBSCRIBE);
  // The first expected text has no newline at its end, so in the comparison below the next record
  // follows it directly; adding one would break the match.
  const std::vector<std::pair<codes::Message, std::string>> cases = {
      {filled,
       "error|ERROR: It is NOT valid to send a message which has the RESULT already filled in! "
       "Make sure to use a CLEARED Message protocol buffer when sending messages"},
      {subscribe,
       "error|ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the "
       "endpoint_base function 'register_subscription' instead!\n"},
      {unsubscribe,
       "error|ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is "
       "usually done by deleting the message_queue!\n"},
  };
  for (const auto& [message, line] : cases) {
    SCOPED_TRACE(line);
    log.take();
    answers never;
    routing().send_message(message, never.callback());
    EXPECT_EQ(log.take(), line + "error|Trying to send invalid message! - not sending it.\n");
    // The send form drops its callback, but a caller of the post form may block in result(), so
    // its future has to hold an answer at once.
    auto future = routing().post_message(message);
    ASSERT_TRUE(future->has_result());
    EXPECT_EQ(future->result()->result_code(), codes::Result_Code_INVALID_ARG);
    EXPECT_EQ(future->result()->result_what(), "message invalid!");
    // Lets the callback queue run dry first; otherwise a callback queued by mistake might not have
    // been counted yet when size() is read.
    router::rdp_queue()->waitForIdle();
    EXPECT_EQ(never.size(), 0u);
  }
}

TEST_F(Router, BroadcastFormsSendTheSameEnvelopeAndOriginsAreKept) {
  routing().perform_startup();
  const auto status = enabled_status();
  answers one;
  answers other;
  router::send_broadcast("/b", &status, one.callback());
  router::send_global_broadcast("/b", &status, other.callback());
  const auto first = one.wait(1).at(0);
  const auto second = other.wait(1).at(0);
  EXPECT_TRUE(first->is_broadcast());
  // Equal bytes mean that verb, path, origin, payload and result all agree. The two requests have
  // different ids, so it also shows that the id is not part of the message.
  EXPECT_EQ(first->message().SerializeAsString(), second->message().SerializeAsString());

  codes::Message stamped;
  stamped.set_verb(codes::Message_Verb_GET);
  stamped.set_path("/o");
  // An origin that is already set survives; an empty one is replaced by the router's name, as the
  // "r" in the first Router test shows.
  stamped.set_origin("elsewhere");
  answers kept;
  routing().send_message(stamped, kept.callback());
  EXPECT_EQ(kept.wait(1).at(0)->message().origin(), "elsewhere");
}

TEST_F(Router, OpenRequestsAreWatchedUntilCompleted) {
  auto open = std::static_pointer_cast<router::request_impl>(
      router::request_impl::create_direct_request("/open", nullptr, nullptr));
  // Puts the open request on the router's watch list, which names requests by description;
  // completing it takes it off again. The list works without perform_startup.
  EXPECT_EQ(open->complete_later(), request::status::complete_later);
  EXPECT_EQ(router::get_active_requests(), std::vector<std::string>{open->description()});
  open->complete_with_success();
  EXPECT_TRUE(router::get_active_requests().empty());

  // Completed: nothing left to watch.
  EXPECT_EQ(open->complete_later(), request::status::complete_later);
  EXPECT_EQ(open->complete_later_process_next(), request::status::complete_later_process_next);
  EXPECT_TRUE(router::get_active_requests().empty());
}

TEST_F(Router, ForwardingTakesOverTheForwardedAnswer) {
  routing().perform_startup();
  auto forwarding = std::static_pointer_cast<router::request_impl>(
      router::request_impl::create_direct_request("/from", nullptr, nullptr));
  auto future = std::make_shared<router::future_result_impl>();
  forwarding->attach_to_future_result(future);
  const auto status = enabled_status();
  EXPECT_EQ(forwarding->complete_by_forwarding_to("/to", &status), request::status::complete_later);
  ASSERT_TRUE(future->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(forwarding->result_code(), codes::Result_Code_NO_SUCH_PATH);
  EXPECT_EQ(forwarding->result_what(), "message path '/to' not found.");
  codes::crash_reporting::Status carried;
  // Nothing handled /to, so this is the payload given to the forwarding call, brought back with
  // the answer's code and text.
  ASSERT_TRUE(forwarding->payload().UnpackTo(&carried));
  EXPECT_TRUE(carried.enabled());
  EXPECT_TRUE(router::get_active_requests().empty());
}

TEST_F(Router, CrashReportingEngineAsksTheRouterForConsent) {
  kelv::testing::host_root root;
  routing().perform_startup();
  kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton(
      "http://public@127.0.0.1:9/1");
  kelv::crash_reporting::sentry::s_instance->startup();
  router::rdp_queue()->waitForIdle();  // the answer was posted before startup() returned
  const auto lines = log.lines();
  // size() is unsigned, so with fewer than two lines the index size() - 2 would wrap around.
  ASSERT_GE(lines.size(), 2u);
  // No endpoint serves the status path, so the engine gets a failed answer. It takes that as no
  // consent and skips its initialisation.
  EXPECT_EQ(lines[lines.size() - 2],
            "error|Received an unexpected response from /crash_reporting/status.");
  EXPECT_EQ(lines.back(), "info|Not opted-in, skipping Sentry init.");

  // Runs on another thread so that a destructor taking longer than ten seconds is recorded as a
  // failure. The future from std::async still waits for that thread when it goes out of scope. The
  // engine is gone before TearDown destroys the router.
  auto destroyed =
      std::async(std::launch::async, [] { kelv::crash_reporting::sentry::s_instance.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
