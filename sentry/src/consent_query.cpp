#include "sentry/src/consent_query.h"

#include <mutex>
#include <utility>

#include "log/log.h"
#include "routes/route_paths.h"

namespace kelv::crash_reporting {
namespace {

std::mutex& query_lock() {
  static std::mutex lock;
  return lock;
}

consent_query& installed_query() {
  static consent_query query;
  return query;
}

}  // namespace

void set_consent_query(consent_query query) {
  std::lock_guard<std::mutex> guard(query_lock());
  installed_query() = std::move(query);
}

void query_consent(consent_answer answer) {
  consent_query query;
  {
    std::lock_guard<std::mutex> guard(query_lock());
    query = installed_query();
  }
  if (!query) {
    KELV_LOG_ERROR("Router isn't valid. Path: %s.\n",
                   kelv::router::routes::crash_reporting_status.c_str());
    return;
  }
  query(std::move(answer));
}

}  // namespace kelv::crash_reporting
