// The proxies' forwarding form and their book of held requests, without a link.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/message.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/proxy_support.h"
#include "timer/timer.h"

namespace {

namespace codes = kelv::protocol;
using kelv::router::request;
using kelv::router::proxy_support::held_requests;
using kelv::router::proxy_support::retired_timers;

// Fills the other fields around the id. The 300-character path makes the payload longer than 127
// bytes, so its length prefix takes more than one byte.
codes::Message with_everything() {
  codes::Message message;
  message.set_verb(codes::Message_Verb_SET);
  message.set_path("/u/a");
  message.set_origin("installer");
  message.mutable_result()->set_code(codes::Result_Code_SUCCESS);
  message.mutable_result()->set_what("done");
  codes::Message inner;
  inner.set_path(std::string(300, 'p'));
  message.mutable_payload()->PackFrom(inner);
  return message;
}

// What the proxies sent before the form was made in place: a copy with the id, serialised.
std::string copied_with_id(const codes::Message& message, std::uint64_t id) {
  codes::Message copy = message;
  copy.set_msg_id(std::to_string(id));
  return copy.SerializeAsString();
}

TEST(ProxyForwarding, PayloadAndFrameAreTheMessageWithItsNewId) {
  codes::Message bare;
  bare.set_verb(codes::Message_Verb_GET);
  bare.set_path("/u/a");
  codes::Message own_id = with_everything();
  own_id.set_msg_id("77");
  // UINT64_MAX gives the longest id text, 20 digits. In the last case "77" must be gone: a
  // protobuf parser accepts a field twice and keeps the last value, so only comparing bytes
  // reveals a leftover.
  const struct {
    const char* name;
    codes::Message message;
    std::uint64_t id;
  } cases[] = {
      {"bare", bare, 1},
      {"everything", with_everything(), 4242},
      {"largest id", with_everything(), UINT64_MAX},
      {"own msg_id replaced", own_id, 9},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string expected = copied_with_id(each.message, each.id);
    EXPECT_EQ(kelv::router::proxy_support::forwarded_payload(each.message, each.id), expected);
    EXPECT_EQ(kelv::router::proxy_support::forwarding_frame(each.message, each.id),
              kelv::ipc::Message::Serialize("protobuf", expected));
  }
}

TEST(HeldRequests, OneAlarmServesEveryRequestHeldBehindIt) {
  // With a hold of one minute no alarm is due during the test, so retired changes only through the
  // calls made here.
  held_requests book("Held requests test timer", std::chrono::minutes(1), [](std::uint64_t) {});
  std::vector<std::shared_ptr<request>> held;
  retired_timers retired;
  for (int i = 0; i < 1000; ++i) {
    // An int stands for a request: the book only keeps them and hands them back.
    auto stand_in = std::make_shared<int>(i);
    // Shares ownership of the int but points to it as a request. Such a pointer may be compared
    // and copied, never dereferenced.
    held.push_back(std::shared_ptr<request>(stand_in, reinterpret_cast<request*>(stand_in.get())));
    book.hold(held.back(), retired);
  }
  EXPECT_TRUE(retired.empty()) << "holding behind a waiting alarm replaced it";
  book.arm(retired);
  EXPECT_TRUE(retired.empty()) << "re-arming kept no alarm that already waits";

  // Requests come back in the order they were held, compared by pointer. With nothing left to wait
  // for, the single alarm moves to retired.
  EXPECT_EQ(book.take_all(retired), held);
  EXPECT_EQ(retired.size(), 1u);
  std::vector<std::shared_ptr<request>> expired;
  // Tries the first few generations, since a run that had already started when its alarm was
  // dropped may still arrive with an old number. It must be refused and hand out nothing.
  for (std::uint64_t generation = 0; generation < 4; ++generation) {
    EXPECT_FALSE(book.expire(generation, expired)) << "a dropped alarm's run took effect";
  }
  EXPECT_TRUE(expired.empty());
  retired.clear();
}

// A proxy that is going closes its book; re-arm jobs it queued earlier may still run.
TEST(HeldRequests, AClosedBookArmsNoAlarm) {
  std::atomic<int> runs{0};
  // With a hold of 0 ms an alarm armed by mistake would be due at once, so the 100 ms sleep below
  // is enough to notice it.
  held_requests book("Held requests test timer", std::chrono::milliseconds(0),
                     [&](std::uint64_t) { ++runs; });
  retired_timers retired;
  auto stand_in = std::make_shared<int>(1);
  const std::shared_ptr<request> waiting(stand_in, reinterpret_cast<request*>(stand_in.get()));
  // Closing comes first, so both hold and arm meet a closed book.
  book.close(retired);
  book.hold(waiting, retired);
  book.arm(retired);
  EXPECT_TRUE(retired.empty()) << "an alarm was put in place";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs, 0);
  // A closed book still keeps a request that arrives late, so take_all can hand it back and it is
  // not lost.
  EXPECT_EQ(book.take_all(retired), std::vector<std::shared_ptr<request>>{waiting});
}

}  // namespace
