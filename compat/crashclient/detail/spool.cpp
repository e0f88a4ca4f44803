/*
 * Keeps envelopes as files in one folder and works relative to two descriptors that stay open for
 * the object's life. write puts the text in a hidden temporary file and renames it to a
 * time-ordered name; list returns those names, which read and remove accept. The mutex covers the
 * file count and the whole of write, while list and read run without it. The count is an estimate
 * that is refreshed when it reaches the limit.
 */
#include "compat/crashclient/detail/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "compat/crashclient/detail/envelope.h"
#include "compat/crashclient/detail/file_read.h"

namespace kelv::compat::crashclient::detail {
namespace {

constexpr char kSuffix[] = ".envelope";

[[noreturn]] void fail(const std::string& folder, const std::string& what, int error) {
  throw std::runtime_error("crash reports folder " + folder + ": " + what +
                           (error != 0 ? std::string(": ") + std::strerror(error) : ""));
}

// Makes every missing component of `path` (0700); existing ones are left as they are.
void make_folders(const std::string& path) {
  // The search starts at 1 to pass over a leading slash: "/a/b" makes "/a", then "/a/b". A failure
  // just returns, and opening the folder afterwards reports it.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (at == std::string::npos) return;
  }
}

// Opens a folder refusing links and folders of other users.
int open_own_folder(int at, const std::string& name, const std::string& shown) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    fail(shown, error == ELOOP || error == ENOTDIR ? "not a real folder" : "cannot open", error);
  }
  struct stat status {};
  // Checks the opened descriptor and not the path, so the folder tested is the one used later.
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
    ::close(fd);
    fail(shown, "owned by another user", 0);
  }
  return fd;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop continues from what is done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string next_name() {
  static std::atomic<unsigned long long> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  char name[96];
  // Zero padding makes text order equal time order: 1700000000000000000 ns is printed as
  // 01700000000000000000. The counter separates names within this process, the process id those of
  // different processes.
  std::snprintf(name, sizeof name, "%020lld-%010llu-%d%s", ns, counter.fetch_add(1),
                static_cast<int>(::getpid()), kSuffix);
  return name;
}

}  // namespace

spool::spool(const std::string& database) : m_database(database) {
  if (database.empty()) fail("\"\"", "no database folder given", 0);
  make_folders(database);
  m_database_fd = open_own_folder(AT_FDCWD, database, database);
  const std::string shown = database + "/envelopes";
  if (::mkdirat(m_database_fd, "envelopes", 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    ::close(m_database_fd);
    fail(shown, "cannot create", error);
  }
  try {
    m_envelopes_fd = open_own_folder(m_database_fd, "envelopes", shown);
  } catch (...) {
    ::close(m_database_fd);
    throw;
  }
  // mkdirat leaves the mode of an existing folder alone, so it is set here.
  if (::fchmod(m_envelopes_fd, 0700) != 0) {
    const int error = errno;
    ::close(m_envelopes_fd);
    ::close(m_database_fd);
    fail(shown, "cannot restrict", error);
  }
  m_count = list().size();
}

spool::~spool() {
  ::close(m_envelopes_fd);
  ::close(m_database_fd);
}

bool spool::write(const std::string& envelope, std::size_t limit) {
  std::lock_guard lock(m_mutex);
  // Files may have gone since the last count. With a limit of 10 and a count of 10, a listing that
  // finds 7 lets the write go on.
  if (m_count >= limit) m_count = list().size();
  if (m_count >= limit) return false;
  const std::string id = new_event_id();
  // Without a random id the temporary name would not be unique.
  if (id == empty_event_id()) return false;
  const std::string temporary = ".tmp-" + id;
  const int fd = ::openat(m_envelopes_fd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write_all(fd, envelope);
  // close can report a delayed write error, so its result counts as part of the write.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed ||
      ::renameat2(m_envelopes_fd, temporary.c_str(), m_envelopes_fd, next_name().c_str(),
                  RENAME_NOREPLACE) != 0) {
    ::unlinkat(m_envelopes_fd, temporary.c_str(), 0);
    return false;
  }
  ++m_count;
  return true;
}

std::vector<std::string> spool::list() const {
  std::vector<std::string> names;
  // A fresh descriptor gives each listing its own read position, and closedir can close it without
  // touching m_envelopes_fd.
  const int fd = ::openat(m_envelopes_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  const std::size_t suffix = std::strlen(kSuffix);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The leading dot hides temporary files. The size test keeps the subtraction below from
    // wrapping.
    if (name[0] != '.' && name.size() > suffix &&
        name.compare(name.size() - suffix, suffix, kSuffix) == 0) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> spool::read(const std::string& name) const {
  const int fd = ::openat(m_envelopes_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return read_and_close(fd);
}

void spool::remove(const std::string& name) {
  if (::unlinkat(m_envelopes_fd, name.c_str(), 0) != 0) return;
  std::lock_guard lock(m_mutex);
  // Another process's file may be removed without ever being counted; the test keeps the unsigned
  // count from wrapping to a huge value.
  if (m_count > 0) --m_count;
}

}  // namespace kelv::compat::crashclient::detail
