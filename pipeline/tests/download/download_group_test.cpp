/*
 * Checks how a download group follows its jobs from start through completion and unpacking to its
 * two hooks, recorded as "download" and "uncompress". The hand-driven tests start jobs through a
 * downloader that is not running and then complete them themselves, which lets them choose the
 * order and the results. A completed job reports to its group, which updates the byte sums and the
 * worst result, lets a successful job unpack if it needs to, and calls each hook when the last job
 * of that phase is done. The final test repeats this with real transfers while progress callbacks
 * read the same sums.
 */
#include "download/download_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace kelv::pipeline::testing {
namespace {

using kelv::downloader::Downloader;
using kelv::downloader::ResultCode;

// With no retries a failure is final at once, and the millisecond steps keep waits short. The 20
// ms report interval matters to the transfer test, which counts progress calls.
kelv::downloader::DownloadJobConfig quick_policy() {
  kelv::downloader::DownloadJobConfig config;
  config.retryCooldowns = {1};
  config.maxRetries = 0;
  config.countdownStep = std::chrono::milliseconds(1);
  config.progressReportInterval = std::chrono::milliseconds(20);
  return config;
}

// Unpacking is only counted here and never ends by itself: a test has to call
// `report_uncompress_complete()` to finish it. That lets a test look at the group while an unpack
// is still open.
class test_job : public download_group_job {
 public:
  explicit test_job(bool unpacks = false) : download_group_job(quick_policy()), unpacks(unpacks) {}
  bool needs_uncompress() override { return unpacks; }
  void start_uncompress() override {
    // The group has been told of the download by now.
    seen_in_group_at_uncompress = get_download_group() != nullptr;
    ++uncompress_starts;
  }
  void on_download_complete(ResultCode) override {
    if (throw_in_hook) throw std::runtime_error("hook failed");
  }

  bool unpacks;
  bool throw_in_hook = false;
  bool seen_in_group_at_uncompress = false;
  std::atomic<int> uncompress_starts{0};
};

// The jobs are started through a real downloader that is not running, so they stay in the group's
// running set until a test completes them by hand; the downloader's own completion (Aborted, when
// it is destroyed) then finds them gone.
class DownloadGroup : public ::testing::Test {
 protected:
  // Each call adds a job to the same group and starts the group again, so jobs also join a group
  // that is already running. Three calls give three running jobs.
  std::shared_ptr<test_job> started(bool unpacks = false) {
    auto job = std::make_shared<test_job>(unpacks);
    job->setUrl("https://127.0.0.1:9/never");
    group->add_memory_job(job);
    group->start_download();
    return job;
  }

