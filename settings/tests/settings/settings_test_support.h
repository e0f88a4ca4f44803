/*
 * Wraps a database-backed storage so that a test can see what was written and on which thread, and
 * can make coming writes fail. Reads and snapshots go straight to the inner storage; only writes
 * pass the refusal check and the bookkeeping. A test sets `refusals` and `code` first, runs the
 * store, then looks at `writes`, `last_text` and `last_thread`.
 */
#pragma once
// A settings storage over a real database file that counts and can refuse writes.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "compat/core/thread_name.h"
#include "storage/db_storage.h"

namespace kelv::settings_testing {

class counting_storage : public kelv::settings_storage::storage_base {
 public:
  explicit counting_storage(const std::string& file)
      : storage_base("counting", true),
        m_inner(std::make_unique<kelv::settings_storage::db_storage>("settings", file)) {}

  std::string read(std::size_t n) override { return m_inner->read(n); }
  std::string read_all() override { return m_inner->read_all(); }
  void write(const std::string& text) override {
    // A refused write throws before the inner storage is touched and leaves the count and last
    // text alone: with `refusals` at 2, two calls throw and the third is stored.
    if (refusals > 0) {
      --refusals;
      throw kelv::settings_storage::storage_exception("Data insertion failed: refused", code);
    }
    m_inner->write(text);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_last = text;
    m_thread = kelv::compat::thread_name();
    ++writes;
  }
  std::string make_snapshot(const std::string& label) override {
    return m_inner->make_snapshot(label);
  }
  void restore_snapshot(const std::string& uuid) override { m_inner->restore_snapshot(uuid); }

  std::string last_text() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_last;
  }
  std::string last_thread() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_thread;
  }

  std::atomic<int> writes{0};
  std::atomic<int> refusals{0};
  kelv::sql::result_code code = kelv::sql::result_code::ioerr;

 private:
  std::unique_ptr<kelv::settings_storage::db_storage> m_inner;
  std::mutex m_mutex;
  std::string m_last;
  std::string m_thread;
};

}  // namespace kelv::settings_testing
