/*
 * Carries out one HTTPS download with libcurl and turns the outcome into a ResultCode.
 * executeDownload configures the query's handle and performs the request, repeating it for an
 * accepted redirect or one restart from zero. Meanwhile libcurl calls dataWriter and transferInfo,
 * which reach the job through a Transfer. Success means the exchange ended in a way the job can
 * judge, so the caller also needs the HTTP status from getQueryResult, read from the same handle.
 * The factory owns libcurl's global state and must outlive its queries.
 */
#include "downloader/curl_download_query.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "compat/core/host_facts.h"
#include "downloader/download_job.h"
#include "downloader/log_text.h"
#include "downloader/url_authority.h"
#include "log/log.h"
#include "proxy/proxy.h"

// curl_easy_setopt takes variable arguments, so the compiler need not notice a callback with the
// wrong parameter types.
static_assert(std::is_same_v<curl_off_t, long>, "the progress callback takes curl_off_t as long");

namespace kelv::downloader {
namespace {

bool successStatus(long code) { return code >= 200 && code <= 299; }

}  // namespace

// What the callbacks get as user data. It lives on executeDownload's stack and owns nothing; the
// handle is there so that dataWriter can ask for the status.
struct CurlDownloadQuery::Transfer {
  CURL* handle;
  DownloadJob* job;
};

CurlHeaders::CurlHeaders(const std::unordered_map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    // A line break would end the header and start another: such a header is never sent.
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      // The name is cut at its first line break, so that the log record is not split either.
      KELV_LOG_WARN("Downloader: Refused header %s: it holds a line break\n",
                    name.substr(0, name.find_first_of("\r\n")).c_str());
      continue;
    }
    // libcurl drops a header written "name:" with nothing after it (it means: do not send the
    // header of that name); "name;" is its form for a header sent with an empty value.
    const bool empty = value.find_first_not_of(" \t") == std::string::npos;
    // A value of blanks counts as empty: "X-A" with " " becomes "X-A;", while "X-A" with "1"
    // becomes "X-A:1".
    const std::string line = empty ? name + ";" : name + ":" + value;
    curl_slist* grown = curl_slist_append(m_list.get(), line.c_str());
    // On failure libcurl leaves the old list as it was, so this header is left out and the earlier
    // ones remain.
    if (grown == nullptr) continue;
    (void)m_list.release();  // the grown list holds the old one
    // Appending to a non-empty list returns the same head. Without the release before it, this
    // reset would free the list it is about to keep.
    m_list.reset(grown);
    KELV_LOG_INFO("Downloader: Added header %s\n", loggableHeader(name, value).c_str());
  }
}

CurlHeaders::~CurlHeaders() = default;

void CurlHeaders::addToRequest(void* handle) const {
  // libcurl keeps the pointer without copying the list, so this object must live until the
  // transfer ends.
  if (m_list) curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HTTPHEADER, m_list.get());
}

CurlDownloadQuery::CurlDownloadQuery(std::string url, std::string proxyUrl,
                                     const std::unordered_map<std::string, std::string>& headers,
                                     std::vector<std::string> allowedHosts,
                                     CurlTransferSettings settings)
    : m_handle(curl_easy_init()),
      m_headers(headers),
      m_url(std::move(url)),
      m_proxy(std::move(proxyUrl)),
      m_allowedHosts(std::move(allowedHosts)),
      m_settings(settings) {}

CurlDownloadQuery::~CurlDownloadQuery() = default;

// Codes without a case of their own, such as a host name that does not resolve, become Failed.
ResultCode CurlDownloadQuery::convertCurlCodeToResultCode(int code) {
  switch (code) {
    case CURLE_OK:
      return ResultCode::Success;
    case CURLE_FAILED_INIT:
      return ResultCode::InitFailed;
    case CURLE_COULDNT_CONNECT:
      return ResultCode::CouldNotConnect;
    case CURLE_PARTIAL_FILE:
      return ResultCode::PartialFile;
    // Arises when dataWriter reports fewer bytes than it was given.
    case CURLE_WRITE_ERROR:
      return ResultCode::WriteError;
    case CURLE_OPERATION_TIMEDOUT:
      return ResultCode::TimedOut;
    // Arises when transferInfo returns 1.
    case CURLE_ABORTED_BY_CALLBACK:
      return ResultCode::Aborted;
    default:
      return ResultCode::Failed;
  }
}

