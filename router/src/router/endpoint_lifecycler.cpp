/*
 * Starts and stops endpoints through their own queues and keeps the unfinished ones in a pending
 * list. begin adds the endpoint and pushes a direct request; that request's completion calls
 * finished, which moves the endpoint on, drops it from the list and signals the condition the
 * waits sleep on. wait_all runs such a wait as a background job.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "concurrent/dp_queue.h"
#include "log/log.h"
#include "router/endpoint_base.h"
#include "router/endpoint_lifecycler_impl.h"
#include "router/request_impl.h"

namespace kelv::router {

std::shared_ptr<endpoint_lifecycler> endpoint_lifecycler::create_with_request(
    std::shared_ptr<request> request, std::chrono::milliseconds default_wait) {
  return std::make_shared<endpoint_lifecycler_impl>(std::move(request), default_wait);
}

void endpoint_lifecycler::start_endpoint_now(std::shared_ptr<endpoint_base> endpoint,
                                             std::chrono::milliseconds wait) {
  auto lifecycler = create_with_request(nullptr, wait);
  const std::string state = endpoint->get_state_name();
  // begin asks again through start(), so if the state changes after this check and start()
  // refuses, nothing becomes pending and the wait returns at once.
  if (state != "init" && state != "stopped") return;
  lifecycler->start_endpoint(std::move(endpoint));
  lifecycler->wait_for_endpoints();
}

void endpoint_lifecycler::stop_endpoint_now(std::shared_ptr<endpoint_base> endpoint,
                                            std::chrono::milliseconds wait) {
  auto lifecycler = create_with_request(nullptr, wait);
  if (endpoint->get_state_name() != "started") return;
  lifecycler->stop_endpoint(std::move(endpoint));
  lifecycler->wait_for_endpoints();
}

endpoint_lifecycler_impl::endpoint_lifecycler_impl(std::shared_ptr<request> request,
                                                   std::chrono::milliseconds default_wait)
    : m_request(std::move(request)), m_default_wait(default_wait) {}

void endpoint_lifecycler_impl::start_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  begin(endpoint, true);
}

void endpoint_lifecycler_impl::stop_endpoint(std::shared_ptr<endpoint_base> endpoint) {
  begin(endpoint, false);
}

void endpoint_lifecycler_impl::begin(const std::shared_ptr<endpoint_base>& endpoint,
                                     bool starting) {
  if (!(starting ? endpoint->start() : endpoint->stop())) return;
  // The completion callback holds this pointer, so the lifecycler outlives a caller that drops it
  // without waiting.
  auto self = std::static_pointer_cast<endpoint_lifecycler_impl>(shared_from_this());
  // Held until the push has returned: finished, coming from another thread, cannot touch the list
  // before then.
  std::lock_guard lock(m_mutex);
  m_pending.push_back(endpoint);
  auto handler = [endpoint, starting](std::shared_ptr<request> asked) {
    return starting ? endpoint->on_start(std::move(asked)) : endpoint->on_stop(std::move(asked));
  };
  auto done = [self, endpoint, starting](std::shared_ptr<request>) {
    self->finished(endpoint, starting);
  };
  endpoint->push_request(request_impl::create_direct_request(
      (starting ? "start:" : "stop:") + endpoint->endpoint_name(), std::move(handler),
      std::move(done)));
}

void endpoint_lifecycler_impl::finished(const std::shared_ptr<endpoint_base>& endpoint,
                                        bool starting) {
  if (starting) {
    KELV_LOG_INFO("started %s\n", endpoint->endpoint_name().c_str());
    // The endpoint changes state before it leaves the list, so a waiter that finds the list empty
    // also finds it started or stopped. The call is made without m_mutex.
    endpoint->started();
  } else {
    KELV_LOG_INFO("stopped %s\n", endpoint->endpoint_name().c_str());
    endpoint->stopped();
  }
  std::lock_guard lock(m_mutex);
  m_pending.remove(endpoint);
  m_condition.notify_one();
}

bool endpoint_lifecycler_impl::wait_for_endpoints() {
  return wait_for_endpoints_with_timeout(m_default_wait);
}

bool endpoint_lifecycler_impl::wait_for_endpoints_with_timeout(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  if (timeout.count() >= 1) {
    const auto began = std::chrono::steady_clock::now();
    // Each wait may last the whole limit: a late wake-up can nearly double the call.
    while (!m_pending.empty() && std::chrono::steady_clock::now() - began < timeout) {
      // With a limit of 5000 ms, a wake-up at 4900 ms with work still pending passes the test and
      // may sleep another 5000 ms, ending near 9900 ms.
      m_condition.wait_for(lock, timeout);
    }
    // Judged by the list and not by the clock: a completion that arrives after the limit but
    // before this line still gives true.
    return m_pending.empty();
  }
  while (!m_pending.empty()) {
    KELV_LOG_INFO("waiting for endpoints to finish up: ep left: %d\n",
                  static_cast<int>(m_pending.size()));
    for (const auto& pending : m_pending) {
      KELV_LOG_INFO(" pending endpoint to finish up: %s\n", pending->endpoint_name().c_str());
    }
    // Sleeping releases m_mutex, which finished needs to remove an endpoint.
    m_condition.wait(lock);
    KELV_LOG_INFO("woke up from waiting for endpoints to finish up: ep left: %d\n",
                  static_cast<int>(m_pending.size()));
  }
  KELV_LOG_INFO("done waiting...\n");
  return true;
}

request::status endpoint_lifecycler_impl::wait_all(std::function<void()> callback) {
  if (!m_request) throw std::logic_error("wait_all needs a lifecycler made with a request");
  auto self = shared_from_this();
  kelv::concurrent::dpAsync([self, callback](bool /*cancelled*/) {
    KELV_LOG_INFO("lifecycler waiting on endpoints...\n");
    self->wait_for_endpoints();
    KELV_LOG_INFO("lifecycler done waiting on endpoints...\n");
    // Calling an empty std::function would throw on the background queue.
    if (callback) {
      KELV_LOG_INFO("lifecycler invoking callback...\n");
      callback();
    }
  });
  // Nothing here completes the request afterwards; that is left to the callback.
  return m_request->complete_later_process_next();
}

}  // namespace kelv::router
