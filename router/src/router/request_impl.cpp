/*
 * Keeps a routed message together with its result, lets the result be set once, and passes the
 * outcome on. The completing methods all end in complete(), which writes code, text and payload
 * into the message, then stops the watchdog, finalises the request in its message queue, posts the
 * callback and sets the future result. A request without a result reads as INVALID, which means
 * still open. The request's own lock decides which completion wins, while m_result_lock guards the
 * message contents and is taken second. Callbacks need the shared queue made by rdp_initialize;
 * without it they are dropped with an error line.
 */
#include "router/request_impl.h"

#include <atomic>
#include <utility>

#include "concurrent/dp_queue.h"
#include "log/log.h"
#include "router/endpoint_context.h"
#include "router/message_queue_impl.h"
#include "router/router.h"

namespace kelv::router {

using kelv::protocol::Message;
using kelv::protocol::Message_Verb;
using kelv::protocol::Result_Code;
namespace codes = kelv::protocol;

namespace {

// fetch_add returns the old value, so the first request gets id 0.
std::atomic<std::uint64_t> s_next_request_id{0};

std::mutex s_callback_queue_lock;
std::shared_ptr<kelv::concurrent::DpQueue> s_callback_queue;

request::handler_type handler_of(const std::shared_ptr<endpoint_context>& context) {
  return context ? context->m_handler : request::handler_type();
}

}  // namespace

// Calling it again while a queue exists changes nothing; after rdp_shutdown it makes a new one.
void rdp_initialize() {
  std::lock_guard lock(s_callback_queue_lock);
  if (!s_callback_queue) {
    s_callback_queue = std::make_shared<kelv::concurrent::DpQueue>("router callback", 4);
  }
}

void rdp_shutdown() {
  std::shared_ptr<kelv::concurrent::DpQueue> released;
  {
    std::lock_guard lock(s_callback_queue_lock);
    // From here rdp_queue returns null. A callback run by the destruction may complete another
    // request, which calls rdp_queue and takes this same lock, so destroying the queue under the
    // lock could deadlock.
    released = std::move(s_callback_queue);
  }
  // Destroyed here, outside the lock: destruction runs the callbacks still waiting.
}

// The returned pointer shares ownership, so a caller can still post to the queue if rdp_shutdown
// runs at the same moment.
std::shared_ptr<kelv::concurrent::DpQueue> rdp_queue() {
  std::lock_guard lock(s_callback_queue_lock);
  return s_callback_queue;
}

// ---------------------------------------------------------------------------------------------
// request_impl

std::shared_ptr<request> request_impl::create_request(std::shared_ptr<endpoint_context> context,
                                                      const Message& message,
                                                      const callback_type& callback) {
  return std::make_shared<request_impl>(std::move(context), message, callback);
}

std::shared_ptr<request> request_impl::create_direct_request(const std::string& path,
                                                             handler_type handler,
                                                             const callback_type& callback) {
  Message message;
  message.set_verb(codes::Message_Verb_SET);
  message.set_path(path);
  auto made = std::make_shared<request_impl>(nullptr, message, callback);
  // Set after construction because the constructor takes the handler from the context, which is
  // null here. For the same reason endpoint_token() is 0.
  made->m_handler = std::move(handler);
  return made;
}

// Members are initialised in declaration order, not in the order of this list: m_handler must be
// declared before m_endpoint_context, or handler_of would read a context already moved from.
request_impl::request_impl(std::shared_ptr<endpoint_context> context, const Message& message,
                           callback_type callback)
    : m_id(s_next_request_id.fetch_add(1)),
      m_message(message),
      m_handler(handler_of(context)),
      m_endpoint_context(std::move(context)),
      m_callback(std::move(callback)) {}

request_impl::~request_impl() = default;

// The handler is read before the context is moved. No lock is taken, here or in endpoint_handler
// and endpoint_token, so this must not run while another thread uses them.
void request_impl::set_endpoint(std::shared_ptr<endpoint_context> context) {
  m_handler = handler_of(context);
  m_endpoint_context = std::move(context);
}

void request_impl::set_message_queue(std::shared_ptr<message_queue> queue) {
  std::lock_guard lock(m_queue_lock);
  m_message_queue = std::move(queue);
}

std::shared_ptr<future_result> request_impl::attached_future() const { return m_future.lock(); }

// Held weakly, because the future owns requests through keep_request and its result; a strong
// pointer back would keep both alive for ever.
void request_impl::attach_to_future_result(std::shared_ptr<future_result> future) {
  m_future = future;
}

bool request_impl::has_future() const { return !m_future.expired(); }

void request_impl::start_watchdog() {
  if (auto* routing = router::s_instance.get()) routing->start_watching(shared_from_this());
}

void request_impl::stop_watchdog() {
  if (auto* routing = router::s_instance.get()) routing->stop_watching(shared_from_this());
}

// Works on a copy of the callback, so no lock is held during the call and the callback may use
// this request freely.
void request_impl::invoke_callback() {
  auto self = shared_from_this();
  auto call = callback();
  if (call) call(self);
}

void request_impl::clear_callback() {
  callback_type released;
  {
    std::lock_guard lock(m_callback_lock);
    released = std::move(m_callback);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly for
    // callback() to report none.
    m_callback = nullptr;
  }
  // What the callback captured goes here, outside the lock.
}

request::callback_type request_impl::callback() const {
  std::lock_guard lock(m_callback_lock);
  return m_callback;
}

std::uint64_t request_impl::id() const { return m_id; }

const Message& request_impl::message() const {
  kelv::util::reader_lock_guard guard(m_result_lock);
  return m_message;
}

request::handler_type request_impl::endpoint_handler() const { return m_handler; }

std::uint32_t request_impl::endpoint_token() const {
  return m_endpoint_context ? m_endpoint_context->m_registration_token : 0;
}

// The verb is read without m_result_lock because complete() changes only the payload and the
// result.
bool request_impl::is_get() const { return m_message.verb() == codes::Message_Verb_GET; }
bool request_impl::is_set() const { return m_message.verb() == codes::Message_Verb_SET; }
bool request_impl::is_remove() const { return m_message.verb() == codes::Message_Verb_REMOVE; }
bool request_impl::is_subscribe() const {
  return m_message.verb() == codes::Message_Verb_SUBSCRIBE;
}
bool request_impl::is_broadcast() const {
  return m_message.verb() == codes::Message_Verb_BROADCAST;
}

std::string request_impl::path() const {
  kelv::util::reader_lock_guard guard(m_result_lock);
  return path_locked();
}

// The _locked helpers expect m_result_lock to be held already and do not take it themselves.
std::string request_impl::path_locked() const { return m_message.path(); }

Result_Code request_impl::code_locked() const {
  return m_message.has_result() ? m_message.result().code() : codes::Result_Code_INVALID;
}

bool request_impl::unpack_locked(google::protobuf::Message* out) const {
  // A negative code means failure, so the payload is not tried.
  if (code_locked() < 0) return false;
  return m_message.payload().UnpackTo(out);
}

bool request_impl::unpack_payload(google::protobuf::Message* out) const {
  kelv::util::reader_lock_guard guard(m_result_lock);
  return unpack_locked(out);
}

void request_impl::unpack_payload_or_throw(google::protobuf::Message* out) const {
  // One guard covers the code test and the unpacking, so a completion cannot change the message
  // between them. Only _locked helpers are used below, which avoids taking the lock a second time.
  kelv::util::reader_lock_guard guard(m_result_lock);
  const std::string where = path_locked();
  if (code_locked() < 0) {
    KELV_LOG_ERROR("Request status is not OK! '%s'\n", where.c_str());
    throw request_unpack_exception("Request status is not OK! " + where);
  }
  // The code was tested above, so false here means a payload of another type or one that cannot be
  // parsed.
  if (!unpack_locked(out)) {
    KELV_LOG_ERROR("Wrong payload format! '%s'\n", where.c_str());
    throw request_unpack_exception("Wrong payload format!");
  }
}

const google::protobuf::Any& request_impl::payload() const {
  kelv::util::reader_lock_guard guard(m_result_lock);
  return m_message.payload();
}

// Takes m_result_lock for reading, so it must not be called while that lock is held for writing.
std::string request_impl::description() const {
  kelv::util::reader_lock_guard guard(m_result_lock);
  return utils::string::Format("[%lld - %s %s]", static_cast<long long>(m_id),
                               codes::Message_Verb_Name(m_message.verb()).c_str(),
                               m_message.path().c_str());
}

request::status request_impl::complete_with_payload(const google::protobuf::Message& payload) {
  google::protobuf::Any packed;
  packed.PackFrom(payload);
  return complete(codes::Result_Code_SUCCESS, "", &packed);
}

request::status request_impl::complete_with_success() {
  return complete_with_error(codes::Result_Code_SUCCESS, "");
}

request::status request_impl::complete_with_error(Result_Code code, const std::string& what) {
  return complete(code, what, nullptr);
}

request::status request_impl::complete_with_request(std::shared_ptr<request> other) {
  // Copied, so no reference into `other` is used after its lock is released. The pointer passed on
  // is not null, so even an empty payload replaces this request's own. If `other` is still open
  // its code is INVALID and complete() refuses it.
  const google::protobuf::Any payload = other->payload();
  return complete(other->result_code(), other->result_what(), &payload);
}

// A message without a result gives INVALID, which complete() refuses, so this request stays open.
request::status request_impl::complete_with_message(Message& message) {
  const Result_Code code =
      message.has_result() ? message.result().code() : codes::Result_Code_INVALID;
  const std::string what = message.has_result() ? message.result().what() : std::string();
  return complete(code, what, &message.payload());
}

request::status request_impl::complete(Result_Code code, const std::string& what,
                                       const google::protobuf::Any* payload) {
  auto self = shared_from_this();
  {
    // Held from the test to the write, so that of two threads completing at once the second sees
    // the first one's code and is refused.
    kelv::util::writer_lock_guard completion(*this);
    Result_Code current;
    {
      kelv::util::reader_lock_guard guard(m_result_lock);
      // Read in a scope of its own: description() and the writer guard below both need
      // m_result_lock again.
      current = code_locked();
    }
    if (current == codes::Result_Code_CANCELLED) {
      KELV_LOG_INFO("Router::completing cancelled request: %s\n", description().c_str());
      // A handler may finish its work after the cancellation; its result is discarded and the
      // request no longer watched.
      stop_watchdog();
      return status::completed;
    }
    if (current != codes::Result_Code_INVALID) {
      // Cancelling a request that has just finished is an ordinary race, so it is refused without
      // a warning.
      if (code != codes::Result_Code_CANCELLED) {
        KELV_LOG_WARN(
            "Request (%s) has completed already (code 0x%08x). Do NOT call complete_* on it "
            "again!\n",
            description().c_str(), static_cast<unsigned>(current));
      }
      return status::completed;
    }
    // Storing INVALID would leave the request looking open, and a later completion would then run
    // its callback and set its future again.
    if (code == codes::Result_Code_INVALID) {
      KELV_LOG_ERROR("Request (%s): Cannot complete with code INVALID!\n", description().c_str());
      return status::completed;
    }
    kelv::util::writer_lock_guard guard(m_result_lock);
    // Without a payload, as in complete_with_success or complete_with_error, the message keeps the
    // one it was sent with.
    if (payload) *m_message.mutable_payload() = *payload;
    auto* result = m_message.mutable_result();
    result->set_code(code);
    result->set_what(what);
  }

  // Both locks are released by now, so the queue, the callback and the future can call back into
  // this request.
  stop_watchdog();
  if (code != codes::Result_Code_SUCCESS) {
    KELV_LOG_WARN("Request (%s) failed with %08x: %s\n", description().c_str(),
                  static_cast<unsigned>(code), what.c_str());
  }
  std::shared_ptr<message_queue> queue;
  {
    std::lock_guard lock(m_queue_lock);
    queue = m_message_queue;
  }
  // The cast gives null for a request without a queue, and the step is skipped.
  if (auto* holder = dynamic_cast<message_queue_impl*>(queue.get())) holder->finalize_request(self);
  if (callback()) post_callback(self);
  // Comes last: a thread woken by the future can rely on the queue having been told and the
  // callback posted, though the callback may not have run yet. If the future is already gone,
  // lock() gives null and nothing is set.
  if (auto future = std::dynamic_pointer_cast<future_result_impl>(m_future.lock())) {
    future->set_result(self);
  }
  return status::completed;
}

void request_impl::post_callback(const std::shared_ptr<request>& self) {
  auto queue = rdp_queue();
  if (!queue) {
    KELV_LOG_ERROR("Request (%s): no router callback queue; its callback is dropped.\n",
                   description().c_str());
    // Releases what the callback captured, since it will not run.
    clear_callback();
    return;
  }
  auto completed_request = std::static_pointer_cast<request_impl>(self);
  // The captured pointer keeps the request alive until its callback has run. The cancelled flag is
  // ignored, so callbacks still waiting at shutdown run as well.
  queue->async([completed_request](bool /*cancelled*/) {
    try {
      completed_request->invoke_callback();
    } catch (const request_unpack_exception& e) {
      KELV_LOG_WARN("Callback failed to unpack payload: %s. Continuing processing...\n", e.what());
    }
    // Cleared after the run because a callback may have captured its own request, and that cycle
    // would keep the request alive for ever.
    completed_request->clear_callback();
  });
}

request::status request_impl::keep_open(status answer) {
  // Makes the test and the start one step. Otherwise a completion in between could stop the
  // watchdog first, and it would then start on a finished request.
  kelv::util::writer_lock_guard completion(*this);
  if (!has_been_completed()) start_watchdog();
  // Returned unchanged even if the request has been completed already.
  return answer;
}

request::status request_impl::complete_later() { return keep_open(status::complete_later); }

request::status request_impl::complete_later_process_next() {
  return keep_open(status::complete_later_process_next);
}

request::status request_impl::complete_by_forwarding_to(const std::string& path,
                                                        const google::protobuf::Message* payload) {
  // The request may be completed before this returns, at once if there is no router;
  // complete_later() then starts no watchdog.
  forward_to(path, payload);
  return complete_later();
}

void request_impl::forward_to(const std::string& path, const google::protobuf::Message* payload) {
  auto self = std::static_pointer_cast<request_impl>(shared_from_this());
  // A new message with only verb, path and payload; the original msg_id is not carried over.
  Message forwarded;
  forwarded.set_verb(m_message.verb());
  forwarded.set_path(path);
  if (payload) {
    forwarded.mutable_payload()->PackFrom(*payload);
  } else {
    kelv::util::reader_lock_guard guard(m_result_lock);
    // Copied only if present, as mutable_payload() alone would mark an empty payload as set.
    if (m_message.has_payload()) *forwarded.mutable_payload() = m_message.payload();
  }

  auto* routing = router::s_instance.get();
  if (!routing) {
    KELV_LOG_ERROR("Router isn't valid. Path: %s.\n", path.c_str());
    complete_with_error(codes::Result_Code_UNREACHABLE, "Router isn't valid.");
    return;
  }
  // The callback owns `self`, so this request stays alive until the answer comes, even if the
  // sender has let go of it.
  routing->send_message(std::move(forwarded), [self](std::shared_ptr<request> answer) {
    KELV_LOG_DEBUG("forwarding completing self:%s with %s\n", self->description().c_str(),
                   answer->description().c_str());
    self->complete_with_request(answer);
  });
}

bool request_impl::is_success() const { return result_code() == codes::Result_Code_SUCCESS; }

// True after a failure or a cancellation too: every code but INVALID counts as completed.
bool request_impl::has_been_completed() const {
  return result_code() != codes::Result_Code_INVALID;
}

Result_Code request_impl::result_code() const {
  kelv::util::reader_lock_guard guard(m_result_lock);
  return code_locked();
}

std::string request_impl::result_what() const {
  kelv::util::reader_lock_guard guard(m_result_lock);
  // Without a result protobuf returns a default one, so the text is empty.
  return m_message.result().what();
}

// ---------------------------------------------------------------------------------------------
// future_result_impl

std::shared_ptr<request> future_result_impl::result() {
  std::unique_lock lock(m_mutex);
  // The condition is tested before sleeping and after each wake-up, so an answer that is already
  // there returns at once and a spurious wake-up does no harm.
  m_condition.wait(lock, [this] { return m_result != nullptr; });
  return m_result;
}

bool future_result_impl::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_condition.wait_for(lock, timeout, [this] { return m_result != nullptr; });
}

