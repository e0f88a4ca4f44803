#pragma once
// How the crash-reporting engine learns the user's consent: it asks whoever answers the route
// "/crash_reporting/status". The message router installs that query when it is made; the
// engine sits below the router and never calls it directly.
//
//   kelv::crash_reporting::set_consent_query([](kelv::crash_reporting::consent_answer answer) {
//     ...;  // later, on any thread: answer(&status), or answer(nullptr) for an unusable reply
//   });

#include <functional>

namespace kelv::protocol::crash_reporting {
class Status;
}

namespace kelv::crash_reporting {

// Called with the consent status, or with null when the reply did not unpack into one. A query
// that gets no reply at all drops the answer uncalled.
using consent_answer = std::function<void(const kelv::protocol::crash_reporting::Status*)>;
using consent_query = std::function<void(consent_answer answer)>;

// Installs the query for the whole process (empty: none); safe on any thread.
void set_consent_query(consent_query query);

// Runs the installed query. Without one there is no router to ask: this logs the router's own
// line for a missing router at error level and drops the answer uncalled.
void query_consent(consent_answer answer);

}  // namespace kelv::crash_reporting
