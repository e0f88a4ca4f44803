#pragma once
// The jobs of a keymaster pass: each fetches one small access document into memory and hands the
// result to its checker (keymaster/keymaster.h).
//
//   keymaster_last_modified_job   "<host>/pipeline/v2/access/<uuid>/iat.json": the group's time,
//                                 member "lastModified"
//   keymaster_content_job         "<host>/pipeline/v2/access/<uuid>/content.json": the group with
//                                 its keys
//
// A job holds its checker weakly; once the checker is gone it neither parses nor deregisters, and
// its group still counts it as finished. Every other ending deregisters from the checker, so a
// pass always completes. A failed transfer is logged and reported with the tag "keymaster"; a
// content document that is empty or cannot be taken sets the engine's error (700, 601) and is
// reported with the tag "pipeline".
//
// Ownership: owned through std::shared_ptr. Threads: the completion runs on a downloader worker.
// Throws: the constructor throws std::invalid_argument("Null keymaster") for a null checker.

#include <memory>
#include <string>

#include "download/download_group.h"

namespace kelv::pipeline {

class keymaster_checker;

// The retry policy of the key jobs: cool-downs of 5, 10 and 20 countdown steps, at most 3
// retries, progress every 500 ms.
kelv::downloader::DownloadJobConfig keymaster_download_config();

class keymaster_download_job : public pipeline_download_job {
 public:
  keymaster_download_job(const std::shared_ptr<pipeline_download_context>& context,
                         const std::string& url, std::shared_ptr<keymaster_checker> checker,
                         const std::string& uuid, const std::string& build_id);

  using download_group_job::onComplete;
  void on_download_complete(kelv::downloader::ResultCode result) override;
  virtual void onComplete(kelv::downloader::ResultCode result, const std::string& body) = 0;

 protected:
  std::weak_ptr<keymaster_checker> checker;
  std::string uuid;
  std::string build_id;
};

class keymaster_last_modified_job : public keymaster_download_job {
 public:
  using download_group_job::onComplete;
  using keymaster_download_job::keymaster_download_job;
  void onComplete(kelv::downloader::ResultCode result, const std::string& body) override;
};

class keymaster_content_job : public keymaster_download_job {
 public:
  using download_group_job::onComplete;
  using keymaster_download_job::keymaster_download_job;
  void onComplete(kelv::downloader::ResultCode result, const std::string& body) override;

 private:
  void report(ErrorCode code, const std::string& text);
};

}  // namespace kelv::pipeline
