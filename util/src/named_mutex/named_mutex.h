#pragma once
// A lock shared by every process on the machine that uses the same name.
//
// The name (with & / : < > \ | made "_") picks the folder "/tmp/tamrix_semaphore_kelv_hpp_<name>"
// under the host root; ftok(folder, 'a') keys one System V semaphore (1 free, 0 held). Folder and
// set outlive the processes, so later runs share them. Locks are taken with SEM_UNDO: a holder
// that dies gives the lock back at once. Not recursive: a second lock() by the holder blocks for
// ever, and an unlock() without lock() lets two holders in.
//
// Set-up refuses what another user could have planted: a link in place of the folder; a set made
// by a user other than the caller or root (root replaces it, anyone else gets an unusable mutex);
// a set whose creator never initialised it (replaced once by whoever may remove it). The set is
// created 0600.
//
// Root never keys on a folder it does not own: anything else at the folder's path (another user's
// folder, a file, a link) is renamed aside to "<folder>.aside.<16 hex>" and a folder 0755 made in
// its place. Root processes also hold an exclusive flock on "<name>.lock" in the root-only folder
// "/var/run/kelv_named_mutex" under the host root, taken before the semaphore and given back
// after it: root processes exclude each other even when the shared folder was tampered with or
// the semaphore is unusable (root_lock.h). Forked children share that lock file's hold; do not fork
// while holding the mutex.
//
// The host's temporary folder is made when it is missing (sticky, writable by everyone, as the
// system's own). On an unusable mutex of a user other than root (and an empty name) lock() and
// unlock() report through xlog::xAssert and return; lock() returns false then, and whenever it
// could not take the lock, so a caller can tell that it holds nothing. Progress and failures are
// traced through xlog under the tag "NamedMutex".

#include <chrono>
#include <memory>
#include <string>

#include "named_mutex/root_lock.h"

namespace kelv::util {

class NamedMutex {
 public:
  // The unsigned argument is not used. With `auto_lock` the constructor locks and the destructor
  // unlocks. An empty name gives an unusable mutex.
  NamedMutex(std::string name, unsigned int unused, bool auto_lock);
  ~NamedMutex() noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // True when the lock is held on return.
  bool lock();
  void unlock();

  // How long set-up waits between its ten readings of a set another process is still
  // initialising (500 ms); tests shorten it.
  static void set_init_retry_interval(std::chrono::milliseconds interval);

 private:
  void init(const std::string& name);
  bool open_or_create(int key);

  bool m_auto_lock;
  int m_semid;
  std::unique_ptr<root_lock> m_root_lock;  // root's lock file; none for other users
};

}  // namespace kelv::util
