#pragma once
// Starts or stops a set of endpoints and waits for them.
//
// start_endpoint/stop_endpoint send "start"/"stop" to the endpoint (an endpoint whose state
// refuses it is skipped) and queue a "start:<name>"/"stop:<name>" request on its queue; when that
// request completes, whatever its result, the endpoint moves on to "started"/"stopped" and leaves
// the pending list. The waits return true when nothing is pending at their end.
//
//   auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
//   lifecycler->start_endpoint(endpoint);
//   bool all_started = lifecycler->wait_for_endpoints_with_timeout(std::chrono::seconds(5));
//
// Ownership: always in std::shared_ptr; pending requests and wait_all's background job keep the
// lifecycler and their endpoints alive until they finish. Threads: any; completions come on the
// router's callback queue. wait_all needs a lifecycler made with a request (std::logic_error
// otherwise) and the shared background queue (without it the callback is never called).

#include <chrono>
#include <functional>
#include <memory>

#include "router/request.h"
#include "utils/object_oriented.h"
#include "utils/rw_lock.h"

namespace kelv::router {

class endpoint_base;

class endpoint_lifecycler : public utils::object_oriented::SharedObject<endpoint_lifecycler>,
                            public kelv::util::rw_lockable {
 public:
  static constexpr std::chrono::milliseconds k_default_wait{60000};

  // `request` may be empty; `default_wait` is the limit of wait_for_endpoints().
  static std::shared_ptr<endpoint_lifecycler> create_with_request(
      std::shared_ptr<request> request, std::chrono::milliseconds default_wait = k_default_wait);
  // Start (from "init" or "stopped") or stop (from "started") one endpoint and wait for it, at
  // most `wait`; other states do nothing.
  static void start_endpoint_now(std::shared_ptr<endpoint_base> endpoint,
                                 std::chrono::milliseconds wait = k_default_wait);
  static void stop_endpoint_now(std::shared_ptr<endpoint_base> endpoint,
                                std::chrono::milliseconds wait = k_default_wait);

  ~endpoint_lifecycler() override = default;
  virtual void start_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
  virtual void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
  // wait_for_endpoints_with_timeout with the default wait.
  virtual bool wait_for_endpoints() = 0;
  // A limit of 0 or less waits without limit, logging what is still pending at each wake-up.
  virtual bool wait_for_endpoints_with_timeout(std::chrono::milliseconds timeout) = 0;
  // Waits on the background queue, then calls `callback` (when not empty) whether or not all
  // finished; returns complete_later_process_next() of the lifecycler's request at once.
  virtual request::status wait_all(std::function<void()> callback) = 0;
};

}  // namespace kelv::router
