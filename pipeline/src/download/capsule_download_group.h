#pragma once
// The depot capsules of a build, one depot_download_job per depot, and the engine's progress,
// retry and unpacking reports made from their callbacks.
//
//   auto group = std::make_shared<capsule_download_group>(downloader, engine);
//   group->download_compressed_depot_async(context, compression::lzma);   // "<url>.xz"
//   group->download_differential_depot_async(context, cached);            // "<url>.delta-<mac>"
//   group->resume_compressed_depot_async(context);                        // "<url>.xz", resumed
//   group->start_capsule_download();                                       // largest first
//
// A failed form is replaced by the next one by the group itself: differential, then compressed,
// then plain. A resumed ".xz" download that fails is followed, like a delta, by the whole ".xz".
// The engine creates the group once and reuses it for every download run.
//
// Ownership: owned through std::shared_ptr by the engine, which it holds weakly; every operation
// and hook does nothing once the engine is gone. Threads: the add and start operations come from
// the engine's threads, the hooks from the downloader's workers and progress timers. `mutex`
// serialises the progress, retry and fallback hooks, which call the engine while holding it; the
// engine may call the add and start operations under its own lock. Failures: an unknown form
// throws std::runtime_error("Invalid compression type").

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "download/depot_download_job.h"
#include "download/download_group.h"

namespace kelv::pipeline {

class capsule_download_group : public download_group {
 public:
  using DownloadContext = kelv::protocol::updates::Depot_DownloadContext;

  static const char* const s_compression_lzma_file_extension;

  capsule_download_group(std::shared_ptr<kelv::downloader::Downloader> downloader,
                         std::weak_ptr<pipeline_download_context> context);

  void download_compressed_depot_async(const DownloadContext& context, compression form);
  // The ".xz" form into the context's `downloaded_temp_file_path`, after the bytes that file holds
  // already.
  void resume_compressed_depot_async(const DownloadContext& context);
  // Takes ownership of `cached`.
  void download_differential_depot_async(const DownloadContext& context,
                                         cached_depository_type* cached);
  void start_capsule_download();
  std::size_t pending_capsule_jobs_count();

 protected:
  void on_download_progress() override;
  void on_download_complete() override;
  void on_download_retry(int result, unsigned seconds_left) override;
  void on_uncompress_progress() override;
  void on_uncompress_complete() override {}
  void on_differential_depot_failure(const DownloadContext& context) override;
  void on_compressed_depot_failure(const DownloadContext& context) override;

 private:
  void add_compressed_job(const DownloadContext& context, compression form, bool resume);
  std::size_t pending_capsule_jobs_locked();

  std::weak_ptr<pipeline_download_context> context;
  std::chrono::system_clock::time_point last_report_time = std::chrono::system_clock::now();
  std::uint64_t last_download_now = 0;
  float download_rate = 0;
  float report_elapsed = 0;
  std::mutex mutex;
};

}  // namespace kelv::pipeline
