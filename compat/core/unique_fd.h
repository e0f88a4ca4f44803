#pragma once
// The owner of one open file descriptor.
//
// Holds a descriptor (or -1 for none) and closes it when destroyed, reset or assigned over.
// Move-only: a moved-from owner holds -1. Closing from the destructor or reset() ignores the
// result; where a failed close matters (a written file whose last blocks the disk refused), take
// the descriptor with release() and check ::close yourself. Not thread-safe: one owner, one thread
// at a time, like any value.
//
//   kelv::compat::unique_fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return false;
//   ::read(file.get(), buffer, size);

#include <unistd.h>

#include <utility>

namespace kelv::compat {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : m_fd(fd) {}
  ~unique_fd() { reset(); }

  unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

  // Gives up ownership without closing; the caller closes what is returned.
  int release() { return std::exchange(m_fd, -1); }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) {
    const int old = std::exchange(m_fd, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

 private:
  int m_fd = -1;
};

}  // namespace kelv::compat
