/*
 * Runs one background thread that uploads spooled envelopes over HTTP and removes those the
 * service accepts. notify sets a flag and wakes run, which calls pass; pass walks the spool's
 * listing and hands each matching envelope to post. m_mutex guards the two flags, while the
 * deadline is atomic because pass, post and curl's progress callback read it without the lock.
 * Stopping sets that deadline, so even a transfer in progress is cut short.
 */
#include "compat/crashclient/detail/sender.h"

#include <curl/curl.h>

#include <algorithm>

#include "compat/core/curl_handles.h"
#include "compat/core/thread_name.h"
#include "compat/crashclient/detail/spool.h"
#include "compat/crashclient/detail/transfer_settings.h"
#include "compat/crashclient/tuning.h"
#include "log/log.h"

namespace kelv::compat::crashclient::detail {
namespace {

constexpr char kClientName[] = "kelv-crashclient/1.0";

long long to_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Claiming the full size tells curl the body was consumed; a smaller number would make the
// transfer fail.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// curl calls this during a transfer, and a nonzero result aborts it.
int abort_after_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* deadline = static_cast<const std::atomic<long long>*>(user);
  return to_ns(std::chrono::steady_clock::now()) >= deadline->load() ? 1 : 0;
}

}  // namespace

sender::sender(data_source source, std::shared_ptr<spool> files)
    : m_source(std::move(source)), m_files(std::move(files)) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Started last because run uses the other members at once.
  m_thread = std::thread([this] { run(); });
}

sender::~sender() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // A deadline of now makes the final pass give up at its first file.
    m_deadline = to_ns(clock::now());
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void sender::notify() {
  {
    std::lock_guard lock(m_mutex);
    m_pending = true;
  }
  m_wake.notify_all();
}

void sender::stop(std::chrono::milliseconds flush_time) {
  {
    std::lock_guard lock(m_mutex);
    // Only the first stop sets the deadline, so a later call cannot extend the flush.
    if (!m_stopping) {
      m_stopping = true;
      m_deadline = to_ns(clock::now() + flush_time);
    }
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void sender::run() {
  set_thread_name("crashclient sender");
  auto wait = current_tuning().first_retry;
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      // m_pending starts out true, so files left in the folder are tried without waiting for a
      // notify.
      m_wake.wait(lock, [this] { return m_pending || m_stopping; });
      if (m_stopping) break;
      // Cleared before the pass, so a notify that arrives during it leads to another pass.
      m_pending = false;
    }
    if (pass()) {
      wait = current_tuning().first_retry;
      continue;
    }
    std::unique_lock lock(m_mutex);
    // Only a stop ends this wait early; a notify does not. With a first_retry of 1 s and a
    // longest_retry of 5 s, the waits run 1, 2, 4, 5, 5.
    m_wake.wait_for(lock, wait, [this] { return m_stopping; });
    m_pending = true;
    wait = std::min(wait * 2, current_tuning().longest_retry);
  }
  pass();  // the flush, bounded by the deadline
}

bool sender::pass() {
  for (const auto& name : m_files->list()) {
    if (to_ns(clock::now()) >= m_deadline.load()) return false;
    const auto envelope = m_files->read(name);
    // The text must match exactly; an envelope without a readable name compares unequal and stays
    // in the folder.
    if (!envelope || envelope_dsn(*envelope) != m_source.text) continue;
    // The first failure ends the pass, so the remaining files wait for the retry and keep their
    // order.
    if (!post(*envelope)) return false;
    m_files->remove(name);
  }
  return true;
}

bool sender::post(const std::string& envelope) {
  const kelv::compat::curl::easy_ptr handle(curl_easy_init());
  CURL* const curl = handle.get();
  if (curl == nullptr) return false;
  const std::string url = m_source.envelope_url();
  const transfer_settings settings = transfer_settings_for(url);
  const std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=" + m_source.key +
                           ", sentry_client=" + kClientName;
  kelv::compat::curl::slist_ptr header_list;
  // "Expect:" without a value stops curl from sending that header and waiting for a go-ahead
  // before the body.
  for (const char* line :
       {"Content-Type: application/x-sentry-envelope", auth.c_str(), "Expect:"}) {
    if (curl_slist* grown = curl_slist_append(header_list.get(), line)) {
      // The grown list still begins with the old nodes, so ownership is released first; reset
      // alone would free them.
      header_list.release();
      header_list.reset(grown);
    }
  }
  curl_slist* const headers = header_list.get();

  auto limit = current_tuning().transfer_timeout;
  // The shorter time wins: with 2 s left of a flush, a 30 s limit becomes 2000 ms.
  const long long left_ns = m_deadline.load() - to_ns(clock::now());
  if (left_ns < std::chrono::nanoseconds(limit).count()) {
    limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(left_ns));
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Set even when empty, since an unset option would let curl use the environment's proxy
  // variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy.c_str());
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so the envelope must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  // At least 1, because curl takes 0 as no time limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count())));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // Without this, curl never calls the progress function.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_after_deadline);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &m_deadline);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status < 200 || status >= 300) {
    KELV_LOG_INFO(
        "Crash reports: upload to %s failed: %s (HTTP status %ld); kept for a retry\n", url.c_str(),
        result != CURLE_OK ? (*error ? error : curl_easy_strerror(result)) : "answered", status);
  }
  return result == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace kelv::compat::crashclient::detail
