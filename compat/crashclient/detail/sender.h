#pragma once
// The upload thread of one client: posts every envelope file whose header names the client's
// data source to the source's envelope address, oldest first.
//
// A 2xx answer deletes the file; anything else (an error status, no connection, a time-out)
// keeps it and waits before the next attempt (tuning: first_retry, doubled up to longest_retry).
// Files of other data sources (or none) are never sent. `notify` wakes the thread for a new file;
// `stop` makes one last pass bounded by `flush_time`, then ends the thread (the destructor stops
// without a flush).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "compat/crashclient/detail/envelope.h"

namespace kelv::compat::crashclient::detail {

class spool;

class sender {
 public:
  sender(data_source source, std::shared_ptr<spool> files);
  ~sender();
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  void notify();
  void stop(std::chrono::milliseconds flush_time);

 private:
  using clock = std::chrono::steady_clock;

  void run();
  // One pass over the files; false when an upload failed.
  bool pass();
  bool post(const std::string& envelope);

  data_source m_source;
  std::shared_ptr<spool> m_files;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_pending = true;
  bool m_stopping = false;
  // Steady-clock end of the flush (nanoseconds since the clock's epoch); read by transfers.
  std::atomic<long long> m_deadline{std::numeric_limits<long long>::max()};
  std::thread m_thread;
};

}  // namespace kelv::compat::crashclient::detail
