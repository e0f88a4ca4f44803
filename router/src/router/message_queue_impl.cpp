/*
 * Works off routed requests one after another without tying a thread to each queue. push_request
 * appends a request and asks the router for a job if the queue was at rest; the job runs
 * process_next_request, which calls handlers until no work is left or an unanswered request holds
 * the queue. finalize_request then releases that request and asks for a new job if others wait.
 * The current request, the pending list and m_processing change together under the queue lock,
 * which is what keeps a second job out and waiting work from being forgotten.
 */
#include "router/message_queue_impl.h"

#include <chrono>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kelv/common_protocol/message.pb.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "router/request_impl.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "sentry/src/sentry.h"

namespace kelv::router {

namespace codes = kelv::protocol;
using kelv::util::reader_lock_guard;
using kelv::util::writer_lock_guard;

namespace {

const char* const k_handler_module = "router message handler";

// The handler's answer, and how long it ran (0 when it threw).
struct handled {
  request::status status;
  unsigned milliseconds;
};

// Turns whatever the handler throws into an error completion, so that the exception does not end
// the processing loop and the caller still gets an answer.
handled run_handler(const request::handler_type& handler, const std::shared_ptr<request>& current) {
  const auto started = std::chrono::steady_clock::now();
  try {
    const auto status = handler(current);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return {status, static_cast<unsigned>(elapsed.count())};
  } catch (const request_unpack_exception& e) {
    // A payload that does not unpack is answered with INVALID_ARG, without the error line and
    // crash report that the other exceptions get.
    return {current->complete_with_error(codes::Result_Code_INVALID_ARG, e.what()), 0};
  } catch (const std::exception& e) {
    const char* type = typeid(e).name();
    const std::string failure = std::string(type) + ", " + e.what();
    KELV_LOG_ERROR("message handler raised exception: %s\n", failure.c_str());
    kelv::crash_reporting::sentry::exception_event(
        kelv::crash_reporting::error, k_handler_module, type,
        "message handler for %s raised an exception: %s", current->description().c_str(), e.what());
    return {current->complete_with_error(codes::Result_Code_FAULTED, failure), 0};
  } catch (...) {
    KELV_LOG_ERROR("message handler raised and unknown exception!\n");
    kelv::crash_reporting::sentry::exception_event(
        kelv::crash_reporting::error, k_handler_module, "unknown",
        "message handler for %s raised an unknown exception", current->description().c_str());
    return {current->complete_with_error(codes::Result_Code_FAULTED,
                                         "Handler raised an unknown exception."),
            0};
  }
}

// Moves the requests of `token` from `from` to the end of `to`, keeping the others in order.
template <typename Container>
void take_token(Container& from, std::uint32_t token, std::vector<std::shared_ptr<request>>& to) {
  // erase returns the next element, so the iterator advances by hand only past a request that
  // stays. With tokens 7, 9, 7 and `token` 7, the first and third move to `to` in that order and 9
  // remains.
  for (auto it = from.begin(); it != from.end();) {
    if ((*it)->endpoint_token() == token) {
      to.push_back(std::move(*it));
      it = from.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// The router is kept as a weak pointer, so a queue does not keep it alive; each use locks it and
// copes with its absence.
message_queue_impl::message_queue_impl(std::shared_ptr<router_impl> router, const std::string& name)
    : m_router(router), m_name(name) {}

// unregister_all does without shared_from_this, which would throw in a destructor.
message_queue_impl::~message_queue_impl() { unregister_all(); }

std::uint32_t message_queue_impl::register_handler(
    codes::Message_Verb verb, const std::string& path, request::handler_type handler,
    std::shared_ptr<google::protobuf::Message> payload_template) {
  auto self = shared_from_this();
  auto routing = m_router.lock();
  if (!routing) {
    KELV_LOG_ERROR("Router instance has disappeared in message_queue_impl::register_handler()!\n");
    return 0;
  }
  const std::uint32_t token =
      routing->register_handler(self, verb, path, std::move(handler), std::move(payload_template));
  if (token != 0) {
    // Taken only after the router call has returned, so the queue lock is not held while the
    // router works.
    writer_lock_guard guard(*this);
    m_registration_tokens.push_back(token);
    KELV_LOG_DEBUG("Successfully registered for subscription path : %s \n", path.c_str());
  }
  return token;
}

void message_queue_impl::unregister_endpoint(std::uint32_t token) {
  if (token == 0) return;
  auto routing = m_router.lock();
  if (!routing) {
    KELV_LOG_ERROR(
        "Router instance has disappeared in message_queue_impl::unregister_endpoint()!\n");
    return;
  }
  routing->unregister_message_handler(token);
  writer_lock_guard guard(*this);
  m_registration_tokens.remove(token);
}

codes::RegistrationTokens message_queue_impl::all_registration_tokens() {
  codes::RegistrationTokens tokens;
  reader_lock_guard guard(*this);
  for (const auto token : m_registration_tokens) tokens.add_tokens(token);
  return tokens;
}

void message_queue_impl::unregister_all() {
  std::list<std::uint32_t> tokens;
  {
    writer_lock_guard guard(*this);
    // Emptying the list first lets the router be called without the queue lock, which cancelling a
    // token's requests needs as writer. It also makes a second call harmless.
    tokens.swap(m_registration_tokens);
  }
  if (tokens.empty()) return;
  auto routing = m_router.lock();
  if (!routing) {
    KELV_LOG_ERROR("Router instance has disappeared in message_queue_impl::unregister_all()!\n");
    return;
  }
  for (const auto token : tokens) routing->unregister_message_handler(token);
}

std::string message_queue_impl::queue_name() const { return m_name; }

// Caller holds the lock. The pending list covers requests that are answered later although the
// queue has moved on; m_processing covers a job that is between two requests.
bool message_queue_impl::idle_locked() const {
  return m_pending_requests.empty() && m_request_queue.empty() && !m_current_request &&
         !m_processing;
}

void message_queue_impl::wait_until_idle() {
  // Read once, so a later change does not affect a wait in progress. The default of 12000 polls at
  // 10 ms each gives up after about 120 seconds. A handler must not wait for its own queue: its
  // request keeps the queue busy until the polls run out.
  const std::uint32_t polls = m_idle_wait_polls.load();
  for (std::uint32_t poll = 0; poll < polls; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reader_lock_guard guard(*this);
    if (idle_locked()) return;
  }
  KELV_LOG_ERROR("Stopping message queue timed out. Giving up.\n");
}

void message_queue_impl::set_idle_wait_polls(std::uint32_t polls) { m_idle_wait_polls = polls; }

std::list<std::shared_ptr<request>> message_queue_impl::get_request_queue() {
  reader_lock_guard guard(*this);
  return {m_request_queue.begin(), m_request_queue.end()};
}

std::list<std::shared_ptr<request>> message_queue_impl::get_pending_requests() {
  reader_lock_guard guard(*this);
  return m_pending_requests;
}

bool message_queue_impl::ask_for_processing_job(const char* router_missing) {
  auto routing = m_router.lock();
  if (!routing) {
    KELV_LOG_ERROR("%s", router_missing);
    return false;
  }
  // The router receives an owning pointer, so the queue can outlive its other owners until the job
  // is done.
  routing->enqueue_processing_job(shared_from_this());
  return true;
}

void message_queue_impl::start() {
  // Declared before the guard, so this reference goes after the unlock; otherwise the queue, and
  // its lock with it, could be destroyed while locked.
  auto self = shared_from_this();
  writer_lock_guard guard(*this);
  if (m_started) return;
  m_started = true;
  // A job still running goes on with the queue; a second one would run a handler beside it.
  if (m_processing) return;
  // Asked for even when the queue is empty; the job then finds no work and ends.
  ask_for_processing_job("Router has dissapeared in message_queue_impl::start()!\n");
}

void message_queue_impl::stop() { m_started = false; }

bool message_queue_impl::started() { return m_started; }

bool message_queue_impl::push_request(std::shared_ptr<request> pushed) {
  auto self = shared_from_this();
  {
    writer_lock_guard guard(*this);
    KELV_LOG_INFO("pushing request %s onto %s\n", pushed->description().c_str(), m_name.c_str());
    m_request_queue.push_back(pushed);
    // Set before the lock is released, so no job can take the request while it lacks its queue.
    std::static_pointer_cast<request_impl>(pushed)->set_message_queue(self);
    // Only the push that wakes a resting queue asks for a job. Pushing A onto an idle queue gives
    // size 1 and a job; B, pushed before that job runs, gives size 2 and false, and A's job goes
    // on to B.
    if (m_request_queue.size() == 1 && !m_processing && !m_current_request) {
      KELV_LOG_INFO(" starting new processing job for %s\n", m_name.c_str());
      return ask_for_processing_job(
          "Router has dissapeard in message_queue_impl::push_request()!\n");
    }
  }
  // Called after the guard's scope, because it takes the queue lock itself.
  log_processing_state();
  return false;
}

void message_queue_impl::log_processing_state() {
  // The listing copies the queue: only worth it when the lines are written.
  if (!kelv::log::logger_for(kelv::log::level::info)) return;
  KELV_LOG_INFO(" processing is active for %s:\n", m_name.c_str());
  std::deque<std::shared_ptr<request>> queued;
  {
    reader_lock_guard guard(*this);
    for (const auto& pending : m_pending_requests) {
      KELV_LOG_INFO("  pending %s\n", pending->description().c_str());
    }
    if (m_current_request) {
      KELV_LOG_INFO("  current %s\n", m_current_request->description().c_str());
    }
    queued = m_request_queue;
  }
  KELV_LOG_INFO("Q(%s): queued size %d\n", m_name.c_str(), static_cast<int>(queued.size()));
  for (const auto& waiting : queued) {
    KELV_LOG_INFO("  queued %s\n", waiting->description().c_str());
  }
}

void message_queue_impl::process_next_request() {
  bool first = true;
  for (;;) {
    std::shared_ptr<request> current;
    {
      writer_lock_guard guard(*this);
      // Checked on entry only: in later rounds m_processing is true because this job set it.
      if (first && m_processing) return;  // another job works this queue
      first = false;
      m_processing = true;
      // A current request left over from the previous round was answered `complete_later` and
      // still holds the queue. The job ends instead of blocking its thread, and finalize_request
      // asks for another once that request completes. If it completed before this check, it is no
      // longer current and the loop simply goes on.
      if (m_current_request || m_request_queue.empty()) {
        KELV_LOG_INFO("finished processing requests on queue '%s'\n", m_name.c_str());
        m_processing = false;
        return;
      }
      current = std::move(m_request_queue.front());
      m_request_queue.pop_front();
      m_current_request = current;
      // Listed as pending in the same locked step that dequeues it, so a cancellation by token
      // finds it in one list or the other.
      m_pending_requests.push_back(current);
    }

    const auto handler = current->endpoint_handler();
    if (!handler) {
      KELV_LOG_ERROR("Q(%s): De-queued a request (%s), but it doesn't have a handler!\n",
                     m_name.c_str(), current->description().c_str());
      current->complete_with_error(codes::Result_Code_NOT_IMPLEMENTED,
                                   "No handler serves this request.");
      continue;
    }

    const handled outcome = run_handler(handler, current);
    KELV_LOG_DEBUG("Q(%s): handled  %s [%u ms]\n", m_name.c_str(), current->description().c_str(),
                   outcome.milliseconds);

    if (outcome.status == request::status::completed && !current->has_been_completed()) {
      // The handler claims an answer it never gave (a refused completion also says `completed`):
      // left open, the request would hold the queue for ever.
      KELV_LOG_ERROR("Q(%s): handler answered 'completed' but left %s open\n", m_name.c_str(),
                     current->description().c_str());
      current->complete_with_error(codes::Result_Code_FAULTED,
                                   "Handler returned without completing the request.");
    } else if (outcome.status == request::status::complete_later_process_next) {
      writer_lock_guard guard(*this);
      // The request may already have been completed on another thread, which cleared it. It
      // otherwise stays on the pending list until its completion.
      if (m_current_request == current) m_current_request.reset();
    }
  }
}

void message_queue_impl::finalize_request(std::shared_ptr<request> done) {
  auto self = shared_from_this();
  if (auto logger = kelv::log::logger_for(kelv::log::level::debug)) {
    std::string json;
    // Only a failed request has its message written out, and the format cuts it at 10000
    // characters.
    if (!done->is_success()) {
      json = kelv::util::protobuf::to_string(done->message(), true, true);
    }
    KELV_LOG_DEBUG("Q(%s): finalized %s\n%.10000s%s", m_name.c_str(), done->description().c_str(),
                   json.c_str(), json.empty() ? "" : "\n");
  }
  writer_lock_guard guard(*this);
  // Does nothing if a cancellation has already taken the request off the list. The current request
  // is therefore cleared separately, or a cancelled one would go on holding the queue.
  m_pending_requests.remove(done);
  if (m_current_request == done) m_current_request.reset();
  // While a job is running, as when a handler completes its own request, its loop picks up the
  // next one. If another request still holds the queue, the new job sees that and ends.
  if (!m_request_queue.empty() && !m_processing) {
    KELV_LOG_DEBUG("Q(%s): queue not empty and not being serviced... requesting new thread...\n",
                   m_name.c_str());
    ask_for_processing_job("Router has disappeared in message_queue_impl::finalize_request()!\n");
  }
}

void message_queue_impl::cancel_requests_by_registration_token(std::uint32_t token) {
  std::vector<std::shared_ptr<request>> cancelled;
  {
    writer_lock_guard guard(*this);
    take_token(m_request_queue, token, cancelled);
    take_token(m_pending_requests, token, cancelled);
  }
  // Completed after the lock is released, because finalize_request takes the same lock as writer.
  for (const auto& each : cancelled) {
    each->complete_with_error(codes::Result_Code_CANCELLED, "endpoint was unregistered.");
  }
}

std::shared_ptr<message_queue> create_message_queue(const std::string& name) {
  auto* routing = router::s_instance.get();
  if (!routing) {
    KELV_LOG_ERROR("Router isn't valid.\n");
    return nullptr;
  }
  return routing->create_message_queue(name);
}

void destroy_message_queue(std::shared_ptr<message_queue>& queue) {
  if (auto* routing = router::s_instance.get()) routing->destroy_message_queue(queue);
}

// Owns the queue but only watches the router, so a waiting job keeps its queue alive without
// prolonging the router's life.
process_queue_job::process_queue_job(std::weak_ptr<router_impl> router,
                                     std::shared_ptr<message_queue> queue)
    : m_router(std::move(router)), m_queue(std::move(queue)) {}

void process_queue_job::execute(bool /*cancelled*/) {
  // The router is only looked at, not held: its last reference must never go on this thread.
  if (m_router.expired()) return;
  try {
    // The processing loop belongs to message_queue_impl, not to the interface; a queue of another
    // kind is passed over.
    if (auto* queue = dynamic_cast<message_queue_impl*>(m_queue.get())) {
      queue->process_next_request();
    }
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Router process queue exception: %s\n", e.what());
  } catch (...) {
    KELV_LOG_ERROR("Router process queue unknown exception\n");
  }
}

}  // namespace kelv::router