// With a zero timeout this only tests for the result, under the lock.
bool future_result_impl::has_result() { return wait_for(std::chrono::milliseconds(0)); }

void future_result_impl::set_result(std::shared_ptr<request> answer) {
  {
    std::lock_guard lock(m_mutex);
    // The first answer stays, since other threads may already have received it; later ones are
    // dropped.
    if (m_result) {
      KELV_LOG_WARN(
          "trying to set result to a future_result twice - are you trying to get results from "
          "BROADCASTs?\n");
      return;
    }
    m_result = std::move(answer);
  }
  // Wakes all waiters, as several threads can wait on one future. The mutex is released first, so
  // they need not wait for it.
  m_condition.notify_all();
}

void future_result_impl::set_failed_result(const Message& message, Result_Code code,
                                           const std::string& what) {
  // The request refers to the future only weakly; `self` keeps the future alive until the result
  // is in.
  auto self = shared_from_this();
  auto failed = std::static_pointer_cast<request_impl>(
      request_impl::create_direct_request(message.path(), nullptr, nullptr));
  // Must come before the completion: complete() delivers only to a future that is already
  // attached. The stand-alone request carries the message's path but the verb SET, whatever verb
  // the message had.
  failed->attach_to_future_result(self);
  failed->complete_with_error(code, what);
}

// Keeps the request alive for as long as the future exists; the list is not searched for an
// answer.
void future_result_impl::keep_request(std::shared_ptr<request> held) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(std::move(held));
}

}  // namespace kelv::router
