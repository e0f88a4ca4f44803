#pragma once
// Process-wide limits and waits of the crash-reporting client. The defaults serve the product;
// tests shorten the waits (and may raise the spool limit) and put the previous values back.

#include <chrono>
#include <cstddef>

namespace kelv::compat::crashclient {

struct tuning {
  // Envelope files kept in one database folder; a capture that would exceed it keeps nothing.
  std::size_t spool_limit = 100;
  // Wait after a failed upload, doubled after each further failure up to `longest_retry`.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds longest_retry{std::chrono::minutes(5)};
  // Bound of one upload while the client runs (a shut-down bounds it by what is left of its
  // flush time instead).
  std::chrono::milliseconds transfer_timeout{std::chrono::seconds(30)};
};

// The values in force. Safe from any thread.
tuning current_tuning();

// Sets new values for clients started from now on (a running sender reads them at each
// attempt); gives the previous ones.
tuning set_tuning(const tuning& values);

}  // namespace kelv::compat::crashclient
