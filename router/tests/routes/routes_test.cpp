// Registration tokens are process-wide and count from 1: this program registers nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelv/common_protocol/crash_reporting.pb.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/message_queue.h"
#include "router/request.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "router/send.h"
#include "support/thrown.h"
#include "support/wait.h"

namespace {

namespace router = kelv::router;
namespace codes = kelv::protocol;
using router::request;

// Runs a fresh router for each test and records who served what as "queue path" entries. Handlers
// may run on several threads at once, hence the mutex around the record.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override { kelv::util::singleton<router::router>::create_singleton("routes"); }
  // Handlers made by served_by keep a pointer to this fixture, so the router that calls them has
  // to go before the fixture's members do.
  void TearDown() override { router::router::s_instance.reset(); }
  router::router& routing() { return *router::router::s_instance; }

  // A handler that notes which queue served the request and completes it.
  request::handler_type served_by(const std::string& name) {
    return [this, name](std::shared_ptr<request> served) {
      {
        // The entry is written and the lock released before the request is completed, so a test
        // woken by the answer already finds it in served().
        std::lock_guard lock(m_mutex);
        m_served.push_back(name + " " + served->path());
      }
      return served->complete_with_success();
    };
  }
  std::vector<std::string> served() {
    std::lock_guard lock(m_mutex);
    return m_served;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_served;
};

TEST_F(Routes, TokensCountAcrossQueuesAndTheFirstGetRouteWins) {
  auto first = routing().create_message_queue("first");
  auto second = routing().create_message_queue("second");
  const auto status = std::make_shared<codes::crash_reporting::Status>();

  // Refused registrations use no token.
  EXPECT_EQ(first->register_handler(codes::Message_Verb_INVALID, "/a", served_by("first"), status),
            0u);
  EXPECT_EQ(first->register_handler(codes::Message_Verb_GET, "", served_by("first"), nullptr), 0u);
  // The refused INVALID registration left no template behind, unlike the registrations with an
  // empty handler in the next test.
  EXPECT_EQ(routing().find_payload_template(codes::Message_Verb_INVALID, "/a"), nullptr);

  EXPECT_EQ(first->register_handler(codes::Message_Verb_GET, "/a", served_by("first"), nullptr),
            1u);
  // The same queue, verb and path once more, even with another handler: refused.
  EXPECT_EQ(first->register_handler(codes::Message_Verb_GET, "/a", served_by("again"), nullptr),
            0u);
  // A duplicate is judged per queue, verb and path, so another queue may register the same GET
  // path. In the end the first queue holds tokens 1 and 3, the second 2 and 4.
  EXPECT_EQ(second->register_handler(codes::Message_Verb_GET, "/a", served_by("second"), nullptr),
            2u);
  EXPECT_EQ(
      first->register_handler(codes::Message_Verb_BROADCAST, "/a", served_by("first"), nullptr),
      3u);
  EXPECT_EQ(
      second->register_handler(codes::Message_Verb_BROADCAST, "/a", served_by("second"), nullptr),
      4u);
  EXPECT_EQ(first->all_registration_tokens().tokens_size(), 2);

  routing().perform_startup();
  std::atomic<int> answered{0};
  router::send_get("/a", [&](std::shared_ptr<request>) { ++answered; });
  // The callback runs once per route that answers. The GET goes to the route with token 1 alone,
  // the broadcast to those with tokens 3 and 4, so 1 + 2 = 3 answers are awaited.
  router::send_broadcast("/a", nullptr, [&](std::shared_ptr<request>) { ++answered; });
  ASSERT_TRUE(kelv::testing::wait_for([&] { return answered == 3; }));
  auto seen = served();
  // The two queues serve the broadcast in no fixed order, so the entries are sorted before
  // comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"first /a", "first /a", "second /a"}));
  routing().perform_shutdown();
}

TEST_F(Routes, SubscribeRegistersBroadcastAndTemplatesStayWithTheirFirstRegistration) {
  auto queue = routing().create_message_queue("q");
  const auto status = std::make_shared<codes::crash_reporting::Status>();
  const auto consent = std::make_shared<codes::Message>();

  // A SUBSCRIBE registration is stored under BROADCAST: the checks below find its template there,
  // and a BROADCAST message reaches its handler.
  const auto token =
      queue->register_handler(codes::Message_Verb_SUBSCRIBE, "/s", served_by("q"), status);
  EXPECT_NE(token, 0u);
  // An empty handler is refused, but its template kept; a later template does not replace it.
  EXPECT_EQ(queue->register_handler(codes::Message_Verb_SET, "/t", nullptr, status), 0u);
  EXPECT_EQ(queue->register_handler(codes::Message_Verb_SET, "/u", nullptr, status), 0u);
  EXPECT_EQ(queue->register_handler(codes::Message_Verb_SET, "/u", nullptr, consent), 0u);

  // The lookup returns a new, empty message of the template's type rather than the registered
  // object, and the caller has to delete it.
  std::unique_ptr<google::protobuf::Message> found(
      routing().find_payload_template(codes::Message_Verb_BROADCAST, "/s"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetTypeName(), "kelv.protocol.crash_reporting.Status");
  EXPECT_NE(found.get(), status.get());
  EXPECT_EQ(found->ByteSizeLong(), 0u);
  // Registration changes the verb but the lookup does not translate it, so asking for SUBSCRIBE
  // finds nothing.
  EXPECT_EQ(routing().find_payload_template(codes::Message_Verb_SUBSCRIBE, "/s"), nullptr);
  std::unique_ptr<google::protobuf::Message> kept(
      routing().find_payload_template(codes::Message_Verb_SET, "/t"));
  ASSERT_NE(kept, nullptr);
  std::unique_ptr<google::protobuf::Message> first(
      routing().find_payload_template(codes::Message_Verb_SET, "/u"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetTypeName(), "kelv.protocol.crash_reporting.Status");

  // A BROADCAST reaches the SUBSCRIBE registration.
  routing().perform_startup();
  auto answer = routing().post_message([] {
    codes::Message message;
    message.set_verb(codes::Message_Verb_BROADCAST);
    message.set_path("/s");
    return message;
  }());
  ASSERT_TRUE(answer->wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(answer->result()->is_success());
  // The answer names the registration that served it, which proves that the subscription's handler
  // ran.
  EXPECT_EQ(answer->result()->endpoint_token(), token);
  routing().perform_shutdown();
}

// Uses router_impl directly, without the singleton and without startup. Token 0 is what a refused
// registration returns, so unregistering it is treated as a caller's mistake and throws, while an
// unknown token other than 0 is ignored.
TEST(RoutesWithoutFacade, TokenZeroCannotBeUnregistered) {
  auto routing = std::make_shared<router::router_impl>("bare");
  auto queue = routing->create_message_queue("q");
  queue->unregister_endpoint(0);  // the queue ignores 0; the router refuses it
  EXPECT_EQ(kelv::testing::thrown_text([&] { routing->unregister_message_handler(0); }),
            "cannot unregister invalid tokens!");
  EXPECT_THROW(routing->unregister_message_handler(0), std::invalid_argument);
  routing->unregister_message_handler(12345);  // names no route: nothing happens
}

}  // namespace
