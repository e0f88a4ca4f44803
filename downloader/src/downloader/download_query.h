#pragma once
// The transfer seam of the downloader: a factory of query objects, one query per URL that a job
// tries (every attempt for that URL goes through it), and the proxy lookup.
//
// A factory and a proxy manager are shared by all workers of a downloader and must be safe from
// any thread; a query belongs to one job's run on one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "downloader/result_code.h"

namespace kelv::downloader {

class DownloadJob;

struct QueryResult {
  long httpCode = 0;                 // HTTP status of the last transfer, 0 when there was none
  std::int64_t bytesDownloaded = 0;  // bytes the last transfer received
};

class DownloadQuery {
 public:
  virtual ~DownloadQuery() = default;
  // One transfer of the query's URL into the job's destination, resuming after the job's data.
  virtual ResultCode executeDownload(std::shared_ptr<DownloadJob> job) = 0;
  virtual QueryResult getQueryResult() = 0;
};

class DownloadQueryFactory {
 public:
  virtual ~DownloadQueryFactory() = default;
  virtual std::shared_ptr<DownloadQuery> createQuery(
      std::string url, std::string proxyUrl,
      const std::unordered_map<std::string, std::string>& headers) = 0;
};

class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  // The proxy for `url` as "host[:port]"; empty for none.
  virtual std::string getProxyUrl(const std::string& url) = 0;
};

}  // namespace kelv::downloader