  std::shared_ptr<Downloader> downloader = Downloader::createDownloader({}, false);
  std::shared_ptr<recording_group> group = std::make_shared<recording_group>(downloader);
};

TEST_F(DownloadGroup, EmptyDownloaderIsRefused) {
  try {
    recording_group refused(nullptr);
    // `FAIL()` covers a constructor that returns normally; an exception of another type escapes
    // the handler and fails the test too.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Null downloader !", e.what());
  }
}

TEST_F(DownloadGroup, WorstResultIsTheLargestFailure) {
  auto a = started();
  auto b = started();
  auto c = started();
  EXPECT_EQ(3u, group->download_jobs_count());
  a->onComplete(ResultCode::Success);
  // 200 is what the group reports as long as no job has failed, and what it returns to after
  // `reset()`. Once jobs fail, the numerically larger result code is kept.
  EXPECT_EQ(200, group->get_worst_response_code());
  b->onComplete(ResultCode::TimedOut);
  c->onComplete(ResultCode::CouldNotConnect);
  EXPECT_EQ(6, group->get_worst_response_code());
  // No job here unpacks, so the second hook follows the first without any further report.
  EXPECT_EQ((std::vector<std::string>{"download", "uncompress"}), group->hooks());
  group->reset();
  EXPECT_EQ(200, group->get_worst_response_code());
}

TEST_F(DownloadGroup, ByteSumsCountFinishedAndRunningJobs) {
  auto a = started();
  auto b = started();
  auto c = started();
  a->setDownloadNowAndTotal(100, 100);
  b->setDownloadNowAndTotal(50, 80);  // a finished job counts what it received as its total
  c->setDownloadNowAndTotal(10, 40);
  a->onComplete(ResultCode::Success);
  b->onComplete(ResultCode::Success);
  std::uint64_t now = 0, total = 0;
  group->get_download_now_and_total(now, total);
  // Received bytes are 100 + 50 + 10 = 160. The total is 100 + 50 + 40 = 190, because finished job
  // b counts 50 instead of its announced 80. When c finishes, its 40 drops to 10 and both sums are
  // 160.
  EXPECT_EQ(160u, now);
  EXPECT_EQ(190u, total);
  c->onComplete(ResultCode::Success);
  group->get_download_now_and_total(now, total);
  EXPECT_EQ(160u, now);
  EXPECT_EQ(160u, total);
}

TEST_F(DownloadGroup, CompletionAfterAbortOrResetChangesNothing) {
  // Both passes use the same group, so the `reset()` at the end of the body is needed to clear the
  // abort before the next job is started.
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "reset");
    auto job = started();
    job->setDownloadNowAndTotal(100, 100);
    if (abort) {
      group->abort_transfer();
      EXPECT_TRUE(group->is_transfer_aborted());
      EXPECT_TRUE(job->isTransferAborted());
    } else {
      group->reset();
      EXPECT_FALSE(group->is_transfer_aborted());
    }
    // The group has already let go of this job. If the late failure were still counted, it would
    // show up in the worst result, the byte sums or the hooks.
    job->onComplete(ResultCode::CouldNotConnect);
    // Starting from 1 proves that the call writes both values and does not just leave them alone.
    std::uint64_t now = 1, total = 1;
    group->get_download_now_and_total(now, total);
    EXPECT_EQ(0u, now + total);
    EXPECT_EQ(200, group->get_worst_response_code());
    EXPECT_TRUE(group->hooks().empty());
    group->reset();
  }
}

TEST_F(DownloadGroup, UnpackCompletionFollowsTheLastUnpack) {
  auto plain = started();
  auto packed = started(true);
  packed->onComplete(ResultCode::Success);
  EXPECT_TRUE(packed->seen_in_group_at_uncompress);
  EXPECT_EQ(1u, group->uncompress_jobs_count());
  // A failed download still ends the download phase, so "download" is recorded now. "uncompress"
  // has to wait, since the packed job is still unpacking.
  plain->onComplete(ResultCode::NotFound);
  EXPECT_EQ(0, plain->uncompress_starts.load());
  EXPECT_EQ((std::vector<std::string>{"download"}), group->hooks());
  packed->report_uncompress_complete();
  EXPECT_EQ((std::vector<std::string>{"download", "uncompress"}), group->hooks());
  packed->report_uncompress_complete();  // no longer in the set: nothing
  EXPECT_EQ(2u, group->hooks().size());
}

TEST_F(DownloadGroup, FailedUnpackingJobNeverUnpacks) {
  auto packed = started(true);
  // The failed job never enters the unpack set. If it did, the second hook would wait for an
  // unpack that nobody starts.
  packed->onComplete(ResultCode::Failed);
  EXPECT_EQ(0, packed->uncompress_starts.load());
  EXPECT_EQ((std::vector<std::string>{"download", "uncompress"}), group->hooks());
}

TEST_F(DownloadGroup, RetriesListOnlyRunningJobsInACountdown) {
  auto counting = started();
  auto quiet = started();
  // This job is added after the last `start_download()`, so it is not running and its countdown of
  // 6 and 9 must not be listed.
  auto pending = std::make_shared<test_job>();
  group->add_memory_job(pending);
  pending->setRetryCountdown(6, 9);
  counting->setRetryCountdown(3, 5);
  EXPECT_EQ((std::vector<std::pair<int, unsigned>>{{3, 5}}), group->get_download_retries());
  EXPECT_EQ(std::make_pair(3, 5u), counting->get_download_retry_info());
  // Progress means the transfer is moving again, which ends the countdown.
  counting->onProgress();
  EXPECT_TRUE(group->get_download_retries().empty());
  (void)quiet;
}

