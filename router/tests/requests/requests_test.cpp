/*
 * Drives requests through their complete_* calls without a router and checks the stored result,
 * the callback, the attached future and the log. A request is created directly, may be given a
 * callback and a future, and is then completed; later completions are refused. The future is
 * filled by the time the completing call returns, while the callback runs on the queue that the
 * fixture starts, so tests wait for it or shut the queue down before checking it. log.take()
 * empties the capture, so a comparison sees just what was logged since the previous take.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelv/common_protocol/crash_reporting.pb.h"
#include "kelv/common_protocol/message.pb.h"
#include "router/request_impl.h"
#include "support/log_capture.h"
#include "support/thrown.h"
#include "support/wait.h"
#include "utils/threading.h"

namespace {

using kelv::router::future_result_impl;
using kelv::router::request;
using kelv::router::request_impl;
namespace codes = kelv::protocol;

std::shared_ptr<request_impl> direct(const std::string& path,
                                     request::callback_type callback = {}) {
  return std::static_pointer_cast<request_impl>(
      request_impl::create_direct_request(path, nullptr, std::move(callback)));
}

// A substring search, so callers pass the level prefix and the final newline to pin down one
// record. It moves on by one character after a hit: for the text "a\na\n" and the line "a\n" the
// hits are at 0 and 2, which gives 2.
size_t count_lines(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// Requests with the process's "router callback" queue in place, and no router.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override { kelv::router::rdp_initialize(); }
  // Several tests shut the queue down themselves, so this call also has to cope with a queue that
  // is already gone.
  void TearDown() override { kelv::router::rdp_shutdown(); }

  kelv::testing::log_capture log;
};

TEST_F(Requests, SixteenCompletionsRunTheCallbackOnceOnACallbackThread) {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::string callback_thread;
  auto completed = direct("/x", [&](std::shared_ptr<request> answer) {
    std::lock_guard lock(mutex);
    callback_thread = utils::threading::GetThreadName();
    EXPECT_TRUE(answer->is_success());
    ++calls;
  });
  auto future = std::make_shared<future_result_impl>();
  completed->attach_to_future_result(future);

  // Holds the threads back until all sixteen exist, so that their completions overlap instead of
  // running one by one.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      start.wait();
      // A refused completion returns the same status as the one that wins, so the log has to tell
      // them apart: 16 calls less the winner leave 15 warnings.
      EXPECT_EQ(completed->complete_with_success(), request::status::completed);
    });
  }
  go.set_value();
  for (auto& thread : threads) thread.join();
  // Needed before the checks: they read calls without waiting for it and callback_thread without
  // its mutex.
  kelv::router::rdp_shutdown();  // runs what is still queued

  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(callback_thread.rfind("router callback", 0), 0u) << callback_thread;
  ASSERT_TRUE(future->has_result());
  EXPECT_EQ(future->result(), completed);
  EXPECT_TRUE(completed->is_success());
  EXPECT_EQ(completed->result_what(), "");
  const std::string text = log.take();
  EXPECT_EQ(count_lines(text, "warning|Request (" + completed->description() +
                                  ") has completed already (code 0x00000001). Do NOT call "
                                  "complete_* on it again!\n"),
            15u);
  EXPECT_EQ(text.find("failed with"), std::string::npos);
  EXPECT_EQ(text.find("trying to set result"), std::string::npos);
}

TEST_F(Requests, RefusedCompletionsLeaveTheRequestAsItWas) {
  auto open = direct("/a");
  // INVALID is not accepted as a final code; the call still returns completed, although the
  // request stays open.
  EXPECT_EQ(open->complete_with_error(codes::Result_Code_INVALID, "x"), request::status::completed);
  EXPECT_FALSE(open->has_been_completed());
  EXPECT_EQ(log.take(),
            "error|Request (" + open->description() + "): Cannot complete with code INVALID!\n");
  codes::Message without_result;
  open->complete_with_message(without_result);
  EXPECT_FALSE(open->has_been_completed());
  log.take();

  auto failed = direct("/b");
  failed->complete_with_error(codes::Result_Code_NO_SUCH_PATH, "t");
  EXPECT_EQ(log.take(),
            "warning|Request (" + failed->description() + ") failed with fffffffd: t\n");
  codes::crash_reporting::Status status;
  status.set_enabled(true);
  failed->complete_with_payload(status);  // refused: the payload stays as it was
  EXPECT_FALSE(failed->message().has_payload());
  EXPECT_EQ(failed->result_code(), codes::Result_Code_NO_SUCH_PATH);
  log.take();
  // A second success is logged as a warning in the test above, but a late CANCELLED is dropped
  // without a line.
  failed->complete_with_error(codes::Result_Code_CANCELLED, "late");  // silent
  EXPECT_EQ(log.take(), "");

  // The reverse order: an answer that arrives after a cancellation gets an info line instead of a
  // warning, and the cancellation's code and text stay.
  auto cancelled = direct("/c");
  cancelled->complete_with_error(codes::Result_Code_CANCELLED, "endpoint was unregistered.");
  log.take();
  EXPECT_EQ(cancelled->complete_with_success(), request::status::completed);
  EXPECT_EQ(log.take(),
            "info|Router::completing cancelled request: " + cancelled->description() + "\n");
  EXPECT_EQ(cancelled->result_code(), codes::Result_Code_CANCELLED);
  EXPECT_EQ(cancelled->result_what(), "endpoint was unregistered.");
}

TEST_F(Requests, PayloadsUnpackOnlyIntoTheirTypeAndOnlyWhenNotFailed) {
  codes::crash_reporting::Status status;
  status.set_enabled(true);
  auto answered = direct("/p");
  answered->complete_with_payload(status);
  codes::crash_reporting::Status read;
  EXPECT_TRUE(answered->unpack_payload(&read));
  EXPECT_EQ(read.SerializeAsString(), status.SerializeAsString());
  codes::Routes other;
  EXPECT_FALSE(answered->unpack_payload(&other));
  log.take();
  // The exception text for a wrong type leaves out the path, which only the log line has; the one
  // for a failed status further down contains it.
  EXPECT_EQ(kelv::testing::thrown_text([&] { answered->unpack_payload_or_throw(&other); }),
            "Wrong payload format!");
  EXPECT_EQ(log.take(), "error|Wrong payload format! '/p'\n");

  // A failed answer is not read at all, whatever its payload holds.
  codes::Message answer;
  answer.mutable_payload()->PackFrom(status);
  answer.mutable_result()->set_code(codes::Result_Code_FAULTED);
  auto failed = direct("/p");
  failed->complete_with_message(answer);
  EXPECT_TRUE(failed->message().has_payload());
  // The payload type matches this time, so the refusal comes from the FAULTED code alone.
  EXPECT_FALSE(failed->unpack_payload(&read));
  log.take();
  EXPECT_THROW(failed->unpack_payload_or_throw(&read), kelv::router::request_unpack_exception);
  EXPECT_EQ(kelv::testing::thrown_text([&] { failed->unpack_payload_or_throw(&read); }),
            "Request status is not OK! /p");
  EXPECT_EQ(log.lines().back(), "error|Request status is not OK! '/p'");

  // complete_with_request takes over payload, code and text.
  auto relay = direct("/q");
  relay->complete_with_request(failed);
  EXPECT_EQ(relay->result_code(), codes::Result_Code_FAULTED);
  EXPECT_TRUE(relay->message().has_payload());
}

TEST_F(Requests, CallbackExceptionsDoNotStopTheQueue) {
  std::atomic<int> unpack_calls{0};
  auto unpacking = direct("/u", [&](std::shared_ptr<request> answer) {
    ++unpack_calls;
    codes::Routes wrong;
    answer->unpack_payload_or_throw(&wrong);
  });
  unpacking->complete_with_success();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return !unpacking->callback(); }));

  auto throwing = direct("/r", [](std::shared_ptr<request>) { throw std::runtime_error("boom"); });
  throwing->complete_with_success();
  std::atomic<int> later_calls{0};
  for (int i = 0; i < 8; ++i) {
    // No local variable keeps this request, so the queued work itself has to keep it alive until
    // its callback has run.
    direct("/later", [&](std::shared_ptr<request>) { ++later_calls; })->complete_with_success();
  }
  ASSERT_TRUE(kelv::testing::wait_for([&] { return later_calls == 8; }));
  unpacking->complete_with_success();  // refused: the callback does not run again
  kelv::router::rdp_shutdown();

  EXPECT_EQ(unpack_calls.load(), 1);
  // The text contains "!." because the exception's own message ends with "!" and the warning then
  // adds its full stop.
  EXPECT_EQ(count_lines(log.take(),
                        "warning|Callback failed to unpack payload: Wrong payload format!. "
                        "Continuing processing...\n"),
            1u);
}

TEST_F(Requests, WithoutACallbackQueueTheCallbackIsDroppedAndTheFutureStillSet) {
  kelv::router::rdp_shutdown();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool called = false;
  auto orphan = direct("/o", [held, &called](std::shared_ptr<request>) { called = true; });
  // From here on the callback holds the only reference, so watch expires exactly when the callback
  // is destroyed, even though orphan itself lives on.
  held.reset();
  auto future = std::make_shared<future_result_impl>();
  orphan->attach_to_future_result(future);
  orphan->complete_with_success();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
  EXPECT_TRUE(future->has_result());
  EXPECT_EQ(log.take(), "error|Request (" + orphan->description() +
                            "): no router callback queue; its callback is dropped.\n");
}

TEST_F(Requests, ForwardingWithoutARouterAnswersUnreachable) {
  auto forwarding = direct("/from");
  // The status says complete_later although the request is already completed, with UNREACHABLE,
  // when the call returns.
  EXPECT_EQ(forwarding->complete_by_forwarding_to("/to", nullptr), request::status::complete_later);
  EXPECT_EQ(forwarding->result_code(), codes::Result_Code_UNREACHABLE);
  EXPECT_EQ(forwarding->result_what(), "Router isn't valid.");
  EXPECT_EQ(log.lines().front(), "error|Router isn't valid. Path: /to.");
}

TEST_F(Requests, OperationsThatHandTheRequestOnNeedAnOwner) {
  // An object on the stack has no shared_ptr owner, and completing needs one to hand the request
  // on, so it throws std::bad_weak_ptr. The throw has to come before any result is stored: the
  // request still counts as open afterwards.
  request_impl unowned(nullptr, codes::Message(), nullptr);
  EXPECT_THROW(unowned.complete_with_success(), std::bad_weak_ptr);
  EXPECT_FALSE(unowned.has_been_completed());
  future_result_impl unowned_future;
  EXPECT_THROW(unowned_future.set_failed_result(codes::Message(), codes::Result_Code_FAULTED, "f"),
               std::bad_weak_ptr);
}

class Futures : public Requests {};

TEST_F(Futures, FirstOfThreeRequestsAnswersAndTheOthersAreLogged) {
  auto future = std::make_shared<future_result_impl>();
  std::vector<std::shared_ptr<request_impl>> broadcast;
  for (int i = 0; i < 3; ++i) {
    broadcast.push_back(direct("/b"));
    broadcast.back()->attach_to_future_result(future);
  }
  EXPECT_FALSE(future->wait_for(std::chrono::milliseconds(0)));
  broadcast[1]->complete_with_error(codes::Result_Code_NOT_READY, "second");
  broadcast[0]->complete_with_success();
  broadcast[2]->complete_with_success();
  EXPECT_TRUE(future->wait_for(std::chrono::milliseconds(0)));
  // The first completion wins, not the first attachment: request 1 completes before request 0, and
  // its error counts as the answer. The other two completions cause the two warnings.
  EXPECT_EQ(future->result(), broadcast[1]);
  EXPECT_EQ(count_lines(log.take(),
                        "warning|trying to set result to a future_result twice - are you trying to "
                        "get results from BROADCASTs?\n"),
            2u);
}

TEST_F(Futures, ResultWaitsForAnotherThread) {
  auto future = std::make_shared<future_result_impl>();
  auto answered = direct("/w");
  answered->attach_to_future_result(future);
  std::promise<void> waiting;
  auto completer = std::async(std::launch::async, [&] {
    waiting.get_future().wait();
    answered->complete_with_success();
  });
  // The completion may now happen before or after result() is entered; result() has to return the
  // stored answer in the first case and block in the second.
  waiting.set_value();
  EXPECT_EQ(future->result(), answered);
  completer.get();
}

TEST_F(Futures, FailedResultIsADirectRequestWithThatCodeAndText) {
  auto future = std::make_shared<future_result_impl>();
  codes::Message message;
  message.set_verb(codes::Message_Verb_GET);
  message.set_path("/gone");
  // No request exists beforehand: the future makes its own and gives it the message's path along
  // with the code and text.
  future->set_failed_result(message, codes::Result_Code_NO_SUCH_PATH, "not here");
  ASSERT_TRUE(future->has_result());
  auto answer = future->result();
  EXPECT_EQ(answer->result_code(), codes::Result_Code_NO_SUCH_PATH);
  EXPECT_EQ(answer->result_what(), "not here");
  EXPECT_EQ(answer->path(), "/gone");
}

}  // namespace
