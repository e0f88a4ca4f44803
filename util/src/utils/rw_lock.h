#pragma once
// Reader/writer lock of the `kelv` family with scoped guards.
//
// A class that guards its own state derives from rw_lockable and passes itself to the guards:
//
//   class store : public kelv::util::rw_lockable {
//     void put(...) { kelv::util::writer_lock_guard guard(*this); ... }
//   };
//
// The lock is not recursive and cannot be upgraded. Acquire and the guards' constructors let a
// failure of the underlying mutex through as std::system_error.

#include <shared_mutex>

#include "utils/non_copyable.h"

namespace kelv::util {

class reader_lock_guard;
class writer_lock_guard;

// Any number of shared (reader) holders or one exclusive (writer) holder.
class rw_lock : public non_copyable {
 public:
  rw_lock() = default;
  virtual ~rw_lock() = default;

  // Takes the lock shared when `shared` is set, else exclusively; never blocks.
  bool TryAcquire(bool shared) noexcept;
  // Takes the lock shared or exclusively, blocking until it is free.
  void Acquire(bool shared);
  // Releases a hold; `shared` must match the hold being released.
  void Release(bool shared) noexcept;

 private:
  friend class reader_lock_guard;
  friend class writer_lock_guard;
  std::shared_mutex m_lock;
};

// The base that gives an object its own lock.
class rw_lockable : public rw_lock {
 public:
  rw_lockable() = default;
  virtual ~rw_lockable() = default;
};

// Holds an rw_lock shared for its scope.
class reader_lock_guard : public non_copyable {
 public:
  explicit reader_lock_guard(rw_lock& lock);
  virtual ~reader_lock_guard();

 private:
  rw_lock& m_lock;
};

// Holds an rw_lock exclusively for its scope.
class writer_lock_guard : public non_copyable {
 public:
  explicit writer_lock_guard(rw_lock& lock);
  virtual ~writer_lock_guard();

 private:
  rw_lock& m_lock;
};

}  // namespace kelv::util
