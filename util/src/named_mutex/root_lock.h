#pragma once
// A lock that excludes root's processes across the machine, held by an open descriptor: an
// exclusive flock on "<name>.lock" in the folder "/var/run/kelv_named_mutex" under the host root.
//
//   kelv::util::root_lock lock("kelvpilvex_installer");
//   switch (lock.try_lock()) {
//     case kelv::util::root_lock::result::held: ...     // ours until unlock() or destruction
//     case kelv::util::root_lock::result::busy: ...     // another process holds it
//     case kelv::util::root_lock::result::failed: ...   // lock.error() tells why
//   }
//
// The system frees the lock when its holder ends for any reason, SIGKILL included, so a holder
// that died never leaves it taken, and nothing of it needs cleaning up: the lock file stays for
// later runs. The descriptor is closed on exec, so a program the holder starts holds nothing; a
// forked child that does not exec shares the hold until it ends.
//
// The folder is made 0700 and must be a real folder of the caller's own (root's for root) that
// nobody else may write: a link or anything else there is refused, never followed, and the lock
// file is opened below it without following a link. On a real machine only root can make it; a
// process of another user excludes only processes of its user, under a host root of its own. Each
// object is an open file of its own, so two objects of one name exclude each other even within one
// process. One object, one thread.

#include <string>
#include <system_error>

#include "compat/core/unique_fd.h"

namespace kelv::util {

class root_lock {
 public:
  enum class result { held, busy, failed };

  // Opens (creating when missing) the lock file of `name`; takes nothing yet. A failure shows in
  // error() and makes every lock call fail.
  explicit root_lock(const std::string& name);
  // Gives the lock back when it is held.
  ~root_lock() = default;
  root_lock(const root_lock&) = delete;
  root_lock& operator=(const root_lock&) = delete;

  // Takes the lock when it is free; never waits.
  result try_lock();
  // Takes the lock, waiting while another process holds it; false when it could not be taken.
  bool lock();
  void unlock();

  // Whether the lock file is open: false after a failed construction.
  bool opened() const { return static_cast<bool>(m_file); }
  // The lock file, as a path below the host root.
  const std::string& path() const { return m_path; }
  // Why the last call failed; empty after a success.
  const std::error_code& error() const { return m_error; }

 private:
  // flock(2) with `operation`, again after a signal; the error, if any, in m_error.
  bool flock_file(int operation);

  std::string m_path;
  compat::unique_fd m_file;
  std::error_code m_error;
};

}  // namespace kelv::util
