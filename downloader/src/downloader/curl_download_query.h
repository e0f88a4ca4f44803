#pragma once
// The libcurl transfer layer: the query factory (which holds libcurl's process-wide set-up for
// its lifetime), one query per URL over one easy handle, the request header list, and the system
// proxy lookup.
//
// Every transfer is HTTPS only, TLS 1.3 at least, with peer and host verification on and the host
// facts' CA file (when usable) as trusted roots. The proxy is always set, so the proxy environment
// variables never act. Redirects are followed by hand: at most kMaxRedirects hops, each to the
// requested URL's authority or one of the allowed hosts; a refused hop sends no request and ends
// the query with RedirectRefused. Only 2xx bodies reach the job. Threads: a factory and
// SystemProxyManager are safe from any thread; a query belongs to one thread at a time. The
// factory's constructor throws std::runtime_error when libcurl cannot be initialised.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compat/core/curl_handles.h"
#include "downloader/download_query.h"

namespace kelv::downloader {

// Limits of one transfer, given to the factory.
struct CurlTransferSettings {
  std::chrono::milliseconds connectTimeout{20000};
  long lowSpeedLimit = 20;  // bytes per second
  std::chrono::seconds lowSpeedTime{300};
};

class CurlHeaders {
 public:
  // "name:value" lines, logged as they are added (values shown only where harmless).
  explicit CurlHeaders(const std::unordered_map<std::string, std::string>& headers);
  ~CurlHeaders();
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;

  curl_slist* getHeadersList() const { return m_list.get(); }
  // Sets CURLOPT_HTTPHEADER on the easy handle when the list is not empty.
  void addToRequest(void* handle) const;

 private:
  compat::curl::slist_ptr m_list;
};

class CurlDownloadQuery : public DownloadQuery {
 public:
  static constexpr int kMaxRedirects = 10;

  CurlDownloadQuery(std::string url, std::string proxyUrl,
                    const std::unordered_map<std::string, std::string>& headers,
                    std::vector<std::string> allowedHosts, CurlTransferSettings settings);
  ~CurlDownloadQuery() override;
  CurlDownloadQuery(const CurlDownloadQuery&) = delete;
  CurlDownloadQuery& operator=(const CurlDownloadQuery&) = delete;

  ResultCode executeDownload(std::shared_ptr<DownloadJob> job) override;
  QueryResult getQueryResult() override;

  void* getCurl() const { return m_handle.get(); }
  // libcurl's code (a CURLcode) as a result.
  static ResultCode convertCurlCodeToResultCode(int code);

 private:
  struct Transfer;
  static int transferInfo(void* transfer, long dltotal, long dlnow, long ultotal, long ulnow);
  static std::size_t dataWriter(const char* data, std::size_t size, std::size_t count,
                                void* transfer);
  bool allowedRedirect(const std::string& target) const;

  compat::curl::easy_ptr m_handle;
  CurlHeaders m_headers;
  std::string m_url;
  std::string m_proxy;
  std::vector<std::string> m_allowedHosts;
  CurlTransferSettings m_settings;
};

class CurlDownloadQueryFactory : public DownloadQueryFactory {
 public:
  explicit CurlDownloadQueryFactory(std::vector<std::string> allowedHosts = {},
                                    CurlTransferSettings settings = {});
  ~CurlDownloadQueryFactory() override;
  CurlDownloadQueryFactory(const CurlDownloadQueryFactory&) = delete;
  CurlDownloadQueryFactory& operator=(const CurlDownloadQueryFactory&) = delete;

  std::shared_ptr<DownloadQuery> createQuery(
      std::string url, std::string proxyUrl,
      const std::unordered_map<std::string, std::string>& headers) override;

 private:
  std::vector<std::string> m_allowedHosts;
  CurlTransferSettings m_settings;
};

// The system proxy (host facts' proxy settings) for a URL, as "host[:port]"; empty for none.
class SystemProxyManager : public ProxyManager {
 public:
  std::string getProxyUrl(const std::string& url) override;
};

}  // namespace kelv::downloader
