/*
 * Runs real transfers against a local test server and checks how many run at once, what stopping
 * and starting do to jobs, and that a job completes once however it ends. Jobs go to a Downloader,
 * whose threads call the jobs' hooks, while the test thread polls the recorded state with wait_for
 * and asserts on it afterwards. Completion counts and results are read under the job's mutex.
 * Content, times and names are read without it, so a test must first have seen the job complete.
 */
#include "downloader/downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader_impl.h"
#include "downloader/downloader_running_jobs.h"
#include "fixture.h"
#include "support/require.h"
#include "support/threads.h"
#include "support/wait.h"
#include "utils/threading.h"

namespace kelv::downloader::testing {
namespace {

using kelv::testing::log_capture;
using kelv::testing::wait_for;

// Wall-clock seconds with a fraction, so that completion times can be compared with the start
// times in the server's request log.
double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the name of the calling thread, so it has to run on the thread in question. The kernel
// ends this text with a newline, which is why the test compares a prefix and not the whole.
std::string kernelThreadName() { return kelv::testing::read_file("/proc/thread-self/comm"); }

// A job that notes where and when it completed, and can be told to throw from its hooks.
class QueueJob : public RecordingJob {
 public:
  using RecordingJob::RecordingJob;

  // The notes are made before the base method raises the completion count, so whoever sees a count
  // above zero finds the time and names filled in. The throw comes last, so a job whose hook fails
  // has still recorded its completion and result.
  void onComplete(ResultCode result) override {
    {
      // The lock ends with this block because the base method takes the same mutex; holding it
      // across that call would deadlock.
      std::lock_guard lock(m_mutex);
      completedAt = wallNow();
      threadName = utils::threading::GetThreadName();
      kernelName = kernelThreadName();
    }
    RecordingJob::onComplete(result);
    if (throwOnComplete) throw std::runtime_error("completion hook failed");
  }
  // The step is recorded before the throw, and the base method has released the mutex by then.
  void setRetryCountdown(int result, unsigned int stepsLeft) override {
    RecordingJob::setRetryCountdown(result, stepsLeft);
    if (throwOnCountdown) throw std::runtime_error("countdown hook failed");
  }

  int completeCount() {
    std::lock_guard lock(m_mutex);
    return completes;
  }
  // Failed also stands for "no result yet", so the answer means something only together with a
  // completion count above zero.
  ResultCode lastResult() {
    std::lock_guard lock(m_mutex);
    return results.empty() ? ResultCode::Failed : results.back();
  }