// libcurl calls this repeatedly during a transfer, and a result other than 0 ends it. An abort
// asked for on the job therefore takes effect at the next call. The last two values concern
// uploads and are ignored.
int CurlDownloadQuery::transferInfo(void* transfer, long dltotal, long dlnow, long, long) {
  DownloadJob* job = static_cast<Transfer*>(transfer)->job;
  job->setDownloadNowAndTotal(static_cast<std::uint64_t>(dlnow),
                              static_cast<std::uint64_t>(dltotal));
  return job->isTransferAborted() ? 1 : 0;
}

std::size_t CurlDownloadQuery::dataWriter(const char* data, std::size_t size, std::size_t count,
                                          void* transfer) {
  auto* current = static_cast<Transfer*>(transfer);
  long status = 0;
  curl_easy_getinfo(current->handle, CURLINFO_RESPONSE_CODE, &status);
  // The body of an error or redirect answer is read and dropped: only a good body is data.
  if (!successStatus(status)) return size * count;
  // The job's count goes straight back to libcurl: anything but the full size stops the transfer.
  return current->job->writeData(data, size * count);
}

// Accepts a target on the authority of the original URL or of an allowed host; the path plays no
// part.
bool CurlDownloadQuery::allowedRedirect(const std::string& target) const {
  const auto authority = httpsAuthority(target);
  // Must come before the comparisons: two empty results compare equal, so an unusable target could
  // match an unusable entry in the list.
  if (!authority) return false;
  if (authority == httpsAuthority(m_url)) return true;
  return std::any_of(m_allowedHosts.begin(), m_allowedHosts.end(), [&](const std::string& allowed) {
    return httpsAuthority(allowed) == authority;
  });
}

// The shared pointer keeps the job alive for the whole transfer, while the callbacks use a plain
// pointer to it.
ResultCode CurlDownloadQuery::executeDownload(std::shared_ptr<DownloadJob> job) {
  if (!job) {
    KELV_LOG_WARN(
        "Downloader: Received a null pointer for the download job in Curl executeDownload. Unable "
        "to proceed.\n");
    return ResultCode::InitFailed;
  }
  CURL* const curl = m_handle.get();
  if (curl == nullptr) {
    KELV_LOG_WARN("Downloader: Failed to initialize curl. Cannot download from %s.\n",
                  loggableUrl(m_url).c_str());
    return ResultCode::InitFailed;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Transfer transfer{curl, job.get()};
  const std::string caFile = compat::tls_ca_file_for_transfers();
  // Moves on with each redirect, while m_url stays the origin that allowedRedirect compares with.
  std::string target = m_url;
  bool restarted = false;
  int hops = 0;
  KELV_LOG_INFO("Resuming download from byte: %lld, url : %s\n",
                static_cast<long long>(job->writtenDataSize()), loggableUrl(m_url).c_str());
  for (;;) {
    // Cleared on each pass, so an error is not logged with the text of an earlier request.
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    m_headers.addToRequest(curl);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlDownloadQuery::transferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlDownloadQuery::dataWriter);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Read anew on each pass, since a restart changes it. With 500 bytes written the request asks
    // for byte 500 onwards; with 0 it asks for the whole file.
    const std::int64_t resumeFrom = job->writtenDataSize();
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl check that the certificate was issued for the host being
    // contacted.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets the lowest accepted version, so a server without TLS 1.3 fails the handshake.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(m_settings.connectTimeout.count()));
    // There is no limit on the total time, so a large file may take long. A transfer slower than
    // this limit for lowSpeedTime seconds ends as TimedOut.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, m_settings.lowSpeedLimit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(m_settings.lowSpeedTime.count()));
    // libcurl must not follow redirects by itself, as the targets would then bypass
    // allowedRedirect.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "NimbrelDownloader/1.0");
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // An empty proxy, as getProxyUrl returns when none is configured, means a direct connection
    // even if the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_PROXY, m_proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A body of another answer than 206 to a resumed request stops libcurl with a range error
    // before any byte is delivered; the status tells what the server meant.
    if (code != CURLE_OK && !(code == CURLE_RANGE_ERROR && status != 0)) {
      KELV_LOG_ERROR(
          "Downloader: CURL operation failed with error: %s, url: %s, error buffer: %s\n",
          curl_easy_strerror(code), loggableUrl(target).c_str(), errorBuffer);
      return convertCurlCodeToResultCode(code);
    }
    if (successStatus(status)) {
      // A good status without CURLE_OK can only be the range error let through above. Example: 500
      // bytes are held and the server answers 200 with the whole file.
      if (code == CURLE_OK) return ResultCode::Success;
      // One restart is allowed; a second range error ends in Failed instead of looping.
      if (restarted) break;
      restarted = true;
      // Discards the held bytes, so the next pass reads 0 as its resume position and sends no
      // range.
      job->restartFromZero();
      continue;
    }
    // For a request from byte 0 the same status falls through to Failed.
    if (status == 416 && resumeFrom > 0) return ResultCode::Success;  // every byte is there
    if (status == 403 || status == 404) return ResultCode::Success;   // the job reports these
    if (status >= 300 && status <= 399) {
      char* location = nullptr;
      // libcurl gives the target as an absolute URL, even if the server sent a relative one. The
      // handle owns the text, so it is copied before the next request.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      const std::string next = location != nullptr ? location : "";
      // A 3xx answer without a target, such as 304, is refused too. The hop limit ends redirect
      // loops: kMaxRedirects hops are followed and the next one is refused.
      if (next.empty() || hops >= kMaxRedirects || !allowedRedirect(next)) {
        KELV_LOG_ERROR("Downloader: Refused redirect to '%s', url : %s\n",
                       loggableUrl(next).c_str(), loggableUrl(m_url).c_str());
        return ResultCode::RedirectRefused;
      }
      ++hops;
      target = next;
      continue;
    }
    break;
  }
  // Reached with a status not handled above, such as 500, or after a second range error.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  KELV_LOG_ERROR("Downloader: HTTP response code %d, url: %s\n", static_cast<int>(status),
                 loggableUrl(target).c_str());
  return ResultCode::Failed;
}

