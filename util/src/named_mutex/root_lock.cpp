/*
 * Opens one lock file per name through a checked folder descriptor, then maps flock outcomes to
 * held, busy or failed. The constructor does all the path work; the lock calls touch only m_file,
 * so they never look the folder up again. A failure is kept in m_error until the next flock that
 * succeeds.
 */
#include "named_mutex/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "compat/core/host.h"

namespace kelv::util {
namespace {

constexpr const char* kFolder = "/var/run/kelv_named_mutex";

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

root_lock::root_lock(const std::string& name) {
  const std::string folder = compat::host_path(kFolder);
  const std::string leaf = name + ".lock";
  m_path = folder + "/" + leaf;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);
  const compat::unique_fd dir(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    m_error = last_error();
    return;
  }
  struct stat st {};
  // The check reads the open descriptor, not the path, so the folder judged here is the one openat
  // uses below. The mask 022 is the write bits of group and others: 0755 passes, 0775 is refused.
  // An existing folder makes mkdir fail, which is harmless because this check decides.
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    m_error = std::make_error_code(std::errc::operation_not_permitted);
    return;
  }
  m_file.reset(::openat(dir.get(), leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!m_file) m_error = last_error();
}

root_lock::result root_lock::try_lock() {
  if (!m_file) return result::failed;
  if (flock_file(LOCK_EX | LOCK_NB)) return result::held;
  // A lock held elsewhere is an answer, not an error, so error() is empty after busy.
  if (m_error == std::errc::operation_would_block) {
    m_error.clear();
    return result::busy;
  }
  return result::failed;
}

bool root_lock::lock() { return m_file && flock_file(LOCK_EX); }

void root_lock::unlock() {
  if (m_file) flock_file(LOCK_UN);
}

bool root_lock::flock_file(int operation) {
  // A signal must not end a wait as if the lock had been taken.
  while (::flock(m_file.get(), operation) != 0) {
    if (errno != EINTR) {
      m_error = last_error();
      return false;
    }
  }
  m_error.clear();
  return true;
}

}  // namespace kelv::util