  // The hooks read these two flags without the lock, so they are set before the job is handed
  // over.
  bool throwOnComplete = false;
  bool throwOnCountdown = false;
  double completedAt = 0;
  std::string threadName;
  std::string kernelName;
};

class QueueTest : public DownloaderTest {
 protected:
  // Sets no destination, unlike the fixture's job(): the test picks one by calling downloadToFile
  // or downloadToMemory.
  std::shared_ptr<QueueJob> queueJob(const std::string& url) {
    auto made = std::make_shared<QueueJob>(quickPolicy());
    made->setUrl(url);
    return made;
  }
  // Asks for at least one completion per job, so a second completion goes unnoticed here and needs
  // its own check. An empty list counts as completed.
  static bool allCompleted(const std::vector<std::shared_ptr<QueueJob>>& jobs) {
    return std::all_of(jobs.begin(), jobs.end(),
                       [](const auto& j) { return j->completeCount() > 0; });
  }
  // A fault script giving the first `count` requests of `path` an endless body.
  static std::string endless(const std::string& path, int count) {
    std::string faults;
    // The comma goes before every entry but the first: a count of 2 gives two objects with one
    // comma between them, and a count of 0 an empty list.
    for (int i = 0; i < count; ++i) faults += std::string(i ? "," : "") + R"({"endless": true})";
    return "{\"" + path + "\": [" + faults + "]}";
  }
};

// The limit is proved afterwards from recorded times, by asking how many jobs had ended when each
// request started; no live count has to be caught at the right moment.
TEST_F(QueueTest, AtMostFourTransfersAtOnceOnDownloaderThreads) {
  // Each body goes in three pieces a second apart: the first four transfers overlap.
  const std::size_t size = 2u << 20;
  // Each path gets one scripted answer, as each file is requested once. The 2097152 bytes go in
  // pieces of 819200: two full ones and a last one of 458752.
  std::string script = "{";
  for (int i = 0; i < 6; ++i) {
    serve("f" + std::to_string(i), size);
    script += std::string(i ? "," : "") + "\"/f" + std::to_string(i) +
              "\": [{\"trickle\": " + std::to_string(800u << 10) + "}]";
  }
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}}, script + "}");
  ASSERT_TRUE(server.running());
  // The second argument starts the queue at once, so no start() call follows.
  auto downloader = Downloader::createDownloader({}, true);
  std::vector<std::shared_ptr<QueueJob>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(queueJob(server.url("main", "/f" + std::to_string(i))));
    downloader->downloadToFile(jobs.back());
  }
  ASSERT_TRUE(wait_for([&] { return allCompleted(jobs); }, std::chrono::seconds(120)));

  std::vector<double> completions;
  for (const auto& j : jobs) {
    EXPECT_EQ(ResultCode::Success, j->lastResult());
    EXPECT_EQ(size, j->content.size());
    EXPECT_TRUE(j->threadName.starts_with("downloader-")) << j->threadName;
    EXPECT_TRUE(j->kernelName.starts_with("downloader-")) << j->kernelName;
    completions.push_back(j->completedAt);
  }
  // A request lasts from the server's start until its job completed: the server logs its end
  // only after its last pause, when the client has long gone on.
  ASSERT_TRUE(wait_for([&] { return server.requests().size() == 6; }));
  std::vector<double> starts;
  for (const auto& request : server.requests()) starts.push_back(request["start"].get<double>());
  ASSERT_EQ(6u, starts.size());
  std::sort(starts.begin(), starts.end());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Start times are sorted while completions stay in job order, because only the number of
    // earlier completions matters, not which jobs they belong to.
    const auto endedBefore = std::count_if(completions.begin(), completions.end(),
                                           [&](double end) { return end < starts[k]; });
    SCOPED_TRACE(k);
    // The first four start together; every later one only once another has ended.
    if (k < 4) {
      EXPECT_EQ(0, endedBefore);
    } else {
      // At index k, k requests have started before this one and at most three of them may still
      // run, so at least k - 3 have ended: one for k = 4, two for k = 5.
      EXPECT_GE(endedBefore, static_cast<long>(k) - 3);
    }
  }
}

// Takes one downloader through an abort, a restart, a refused start and null jobs. Each part
// builds on the state the previous one left, so their order matters.
TEST_F(QueueTest, StopStartAndMisuse) {
  serve("small", 4096);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}}, endless("/endless", 2));
  ASSERT_TRUE(server.running());
  log_capture log;
  auto created = Downloader::createDownloader({}, true);
  // The cast gives access to runningJobsCount() on the implementation; created keeps the ownership
  // and must outlive this pointer.
  auto* downloader = dynamic_cast<DownloaderImpl*>(created.get());
  ASSERT_NE(nullptr, downloader);

  // stop(true) during two transfers aborts both.
  std::vector<std::shared_ptr<QueueJob>> running = {queueJob(server.url("main", "/endless")),
                                                    queueJob(server.url("main", "/endless"))};
  for (const auto& j : running) downloader->downloadToMemory(j);
  // Bytes received by both jobs show that their attempts have begun, so the abort meets transfers
  // under way. The Aborted results below depend on that.
  ASSERT_TRUE(wait_for([&] {
    return downloader->runningJobsCount() == 2 && running[0]->writtenDataSize() > 0 &&
           running[1]->writtenDataSize() > 0;
  }));
  downloader->stop(true);
  ASSERT_TRUE(wait_for([&] { return allCompleted(running); }));
  for (const auto& j : running) {
    EXPECT_EQ(1, j->completeCount());
    EXPECT_EQ(ResultCode::Aborted, j->lastResult());
  }
  const auto lines = log.lines();
  // Two jobs were aborted but one line is expected: the message belongs to the stop call, not to
  // each job.
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                          "info|Downloader: Aborted all running download jobs."));

  // A job queued while stopped waits for start().
  downloader->start();
  // Nothing is running at this point, so this leaves an idle, stopped queue for the next job to
  // wait in.
  downloader->stop(false);
  auto waiting = queueJob(server.url("main", "/small"));
  downloader->downloadToFile(waiting);
  // There is no event to wait for when nothing should happen, so a fixed pause gives a wrongly
  // started job time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, waiting->completeCount());
  downloader->start();
  ASSERT_TRUE(wait_for([&] { return waiting->completeCount() > 0; }));
  EXPECT_EQ(ResultCode::Success, waiting->lastResult());
  EXPECT_EQ(4096u, waiting->content.size());

  // Starting a started downloader is logged and changes nothing.
  log.take();
  downloader->start();
  const std::string text = log.take();
  EXPECT_NE(std::string::npos,
            text.find("error|Downloader: Exception occurred while starting queue - Not allowed to "
                      "'start()' a JobQueue that is already started.."))
      << text;
  // A further download shows that the refused start left the queue working.
  auto after = queueJob(server.url("main", "/small"));
  downloader->downloadToMemory(after);
  ASSERT_TRUE(wait_for([&] { return after->completeCount() > 0; }));
  EXPECT_EQ(ResultCode::Success, after->lastResult());

  // Only the absence of an exception is checked, as a null job has no hooks that could report a
  // result.
  EXPECT_NO_THROW(downloader->downloadToFile(nullptr));
  EXPECT_NO_THROW(downloader->downloadToMemory(nullptr));
}

