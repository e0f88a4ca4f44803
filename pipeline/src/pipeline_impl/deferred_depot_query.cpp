/*
 * Runs the engine's depot query later on a background queue, as a chain of single delayed jobs. A
 * request starts the chain unless one is pending; each job takes the engine's writer lock and
 * calls the query, which either schedules a successor or ends the chain. Every scheduled job is
 * matched by one count, which keeps the engine alive until the job has finished with it.
 */
#include "pipeline_impl/deferred_depot_query.h"

#include <exception>
#include <string>
#include <utility>

#include "concurrent/dp_queue.h"
#include "log/log.h"
#include "utils/threading.h"

namespace kelv::pipeline {

namespace {

const char* origin_name(bool from_download_depot) {
  return from_download_depot ? "pipeline_impl::_download_depot :"
                             : "pipeline_impl::_query_depot_requests() :";
}

}  // namespace

deferred_depot_query::deferred_depot_query(utils::threading::RWLock& engine_lock,
                                           utils::threading::ReferenceCounter& in_flight,
                                           std::function<void()> query,
                                           std::chrono::milliseconds delay)
    : m_lock(engine_lock), m_in_flight(in_flight), m_query(std::move(query)), m_delay(delay) {}

void deferred_depot_query::request() {
  if (m_pending) return;  // a query is already on its way
  m_pending = true;
  // The mark is taken back when nothing was scheduled; left set, it would make every later request
  // return early.
  if (!schedule(origin::download_depot)) m_pending = false;
}

void deferred_depot_query::schedule_next() {
  if (schedule(origin::query_depot_requests)) {
    m_rescheduled = true;
  } else {
    m_pending = false;
  }
}

void deferred_depot_query::finish() { m_pending = false; }

void deferred_depot_query::close() { m_closed = true; }

bool deferred_depot_query::schedule(origin from) {
  const char* name = origin_name(from == origin::download_depot);
  if (m_closed) return false;
  // Counted before scheduling, since the job may run and give its count back before dpAsyncAfter
  // even returns.
  m_in_flight.Increment();
  std::string tag;
  try {
    tag = kelv::concurrent::dpAsyncAfter(
        m_delay, [this, from](bool cancelled) { run(from, cancelled); }, std::string());
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("%s Depot request query could not be scheduled - %s.\n", name, error.what());
    m_in_flight.Decrement();
    return false;
  }
  if (tag.empty()) {
    KELV_LOG_ERROR("%s Depot request query could not be scheduled - no background queue.\n", name);
    m_in_flight.Decrement();
    return false;
  }
  return true;
}

void deferred_depot_query::run(origin from, bool cancelled) {
  // The count is given back last: once it is, the engine (and this object) may be gone.
  utils::threading::ReferenceCounter& in_flight = m_in_flight;
  if (cancelled) {
    KELV_LOG_INFO("%s Depot request query was cancelled.\n",
                  origin_name(from == origin::download_depot));
    in_flight.Decrement();
    return;
  }
  // The exception is kept rather than passed straight on, so that the lock is released and the
  // count returned first.
  std::exception_ptr failure;
  {
    utils::threading::WriterLockGuard guard(m_lock);
    m_rescheduled = false;
    try {
      if (m_closed) {
        m_pending = false;
      } else {
        m_query();
      }
    } catch (...) {
      failure = std::current_exception();
      // If the query called schedule_next() and then threw, a successor is already queued and the
      // mark must stay, or a new request would start a second chain.
      if (!m_rescheduled) m_pending = false;
    }
  }
  if (failure) {
    KELV_LOG_ERROR("%s Depot request query failed.\n", origin_name(from == origin::download_depot));
  }
  in_flight.Decrement();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelv::pipeline
