/*
 * Declares the state shared by the lifecycler's callers and by the completions of its requests:
 * begin fills the pending list, finished empties it, and the waits sleep on the condition in
 * between.
 */
#pragma once
// The endpoint lifecycler (see endpoint_lifecycler.h). One mutex guards the pending endpoints; a
// completion wakes one waiter.

#include <condition_variable>
#include <list>
#include <mutex>

#include "router/endpoint_lifecycler.h"

namespace kelv::router {

class endpoint_lifecycler_impl : public endpoint_lifecycler {
 public:
  endpoint_lifecycler_impl(std::shared_ptr<request> request,
                           std::chrono::milliseconds default_wait);

  void start_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
  void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
  bool wait_for_endpoints() override;
  bool wait_for_endpoints_with_timeout(std::chrono::milliseconds timeout) override;
  request::status wait_all(std::function<void()> callback) override;

 private:
  // Both this and finished lock m_mutex, which is not recursive, so neither may be called with it
  // held.
  void begin(const std::shared_ptr<endpoint_base>& endpoint, bool starting);
  void finished(const std::shared_ptr<endpoint_base>& endpoint, bool starting);

  // Used by wait_all alone; may be empty otherwise.
  std::shared_ptr<request> m_request;
  const std::chrono::milliseconds m_default_wait;
  // Shared ownership keeps each endpoint alive while it is pending.
  std::list<std::shared_ptr<endpoint_base>> m_pending;
  std::mutex m_mutex;
  std::condition_variable m_condition;
};

}  // namespace kelv::router
