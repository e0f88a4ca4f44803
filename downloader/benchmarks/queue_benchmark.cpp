// Downloads the URLs given on the command line into temporary files through one downloader and
// prints the wall time of the whole batch, for comparison with other clients on the same server.
// HTTPS trust comes from the host facts' CA file under KELV_HOST_ROOT.
//
//   downloader_queue_benchmark [--rounds N] URL...
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/download_job.h"
#include "downloader/downloader.h"

namespace {

struct batch {
  std::mutex mutex;
  std::condition_variable done;
  int left = 0;
  int failed = 0;
};

class timed_job : public kelv::downloader::DownloadJob {
 public:
  timed_job(const kelv::downloader::DownloadJobConfig& config, batch& owner)
      : DownloadJob(config), m_batch(owner) {}
  void onComplete(kelv::downloader::ResultCode result) override {
    std::lock_guard lock(m_batch.mutex);
    if (result != kelv::downloader::ResultCode::Success) ++m_batch.failed;
    if (--m_batch.left == 0) m_batch.done.notify_all();
  }

 private:
  batch& m_batch;
};

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  int rounds = 1;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else {
      urls.emplace_back(argv[i]);
    }
  }
  if (urls.empty()) {
    std::fprintf(stderr, "usage: %s [--rounds N] URL...\n", argv[0]);
    return 2;
  }
  kelv::downloader::DownloadJobConfig policy;
  policy.retryCooldowns = {1};
  policy.maxRetries = 0;
  auto downloader = kelv::downloader::Downloader::createDownloader({}, true);
  for (int round = 0; round < rounds; ++round) {
    batch owner;
    owner.left = static_cast<int>(urls.size());
    std::vector<std::shared_ptr<timed_job>> jobs;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& url : urls) {
      jobs.push_back(std::make_shared<timed_job>(policy, owner));
      jobs.back()->setUrl(url);
      downloader->downloadToFile(jobs.back());
    }
    std::unique_lock lock(owner.mutex);
    owner.done.wait(lock, [&] { return owner.left == 0; });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::int64_t bytes = 0;
    for (const auto& job : jobs) bytes += job->writtenDataSize();
    std::printf("queue: %zu downloads, %lld bytes in %.3f s (%d failed)\n", urls.size(),
                static_cast<long long>(bytes), took.count(), owner.failed);
  }
  return 0;
}