// Call after executeDownload: the values describe the handle's last request. Without a handle the
// result keeps its defaults.
QueryResult CurlDownloadQuery::getQueryResult() {
  QueryResult result;
  CURL* const curl = m_handle.get();
  if (curl == nullptr) return result;
  curl_off_t size = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpCode);
  // Counts the last request alone: bytes held before a resume or received on earlier passes are
  // not included.
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
  result.bytesDownloaded = size;
  return result;
}

CurlDownloadQueryFactory::CurlDownloadQueryFactory(std::vector<std::string> allowedHosts,
                                                   CurlTransferSettings settings)
    : m_allowedHosts(std::move(allowedHosts)), m_settings(settings) {
  const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  if (code != CURLE_OK) {
    KELV_LOG_ERROR("Downloader: Failed to initialize global CURL with %d\n",
                   static_cast<int>(code));
    // The destructor does not run after a throwing constructor, so a failed init is not followed
    // by a cleanup.
    throw std::runtime_error("Failed to initialize global CURL");
  }
}

// libcurl counts its global inits, so this pairs with the one in the constructor.
CurlDownloadQueryFactory::~CurlDownloadQueryFactory() { curl_global_cleanup(); }

std::shared_ptr<DownloadQuery> CurlDownloadQueryFactory::createQuery(
    std::string url, std::string proxyUrl,
    const std::unordered_map<std::string, std::string>& headers) {
  // Each query gets a handle and a copy of the allowed hosts of its own, so queries share no
  // transfer state.
  return std::make_shared<CurlDownloadQuery>(std::move(url), std::move(proxyUrl), headers,
                                             m_allowedHosts, m_settings);
}

std::string SystemProxyManager::getProxyUrl(const std::string& url) {
  const auto configurations = kelv::platform::retrieveProxyConfigurations(url);
  if (configurations.empty()) return {};
  // Takes the first configuration alone; there is no fallback to the others if that proxy fails.
  return configurations.front().getHostAddress();
}

}  // namespace kelv::downloader
