#pragma once
// The engine's deferred depot-request query: a depot request is not answered at once; a job on the
// shared "background" queue queries the engine's depot requests after a delay (15 s by default)
// and keeps rescheduling itself while depots stay requested. One chain at most: the pending mark
// is set while a query job is scheduled or running.
//
//   // in the engine, under its writer lock
//   m_depot_query.request();                  // a depot went from ABSENT to REQUESTED
//   // in the engine's query, called by the job under the writer lock
//   requested ? m_depot_query.schedule_next() : m_depot_query.finish();
//
// Lifetime: the jobs reach this object (and through the query the engine) by a plain pointer; each
// scheduled job holds one count of the engine's in-flight counter, and the engine's destructor
// waits for that counter to reach zero before it lets this object, its lock or the counter go. A
// job gives its count back as its very last step, after it has released the lock.
//
// Threads: request, schedule_next, finish and pending run with the engine's writer lock held by
// the caller. A job runs on a background-queue thread and takes the writer lock itself for the
// query; a cancelled job (the queue dropped it) takes no lock.
//
// Closing: the engine's destructor closes the query under its writer lock before it waits for the
// count: nothing is scheduled any more, and a job that comes due afterwards gives its count back
// without querying, so the wait lasts at most one delay however long depots stay requested.
//
// Failures: without a background queue (or with a full one) nothing is scheduled; the count is
// taken back, the pending mark cleared and an error logged. A query that throws still gives back
// its count; the mark is cleared unless the query had already scheduled its successor; the
// exception then passes on to the background queue.

#include <chrono>
#include <functional>

namespace utils::threading {
class RWLock;
class ReferenceCounter;
}  // namespace utils::threading

namespace kelv::pipeline {

class deferred_depot_query {
 public:
  static constexpr std::chrono::milliseconds kDefaultDelay{std::chrono::seconds(15)};

  // `query` is the engine's query of its depot requests; it runs under `engine_lock` (writer).
  deferred_depot_query(utils::threading::RWLock& engine_lock,
                       utils::threading::ReferenceCounter& in_flight, std::function<void()> query,
                       std::chrono::milliseconds delay = kDefaultDelay);
  deferred_depot_query(const deferred_depot_query&) = delete;
  deferred_depot_query& operator=(const deferred_depot_query&) = delete;

  // A depot has become requested: unless a query is pending, marks one pending and schedules it.
  void request();
  // From the query: depots are still requested; the next query runs after the delay.
  void schedule_next();
  // From the query: nothing is requested any more; the next request starts a new chain.
  void finish();
  bool pending() const { return m_pending; }
  // The engine is going: no further query is scheduled or run.
  void close();
  // The delay of the jobs scheduled from now on.
  void set_delay(std::chrono::milliseconds delay) { m_delay = delay; }

 private:
  enum class origin { download_depot, query_depot_requests };

  // Takes a count and schedules a job; false (count back, error logged) when nothing was.
  bool schedule(origin from);
  void run(origin from, bool cancelled);

  utils::threading::RWLock& m_lock;
  utils::threading::ReferenceCounter& m_in_flight;
  std::function<void()> m_query;
  std::chrono::milliseconds m_delay;
  bool m_pending = false;
  // Set when the running query has scheduled its successor.
  bool m_rescheduled = false;
  bool m_closed = false;
};

}  // namespace kelv::pipeline