// Every job handed over completes exactly once, whatever becomes of it.
TEST_F(QueueTest, EveryJobCompletesExactlyOnce) {
  // Jobs per row: far more than the four transfers at once in every tree, fewer under the
  // sanitizers, which slow each transfer down many times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kJobs = 60;
#else
  constexpr int kJobs = 200;
#endif
  serve("small", 512);
  // Sixteen endless answers are more than the four transfers that run before the stop in the
  // second row need.
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}}, endless("/endless", 16));
  ASSERT_TRUE(server.running());
  // Connections to this port are refused, which sends a job into its retry countdown, where the
  // throwing hook gets called.
  const std::string refusedBase = "https://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  // The query is there to be cut: the expected log line shows the address up to the question mark
  // and then an ellipsis.
  const std::string refused = refusedBase + "?secret=1";

  struct Row {
    const char* name;
    std::string url;
    // May be empty, so it is tested before the call. A row that has one is also taken to be a row
    // that logs an exception for each job.
    std::function<void(QueueJob&)> prepare;
    // Hands the jobs over and drives the downloader until they are done.
    std::function<void(std::vector<std::shared_ptr<QueueJob>>&)> drive;
    ResultCode expected;
  };
  const auto handOver = [](Downloader& downloader, std::vector<std::shared_ptr<QueueJob>>& jobs) {
    for (const auto& j : jobs) downloader.downloadToMemory(j);
  };
  // The downloader is destroyed when this function returns, so the wait has to come first;
  // otherwise jobs would be aborted where the rows expect Success or Failed.
  const auto runAll = [&](std::vector<std::shared_ptr<QueueJob>>& jobs) {
    auto downloader = Downloader::createDownloader({}, true);
    handOver(*downloader, jobs);
    // A failed assertion returns from this lambda only, so the checks after row.drive() still run.
    ASSERT_TRUE(wait_for([&] { return allCompleted(jobs); }, std::chrono::seconds(240)));
  };
  const std::vector<Row> rows = {
      {"destroyed before start",
       server.url("main", "/small"),
       {},
       [&](auto& jobs) {
         // The queue is never started, so the destruction at the end of this lambda is what
         // completes the jobs.
         auto downloader = Downloader::createDownloader({}, false);
         handOver(*downloader, jobs);
       },
       ResultCode::Aborted},
      {"picked up after stop(true)",
       server.url("main", "/endless"),
       {},
       [&](auto& jobs) {
         auto downloader = Downloader::createDownloader({}, true);
         handOver(*downloader, jobs);
         // Four transfers under way (a job aborted before its first attempt ends InitFailed).
         ASSERT_TRUE(wait_for([&] {
           return std::count_if(jobs.begin(), jobs.end(),
                                [](const auto& j) { return j->writtenDataSize() > 0; }) == 4;
         }));
         // The wait that follows accepts more than four completions, since jobs still queued may
         // complete as well; the downloader's end takes care of the rest.
         downloader->stop(true);
         ASSERT_TRUE(wait_for([&] {
           return std::count_if(jobs.begin(), jobs.end(),
                                [](const auto& j) { return j->completeCount() > 0; }) >= 4;
         }));
       },
       ResultCode::Aborted},
      {"countdown hook throws", refused, [](QueueJob& j) { j.throwOnCountdown = true; }, runAll,
       ResultCode::Failed},
      {"completion hook throws", server.url("main", "/small"),
       [](QueueJob& j) { j.throwOnComplete = true; }, runAll, ResultCode::Success},
      {"plain", server.url("main", "/small"), {}, runAll, ResultCode::Success},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_capture log;
    std::vector<std::shared_ptr<QueueJob>> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(queueJob(row.url));
      if (row.prepare) row.prepare(*jobs.back());
    }
    row.drive(jobs);
    // Whatever is still queued or running is completed by the downloader's end at the latest.
    ASSERT_TRUE(wait_for([&] { return allCompleted(jobs); }, std::chrono::seconds(60)));
    // The wait above is satisfied by first completions, so the pause gives an unwanted second one
    // time to arrive before the counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int wrong = 0;
    for (const auto& j : jobs) {
      // Adds one per bad job, whether its count, its result or both are off, so a broken row gives
      // a single failure with a number.
      wrong += j->completeCount() != 1 || j->lastResult() != row.expected;
    }
    EXPECT_EQ(0, wrong);
    if (row.prepare) {
      const auto lines = log.lines();
      const std::string prefix = "error|Downloader: Downloader job exception: ";
      // Only the two throwing rows get here, and their expected results tell them apart.
      const std::string expectedLine =
          row.expected == ResultCode::Failed
              ? prefix + "countdown hook failed. Job URL: '" + refusedBase + "?…'"
              : prefix + "completion hook failed. Job URL: '" + row.url + "'";
      // Exactly one line per job also shows that the first throw from a countdown ends the job:
      // further countdowns would throw and log again.
      EXPECT_EQ(kJobs, std::count(lines.begin(), lines.end(), expectedLine)) << expectedLine;
    }
  }

  // A job that a closed or vanished running set refuses completes Aborted, exactly once.
  for (const bool vanished : {false, true}) {
    auto set = std::make_shared<DownloaderRunningJobs>();
    set->abortRunningJobs();
    auto j = queueJob(server.url("main", "/small"));
    RunJob run(j, {}, nullptr, nullptr, set);
    // In this round the test gives up its reference after the RunJob is built, so the set is gone
    // when execute() needs it. In the other round the set still exists but has been closed by the
    // abort.
    if (vanished) set.reset();
    run.execute(false);
    EXPECT_EQ(1, j->completeCount());
    EXPECT_EQ(ResultCode::Aborted, j->lastResult());
  }
}

