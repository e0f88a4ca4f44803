#include "named_mutex/named_mutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "compat/core/host.h"
#include "compat/core/process_path.h"
#include "compat/core/random_hex.h"
#include "xlog/xlog.h"

#define NAMED_MUTEX_TRACE(level, ...)                                        \
  do {                                                                       \
    if (xlog::GetLoggingEnabled()) {                                         \
      xlog::xTrace2a("NamedMutex", level, __PRETTY_FUNCTION__, __VA_ARGS__); \
    }                                                                        \
  } while (false)

namespace kelv::util {
namespace {

constexpr unsigned kLevelError = 0;
constexpr unsigned kLevelWarning = 1;
constexpr unsigned kLevelDebug = 3;
constexpr int kReadyReadings = 10;

std::atomic<long long> g_retry_interval_ms{500};

union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

std::string sanitise(std::string name) {
  for (char& c : name) {
    switch (c) {
      case '&':
      case '/':
      case ':':
      case '<':
      case '>':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return name;
}

bool semaphore_op(int semid, short delta, short flags) {
  sembuf op{0, delta, flags};
  while (::semop(semid, &op, 1) != 0) {
    // A signal must not end a wait as if the lock had been taken.
    if (errno != EINTR) return false;
  }
  return true;
}

bool stat_set(int semid, semid_ds& ds) {
  semun arg{};
  arg.buf = &ds;
  return ::semctl(semid, 0, IPC_STAT, arg) == 0;
}

bool may_remove(const semid_ds& ds) {
  const uid_t me = ::geteuid();
  return me == 0 || me == ds.sem_perm.cuid || me == ds.sem_perm.uid;
}

void trace_holder(int semid, const char* format_pid, const char* format_path) {
  const int pid = ::semctl(semid, 0, GETPID);
  NAMED_MUTEX_TRACE(kLevelDebug, format_pid, semid, pid);
  if (pid > 0) {
    const std::string path = compat::executable_path(pid);
    if (!path.empty()) NAMED_MUTEX_TRACE(kLevelDebug, format_path, pid, path.c_str());
  }
}

// The key folders lie in the host's temporary folder, which a fresh host root may not have yet:
// it is made (with its parents) sticky and writable by everyone, as the system's own is, so that
// every user of the machine can key a mutex there.
void make_temporary_folder(const std::string& key_path) {
  const std::filesystem::path folder = std::filesystem::path(key_path).parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return;
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 01777);
    NAMED_MUTEX_TRACE(kLevelDebug, "initsem: made the temporary folder %s", folder.c_str());
  }
}

// Root keys its sets only on a real folder it owns: anything else at the key path (another user's
// folder, a file, a link) is moved aside, never followed, and a fresh folder made in its place.
// In a sticky temporary folder nobody else can then rename or replace it.
bool make_root_key_folder(const std::string& key_path) {
  struct stat st {};
  if (::lstat(key_path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == 0) return true;
    std::string aside;
    try {
      aside = key_path + ".aside." + kelv::compat::random_hex(8);
    } catch (const std::system_error&) {
      return false;
    }
    NAMED_MUTEX_TRACE(kLevelWarning, "initsem: %s is not a folder of root's; moved to %s",
                      key_path.c_str(), aside.c_str());
    if (::rename(key_path.c_str(), aside.c_str()) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  if (::mkdir(key_path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return ::lstat(key_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

}  // namespace

void NamedMutex::set_init_retry_interval(std::chrono::milliseconds interval) {
  g_retry_interval_ms = interval.count();
}

NamedMutex::NamedMutex(std::string name, unsigned int, bool auto_lock)
    : m_auto_lock(auto_lock), m_semid(0) {
  if (name.empty()) {
    m_semid = -1;
    return;
  }
  init(name);
  if (m_auto_lock) lock();
}

NamedMutex::~NamedMutex() noexcept {
  if (m_auto_lock) unlock();
}

void NamedMutex::init(const std::string& name) {
  NAMED_MUTEX_TRACE(kLevelDebug, "Mutex name: %s", name.c_str());
  const std::string sanitised = "kelv_hpp_" + sanitise(name);
  NAMED_MUTEX_TRACE(kLevelDebug, "Sanitized mutex name: %s", sanitised.c_str());

  const std::string key_path = compat::host_path("/tmp/tamrix_semaphore_" + sanitised);
  NAMED_MUTEX_TRACE(kLevelDebug, "initializing semaphore name: %s", key_path.c_str());
  const bool root = ::geteuid() == 0;
  make_temporary_folder(key_path);
  if (root) {
    // Root processes exclude each other through this lock whatever happens to the shared key
    // folder or the semaphore.
    m_root_lock = std::make_unique<root_lock>(sanitised);
    if (!m_root_lock->opened()) {
      NAMED_MUTEX_TRACE(kLevelError, "Could not open the lock file of root's mutex!  errno=%d",
                        m_root_lock->error().value());
      m_root_lock.reset();
    }
    if (!make_root_key_folder(key_path)) {
      NAMED_MUTEX_TRACE(kLevelError, "Could not make the key folder %s!  errno=%d",
                        key_path.c_str(), errno);
    }
  } else {
    ::mkdir(key_path.c_str(), 0755);
  }
  struct stat st {};
  bool ok = false;
  if (::lstat(key_path.c_str(), &st) != 0) {
    // errno tells why
  } else if (root && st.st_uid != 0) {
    errno = EPERM;  // replaced again since it was made: not ours to key on
    // errno tells why
  } else if (!S_ISDIR(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;  // planted: never followed
  } else {
    const key_t key = ::ftok(key_path.c_str(), 97);
    if (key == -1) {
      NAMED_MUTEX_TRACE(kLevelError, "Could not allocate key for system V semaphore!  errno=%d",
                        errno);
    } else {
      ok = open_or_create(key);
    }
  }
  if (!ok) {
    m_semid = -1;
    NAMED_MUTEX_TRACE(kLevelError, "Could not allocate system V semaphore!  errno=%d", errno);
    return;
  }

  const int value = ::semctl(m_semid, 0, GETVAL);
  NAMED_MUTEX_TRACE(kLevelDebug, "initsem: semval %d = %d", m_semid, value);
  if (value == 0) trace_holder(m_semid, "initsem: GETPID %d = %d", "initsem: PID %d path = %s");
}

// Creates the set, or opens one that is trustworthy and initialised. Replaces another user's set
// (root only) and a set left uninitialised (once, when the caller may remove it).
bool NamedMutex::open_or_create(int key) {
  bool replaced = false;
  for (;;) {
    int semid = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (semid >= 0) {
      NAMED_MUTEX_TRACE(kLevelDebug, "initsem: we got the semaphore first (key = 0x%x)", key);
      if (!semaphore_op(semid, 1, 0)) {
        const int saved = errno;
        NAMED_MUTEX_TRACE(kLevelWarning, "initsem: semop %d 1 failed with errno %d", semid, saved);
        ::semctl(semid, 0, IPC_RMID);
        errno = saved;
        return false;
      }
      m_semid = semid;
      return true;
    }
    if (errno != EEXIST) {
      NAMED_MUTEX_TRACE(kLevelWarning, "initsem: semget IPC_CREAT failed with errno %d", errno);
      return false;
    }
    NAMED_MUTEX_TRACE(kLevelDebug, "initsem: semaphore has already been created (key = 0x%x)", key);
    semid = ::semget(key, 1, 0);
    if (semid < 0) {
      NAMED_MUTEX_TRACE(kLevelWarning, "initsem: semget failed with errno %d", errno);
      return false;
    }

    semid_ds ds{};
    if (!stat_set(semid, ds)) {
      // Unreadable to us: another user's set, which we must not use.
      NAMED_MUTEX_TRACE(kLevelWarning, "initsem: semctl %d IPC_STAT failed with errno %d", semid,
                        errno);
      return false;
    }
    const uid_t me = ::geteuid();
    if (ds.sem_perm.cuid != me && ds.sem_perm.cuid != 0) {
      if (me != 0 || replaced) {
        errno = EPERM;
        return false;
      }
      ::semctl(semid, 0, IPC_RMID);
      replaced = true;
      continue;
    }

    const auto interval = std::chrono::milliseconds(g_retry_interval_ms.load());
    bool ready = false;
    for (int reading = 1; reading <= kReadyReadings; ++reading) {
      if (!stat_set(semid, ds)) {
        NAMED_MUTEX_TRACE(kLevelWarning, "initsem: semctl %d IPC_STAT failed with errno %d", semid,
                          errno);
      } else if (ds.sem_otime != 0) {
        ready = true;
        break;
      }
      NAMED_MUTEX_TRACE(kLevelDebug,
                        "  -- semaphore %d (key = 0x%x) is not ready yet. Waiting for it to be "
                        "initialized.",
                        semid, key);
      std::this_thread::sleep_for(interval);
    }
    if (ready) {
      NAMED_MUTEX_TRACE(kLevelDebug, "  -- semaphore %d (key = 0x%x) is ready to use!", semid, key);
      m_semid = semid;
      return true;
    }
    NAMED_MUTEX_TRACE(kLevelWarning, "initsem: semctl %d sem_otime still 0 after %d retries", semid,
                      kReadyReadings);
    // Its creator died before the first operation: nobody else will ever initialise it.
    if (replaced || !may_remove(ds)) {
      errno = ETIME;
      return false;
    }
    ::semctl(semid, 0, IPC_RMID);
    replaced = true;
  }
}

bool NamedMutex::lock() {
  bool file_held = false;
  if (m_root_lock) {
    file_held = m_root_lock->lock();
    if (!file_held) {
      NAMED_MUTEX_TRACE(kLevelWarning, "flock LOCK_EX failed with errno %d",
                        m_root_lock->error().value());
    }
  }
  // Root still holds the lock file when the semaphore is unusable; everyone else is told.
  if (m_semid == -1 && m_root_lock) return file_held;
  if (xlog::xAssert(m_semid != -1, "m_semid != -1", __FILE__, __LINE__)) {
    errno = EINVAL;
    return false;
  }
  const int value = ::semctl(m_semid, 0, GETVAL);
  if (value == 0) trace_holder(m_semid, "already locked GETPID %d = %d", "PID %d path = %s");
  NAMED_MUTEX_TRACE(kLevelDebug, "NamedMutex::lock() semid %d waiting for lock, semval=%d", m_semid,
                    value);
  if (!semaphore_op(m_semid, -1, SEM_UNDO)) {
    const int saved = errno;
    NAMED_MUTEX_TRACE(kLevelWarning, "semop -1 failed with errno %d", saved);
    errno = saved;
    return file_held;
  }
  NAMED_MUTEX_TRACE(kLevelDebug, "NamedMutex::lock() semid %d locked, semval = %d", m_semid,
                    ::semctl(m_semid, 0, GETVAL));
  return true;
}

void NamedMutex::unlock() {
  if (m_semid != -1 || !m_root_lock) {
    if (xlog::xAssert(m_semid != -1, "m_semid != -1", __FILE__, __LINE__)) return;
    if (!semaphore_op(m_semid, 1, SEM_UNDO)) {
      const int saved = errno;
      NAMED_MUTEX_TRACE(kLevelWarning, "semop 1 failed with errno %d", saved);
      errno = saved;
    }
    NAMED_MUTEX_TRACE(kLevelDebug, "NamedMutex::unlock() semid %d semval = %d", m_semid,
                      ::semctl(m_semid, 0, GETVAL));
  }
  if (m_root_lock) {
    m_root_lock->unlock();
    if (m_root_lock->error()) {
      NAMED_MUTEX_TRACE(kLevelWarning, "flock LOCK_UN failed with errno %d",
                        m_root_lock->error().value());
    }
  }
}

}  // namespace kelv::util
