/*
 * Provides the test side of a download: jobs that remember what their hooks were told, short retry
 * settings, and a folder of files to serve. A test either builds a job with job() and drives it
 * through run(), which returns the result directly, or derives its own job and gives it to a
 * Downloader. In the second case the hooks run on other threads, so they share their records
 * through one mutex.
 */
#pragma once
// Shared pieces of the downloader tests: a job that records its hooks, a test root whose host
// facts trust the test authority, and a runner.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "downloader/curl_download_query.h"
#include "downloader/download_job.h"
#include "downloader/downloader_config.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace kelv::downloader::testing {

using kelv::testing::test_server;

class RecordingJob : public DownloadJob {
 public:
  using DownloadJob::DownloadJob;

  void onProgress() override {
    std::lock_guard lock(m_mutex);
    ++progress;
    // The completion count is raised under the same lock, so a report is marked late only if it
    // took the lock after the completion hook did.
    if (completes > 0) progressAfterComplete = true;
    // Zero switches this off. With 1000, a report at 999 bytes passes and the first at 1000 or
    // more aborts, so the transfer can run past the limit between two reports.
    if (abortWhenBytes > 0 && writtenDataSize() >= abortWhenBytes) abortTransfer();
  }
  void onComplete(ResultCode result) override {
    std::lock_guard lock(m_mutex);
    ++completes;
    results.push_back(result);
    const std::string path = getTempfilePath();
    // An empty path means the job went to memory. The bytes are copied inside the hook, so a test
    // does not depend on what becomes of the file or buffer later.
    content = path.empty() ? m_memoryBuffer.str() : kelv::testing::read_file(path);
  }
  void setRetryCountdown(int result, unsigned int stepsLeft) override {
    std::lock_guard lock(m_mutex);
    countdowns.emplace_back(result, stepsLeft);
    // Requests the abort from within the countdown, when the job is between two attempts.
    if (abortInCooldown) abortTransfer();
  }
  std::size_t memorySize() { return m_memoryBuffer.str().size(); }

  // Not recursive: a derived hook must release it before calling the hook here.
  std::mutex m_mutex;
  int progress = 0;
  int completes = 0;
  bool progressAfterComplete = false;
  std::int64_t abortWhenBytes = 0;
  bool abortInCooldown = false;
  std::vector<ResultCode> results;
  std::vector<std::pair<int, unsigned>> countdowns;
  std::string content;
};

// Short intervals let the hooks fire several times in a brief test: 10 ms per countdown step and
// 20 ms between progress reports.
inline DownloadJobConfig quickPolicy(std::vector<std::uint32_t> cooldowns = {1},
                                     std::uint32_t retries = 3) {
  DownloadJobConfig config;
  config.retryCooldowns = std::move(cooldowns);
  config.maxRetries = retries;
  config.countdownStep = std::chrono::milliseconds(10);
  config.progressReportInterval = std::chrono::milliseconds(20);
  return config;
}

// A port on 127.0.0.1 where nothing listens.
inline int closedPort() {
  // The port stays zero in the bind, so the kernel picks a free one and getsockname tells which.
  // The socket never listens and is closed before the number is returned.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// The extra text goes in right before the closing brace, so it has to bring its own leading comma.
inline std::string caFacts(const std::string& extra = "") {
  return R"({"tls_ca_file": ")" + kelv::testing::test_ca::get().server().pem("ca") + "\"" + extra +
         "}";
}

class DownloaderTest : public ::testing::Test {
 protected:
  // Makes `name` in the served folder: `size` random bytes.
  std::string serve(const std::string& name, std::size_t size) {
    const std::string path = www / name;
    // The path passes through a shell, hence the quoting. A file of the same name is overwritten.
    kelv::testing::shell("head -c " + std::to_string(size) + " /dev/urandom > " +
                         kelv::testing::quote(path));
    return path;
  }
  std::shared_ptr<RecordingJob> job(const std::string& url,
                                    DownloadJobConfig config = quickPolicy(),
                                    bool toMemory = false) {
    auto made = std::make_shared<RecordingJob>(config);
    made->setUrl(url);
    if (toMemory) {
      made->setupStringDestination();
    } else {
      made->setupFileDestination();
    }
    return made;
  }
  // Builds a new query factory and proxy manager for each call, so two runs in a test share
  // neither.
  ResultCode run(const std::shared_ptr<RecordingJob>& j, const DownloaderConfig& config = {},
                 CurlTransferSettings settings = {}) {
    auto factory = std::make_shared<CurlDownloadQueryFactory>(config.allowedHosts, settings);
    return j->executeDownload(factory, std::make_shared<SystemProxyManager>(), config);
  }

  kelv::testing::scratch_dir www;
  kelv::testing::host_root root{caFacts()};
};

}  // namespace kelv::downloader::testing