TEST_F(DownloadGroup, ThrowingHookStillCompletesTheGroup) {
  kelv::testing::log_capture log;
  auto job = started();
  job->throw_in_hook = true;
  // The exception must end in the log and not leave `onComplete`. If it cut the completion short,
  // the group would keep waiting for this job.
  job->onComplete(ResultCode::Success);
  EXPECT_EQ((std::vector<std::string>{"download", "uncompress"}), group->hooks());
  EXPECT_NE(std::string::npos, log.take().find("hook failed"));
}

TEST_F(DownloadGroup, JobOutsideAnyGroupReportsNothing) {
  auto job = std::make_shared<test_job>();
  job->onComplete(ResultCode::Success);
  EXPECT_EQ(nullptr, job->get_download_group());
  // A group that is gone drops the report.
  auto orphan = started();
  // This drops the only owner of the group, so the job must cope with a group that disappeared
  // while it was running.
  group.reset();
  orphan->onComplete(ResultCode::Success);
  EXPECT_EQ(nullptr, orphan->get_download_group());
}

// Real transfers on four workers, with progress timers reading the byte sums while completions
// change them.
TEST(DownloadGroupTransfers, FourWorkersWithProgressTimers) {
  kelv::testing::host_root root(ca_facts());
  kelv::testing::scratch_dir www;
  std::string script = "{";
  const int count = 6;
  // Two pieces a second apart: the timers read the sums for a second while the transfers run.
  const std::uint64_t size = 80000;
  for (int i = 0; i < count; ++i) {
    kelv::testing::shell("head -c " + std::to_string(size) + " /dev/urandom > " +
                         kelv::testing::quote(www / ("f" + std::to_string(i))));
    script += std::string(i ? "," : "") + "\"/f" + std::to_string(i) + "\": [{\"trickle\": 40000}]";
  }
  kelv::testing::test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}}, script + "}");
  ASSERT_TRUE(server.running());

  class reading_group : public recording_group {
   public:
    using recording_group::recording_group;
    std::atomic<int> progress{0};

   protected:
    // The callback calls the group's getters, so the group must not hold a lock they need while it
    // reports progress. `progress` is atomic because the main thread reads it and several workers
    // may report at once.
    void on_download_progress() override {
      std::uint64_t now = 0, total = 0;
      get_download_now_and_total(now, total);
      get_download_retries();
      ++progress;
    }
  };
  auto downloader = Downloader::createDownloader({}, true);
  auto group = std::make_shared<reading_group>(downloader);
  for (int i = 0; i < count; ++i) {
    auto job = std::make_shared<test_job>();
    job->setUrl(server.url("main", "/f" + std::to_string(i)));
    // Odd numbers become file jobs and even ones memory jobs, three of each, so the sums have to
    // cover both kinds.
    if (i % 2) {
      group->add_file_job(job);
    } else {
      group->add_memory_job(job);
    }
  }
  group->start_download();
  // One completion means the whole group is done, not one of its six jobs. The bytes must then add
  // up to 6 * 80000 = 480000.
  ASSERT_TRUE(group->wait_completions(1, std::chrono::seconds(120)));
  std::uint64_t now = 0, total = 0;
  group->get_download_now_and_total(now, total);
  EXPECT_EQ(size * count, now);
  EXPECT_EQ(now, total);
  EXPECT_EQ(200, group->get_worst_response_code());
  EXPECT_GE(group->progress.load(), count);
  // The wait above ends at the "download" hook, and "uncompress" may be recorded a moment later,
  // so it is polled for.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return group->hooks().size() == 2; },
                                      std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<std::string>{"download", "uncompress"}), group->hooks());
}

}  // namespace
}  // namespace kelv::pipeline::testing
