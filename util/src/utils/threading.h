#pragma once
// Threading toolbox of the `utils` family: a reader/writer lock with scoped guards, a counter of
// in-flight users that a thread can wait on, a holder that keeps one count alive, and thread names.
//
// A class that guards its own state derives from RWLock and passes itself to the guards:
//
//   class Store : public utils::threading::RWLock {
//     void Put(...) { utils::threading::WriterLockGuard guard(*this); ... }
//   };
//
// The lock is not recursive and cannot be upgraded: a thread holding it in either mode must not
// take it again. Guards are scoped and released on the thread that took them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "utils/object_oriented.h"

namespace utils::threading {

class ReaderLockGuard;
class WriterLockGuard;
class ReferenceHolder;

// Any number of shared (reader) holders or one exclusive (writer) holder.
class RWLock : public object_oriented::NonCopyable {
 public:
  RWLock() = default;
  virtual ~RWLock() = default;

  // Takes the lock shared when `shared` is set, else exclusively; never blocks.
  bool TryAcquire(bool shared) noexcept;
  // Takes the lock shared or exclusively, blocking until it is free.
  void Acquire(bool shared) noexcept;
  // Releases a hold; `shared` must match the hold being released.
  void Release(bool shared) noexcept;

 private:
  friend class ReaderLockGuard;
  friend class WriterLockGuard;
  std::shared_mutex m_lock;
};

// Holds an RWLock shared for its scope.
class ReaderLockGuard : public object_oriented::NonCopyable {
 public:
  explicit ReaderLockGuard(RWLock& lock) noexcept;
  virtual ~ReaderLockGuard();

 private:
  RWLock& m_lock;
};

// Holds an RWLock exclusively for its scope.
class WriterLockGuard : public object_oriented::NonCopyable {
 public:
  explicit WriterLockGuard(RWLock& lock) noexcept;
  virtual ~WriterLockGuard();

 private:
  RWLock& m_lock;
};

// Counts in-flight users. Waiters are woken on every change; a timed WaitForZero keeps waiting
// through changes that leave a count until zero or the deadline.
class ReferenceCounter : private object_oriented::NonCopyable {
 public:
  ReferenceCounter() = default;
  virtual ~ReferenceCounter() = default;

  void Increment();
  // Throws std::out_of_range "Attempt to decrement past zero." at zero; the count stays zero.
  void Decrement();
  // Blocks until the count is zero.
  void WaitForZero();
  // Waits at most `limit` for the count to reach zero; returns whether it is zero. Changes that
  // leave a count do not end the wait early.
  bool WaitForZero(const std::chrono::milliseconds& limit);
  bool IsZero();
  // A new holder of one count; the count drops when the last copy of the pointer is released.
  std::shared_ptr<utils::threading::ReferenceHolder> ReferenceHolder();

 private:
  bool IsZero_() const;  // caller holds m_mutex

  std::uint32_t m_count = 0;
  std::mutex m_mutex;
  std::condition_variable m_condition;
};

// Keeps one count of a ReferenceCounter for its lifetime. The counter must outlive the holder.
class ReferenceHolder : private object_oriented::NonCopyable {
 public:
  explicit ReferenceHolder(ReferenceCounter& counter);
  virtual ~ReferenceHolder();

  static std::shared_ptr<ReferenceHolder> CreateShared(ReferenceCounter& counter);

 private:
  ReferenceCounter& m_counter;
};

// Names the calling thread (at most 63 bytes; tools that read the kernel's copy see the first 15).
// Throws std::runtime_error "Failure setting thread name" for a longer name, which is not applied.
void SetThreadName(const std::string& name);
// The calling thread's name as last set, or the system's name for it; empty when it has none.
std::string GetThreadName();

}  // namespace utils::threading
