/*
 * Checks what a newly created request reports before anything completes it. Both factory functions
 * draw ids from one shared counter, so the expected 0 and 1 hold only while nothing else in this
 * process has created a request earlier.
 */
#include <gtest/gtest.h>

#include "kelv/common_protocol/message.pb.h"
#include "router/request_impl.h"

namespace {

using kelv::router::request_impl;

TEST(RequestIds, CountFromZeroAcrossBothConstructors) {
  auto direct = request_impl::create_direct_request("/x", nullptr, nullptr);
  EXPECT_EQ(direct->id(), 0u);
  EXPECT_EQ(direct->description(), "[0 - SET /x]");
  EXPECT_TRUE(direct->is_set());
  EXPECT_EQ(direct->message().msg_id(), "");
  EXPECT_EQ(direct->endpoint_token(), 0u);
  EXPECT_FALSE(direct->endpoint_handler());

  kelv::protocol::Message message;
  message.set_verb(kelv::protocol::Message_Verb_GET);
  message.set_path("/routes");
  auto routed = request_impl::create_request(nullptr, message, nullptr);
  EXPECT_EQ(routed->id(), 1u);
  EXPECT_EQ(routed->description(), "[1 - GET /routes]");
}

}  // namespace
