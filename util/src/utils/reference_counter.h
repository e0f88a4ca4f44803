#pragma once
// Counter of in-flight users of the `kelv` family, with a holder that keeps one count alive.
//
// Unlike utils::threading::ReferenceCounter, a timed wait_for_zero waits once: any change of the
// count (an increment too) or a spurious wake-up ends it, so it may return false before its limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "utils/non_copyable.h"

namespace kelv::util {

class reference_holder;

class reference_counter : private non_copyable {
 public:
  reference_counter() = default;
  virtual ~reference_counter() = default;

  void increment();
  // Throws std::out_of_range "Attempt to decrement past zero." at zero; the count stays zero.
  void decrement();
  // Blocks until the count is zero.
  void wait_for_zero();
  // True at once when the count is zero, false at once for a limit of zero or less; otherwise waits
  // once, at most `limit`, and returns whether the count is zero when that wait ends.
  bool wait_for_zero(const std::chrono::milliseconds& limit);
  bool is_zero();
  // A new holder of one count; the count drops when the last copy of the pointer is released.
  std::shared_ptr<kelv::util::reference_holder> reference_holder();

 private:
  bool _is_zero();  // caller holds m_mutex

  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::uint32_t m_count = 0;
};

// Keeps one count of a reference_counter for its lifetime. The counter must outlive the holder.
class reference_holder : private non_copyable {
 public:
  explicit reference_holder(reference_counter& counter);
  virtual ~reference_holder();

  static std::shared_ptr<reference_holder> create_shared(reference_counter& counter);

 private:
  reference_counter& m_counter;
};

}  // namespace kelv::util
