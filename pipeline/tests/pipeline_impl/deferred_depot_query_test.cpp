#include "pipeline_impl/deferred_depot_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "background_queue.h"
#include "concurrent/dp_queue.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "utils/threading.h"

namespace {

using kelv::pipeline::deferred_depot_query;
using kelv::testing::wait_for;
using namespace std::chrono_literals;

// The parts of the engine that the query uses: its lock, its in-flight count, and a query that
// finds depots requested for a given number of rounds.
class engine : public utils::threading::RWLock {
 public:
  explicit engine(std::chrono::milliseconds delay)
      : query(
            *this, in_flight, [this] { query_depot_requests(); }, delay) {}
  ~engine() override { in_flight.WaitForZero(); }

  void download_depot(int requested_rounds) {
    utils::threading::WriterLockGuard guard(*this);
    rounds_left = requested_rounds;
    query.request();
  }
  bool pending() {
    utils::threading::ReaderLockGuard guard(*this);
    return query.pending();
  }
  int queries() {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_times.size());
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(m_mutex);
    return m_times;
  }

  utils::threading::ReferenceCounter in_flight;
  deferred_depot_query query;
  int rounds_left = 0;  // under the lock
  std::atomic<bool> throw_in_query{false};

 private:
  void query_depot_requests() {
    {
      std::lock_guard lock(m_mutex);
      m_times.push_back(std::chrono::steady_clock::now());
    }
    if (throw_in_query) throw std::runtime_error("storage failed");
    if (rounds_left-- > 0) {
      query.schedule_next();
    } else {
      query.finish();
    }
  }

  std::mutex m_mutex;
  std::vector<std::chrono::steady_clock::time_point> m_times;
};

// Gives every test a background queue of its own and puts back what was there before.
class DeferredDepotQuery : public ::testing::Test {
 protected:
  static constexpr auto kDelay = 200ms;
  kelv::pipeline::testing::scoped_background_queue queue;
  kelv::testing::log_capture log;
};

TEST_F(DeferredDepotQuery, OneChainWhileDepotsStayRequested) {
  engine e(kDelay);
  for (int i = 0; i < 3; ++i) e.download_depot(0);
  EXPECT_TRUE(e.pending());
  ASSERT_TRUE(wait_for([&] { return e.in_flight.IsZero(); }));
  std::this_thread::sleep_for(2 * kDelay);
  EXPECT_EQ(1, e.queries());
  EXPECT_FALSE(e.pending());

  // Requested for two more rounds: three queries, each a delay after the one before.
  const auto start = std::chrono::steady_clock::now();
  e.download_depot(2);
  ASSERT_TRUE(wait_for([&] { return e.in_flight.IsZero(); }));
  const auto times = e.times();
  ASSERT_EQ(4u, times.size());
  EXPECT_GE(times[1] - start, kDelay);
  EXPECT_GE(times[2] - times[1], kDelay);
  EXPECT_GE(times[3] - times[2], kDelay);
  EXPECT_FALSE(e.pending());

  // A query that throws gives its count back and lets the next request start a new chain.
  e.throw_in_query = true;
  e.download_depot(5);
  ASSERT_TRUE(wait_for([&] { return e.queries() == 5 && e.in_flight.IsZero(); }));
  EXPECT_FALSE(e.pending());
  e.throw_in_query = false;
  e.download_depot(0);
  ASSERT_TRUE(wait_for([&] { return e.queries() == 6 && e.in_flight.IsZero(); }));
  EXPECT_NE(std::string::npos,
            log.take().find("error|pipeline_impl::_download_depot : Depot request query failed."));
}

TEST_F(DeferredDepotQuery, ShutdownCancelsTheWaitingJob) {
  for (const int rounds : {0, 1}) {
    SCOPED_TRACE(rounds);
    if (!kelv::concurrent::dpBackgroundQueue()) kelv::concurrent::dpInitialize();
    auto e = std::make_unique<engine>(rounds ? 1s : 10s);
    e->download_depot(rounds);
    // With one round, the first query runs and schedules the second, which then waits.
    if (rounds) {
      ASSERT_TRUE(wait_for([&] {
        const auto queue = kelv::concurrent::dpBackgroundQueue();
        return e->queries() == 1 && queue->getDpQueueStatistics().executingNow == 0 &&
               queue->getNumberOfDelayedJobs() == 1;
      }));
    }
    log.take();
    kelv::concurrent::dpShutdown(false);
    EXPECT_TRUE(e->in_flight.IsZero());
    e.reset();  // returns: nothing holds a count any more
    EXPECT_NE(std::string::npos,
              log.take().find(rounds ? "info|pipeline_impl::_query_depot_requests() : Depot "
                                       "request query was cancelled."
                                     : "info|pipeline_impl::_download_depot : Depot request "
                                       "query was cancelled."));
  }
}

TEST_F(DeferredDepotQuery, WithoutBackgroundQueueNothingWaits) {
  kelv::concurrent::dpShutdown(false);
  auto e = std::make_unique<engine>(kDelay);
  e->download_depot(0);
  EXPECT_TRUE(e->in_flight.IsZero());
  EXPECT_FALSE(e->pending());
  EXPECT_NE(std::string::npos,
            log.take().find("error|pipeline_impl::_download_depot : Depot request query could "
                            "not be scheduled - no background queue."));
  e.reset();
}

TEST_F(DeferredDepotQuery, EngineFreedAsTheCountReachesZero) {
  for (int i = 0; i < 200; ++i) {
    auto* e = new engine(std::chrono::milliseconds(i % 3));
    e->throw_in_query = i % 2 == 1;
    e->download_depot(i % 4);
    delete e;  // waits for the last job, then frees the lock and count under it
  }
}

}  // namespace