TEST_F(QueueTest, DestructionAbortsEndlessTransfersAndThreadsGoBack) {
  serve("small", 256);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}}, endless("/endless", 4));
  ASSERT_TRUE(server.running());
  // A sanitizer starts a thread of its own with the process's first thread: count from after it.
  ASSERT_TRUE(kelv::testing::settle_first_thread());
  // Taken before the first downloader exists, so the count returns to this value only when its
  // threads have gone.
  const std::size_t base = kelv::testing::thread_count();
  std::vector<std::shared_ptr<QueueJob>> endlessJobs;
  {
    auto downloader = Downloader::createDownloader({}, true);
    for (int i = 0; i < 4; ++i) {
      endlessJobs.push_back(queueJob(server.url("main", "/endless")));
      downloader->downloadToMemory(endlessJobs.back());
    }
    // Data has to reach all four jobs first, so that the destructor meets running transfers and
    // not queued jobs.
    ASSERT_TRUE(wait_for([&] {
      return std::all_of(endlessJobs.begin(), endlessJobs.end(),
                         [](const auto& j) { return j->writtenDataSize() > 0; });
    }));
  }
  // Checked without waiting: the destructor must have completed the jobs by the time it returns.
  for (const auto& j : endlessJobs) {
    EXPECT_EQ(1, j->completeCount());
    EXPECT_EQ(ResultCode::Aborted, j->lastResult());
  }
  // Polled, so that threads still winding down get time to leave the count.
  EXPECT_TRUE(wait_for([&] { return kelv::testing::thread_count() == base; }))
      << kelv::testing::thread_count() << " " << base;

  // An empty answer selects the full 1000 downloads, any other 200. With so many on one
  // downloader, a thread left behind by each transfer would show clearly in the final count.
  const int shortDownloads = kelv::testing::needs::no_sanitizer().empty() ? 1000 : 200;
  {
    auto downloader = Downloader::createDownloader({}, true);
    std::vector<std::shared_ptr<QueueJob>> jobs;
    for (int i = 0; i < shortDownloads; ++i) {
      jobs.push_back(queueJob(server.url("main", "/small")));
      downloader->downloadToMemory(jobs.back());
    }
    ASSERT_TRUE(wait_for([&] { return allCompleted(jobs); }, std::chrono::seconds(240)));
    for (const auto& j : jobs) EXPECT_EQ(ResultCode::Success, j->lastResult());
  }
  EXPECT_TRUE(wait_for([&] { return kelv::testing::thread_count() == base; }))
      << kelv::testing::thread_count() << " " << base;
}

}  // namespace
}  // namespace kelv::downloader::testing
