/*
 * Keeps one process-wide consent query and passes each answer callback to it, or logs an error
 * when none is installed.
 */
#include "sentry/src/consent_query.h"

#include <utility>

#include "log/log.h"
#include "routes/route_paths.h"
#include "utils/callback_slot.h"

namespace kelv::crash_reporting {
namespace {

kelv::util::callback_slot<consent_query>& installed_query() {
  // Built on first use, so installing a query works even during static initialisation.
  static kelv::util::callback_slot<consent_query> query;
  return query;
}

}  // namespace

void set_consent_query(consent_query query) { installed_query().set(std::move(query)); }

void query_consent(consent_answer answer) {
  const consent_query query = installed_query().get();
  if (!query) {
    KELV_LOG_ERROR("Router isn't valid. Path: %s.\n",
                   kelv::router::routes::crash_reporting_status.c_str());
    return;
  }
  query(std::move(answer));
}

}  // namespace kelv::crash_reporting
