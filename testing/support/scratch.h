#pragma once
// A fresh folder under /tmp per test, removed at the end; one per program run for what its tests
// share.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelv::testing {

namespace detail {

// A folder made with mkdtemp, readable by every user (children may drop to nobody); "" when none.
inline std::string make_scratch_folder() {
  char pattern[] = "/tmp/kelv-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return {};
  ::chmod(made, 0755);
  return made;
}

// The clean-up first gives the owner its rights back, so folders a test left unreadable do not
// stay behind.
inline void remove_scratch_folder(const std::string& path) {
  if (path.empty()) return;
  std::system(("chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str());
}

}  // namespace detail

class scratch_dir {
 public:
  scratch_dir() : m_path(detail::make_scratch_folder()) {}
  ~scratch_dir() { detail::remove_scratch_folder(m_path); }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// A folder for the whole program run, removed at its exit by the process that made it (a forked
// child that exits leaves it to its parent).
class program_folder {
 public:
  program_folder() : m_path(detail::make_scratch_folder()), m_owner(::getpid()) {}
  ~program_folder() {
    if (::getpid() == m_owner) detail::remove_scratch_folder(m_path);
  }
  program_folder(const program_folder&) = delete;
  program_folder& operator=(const program_folder&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
  pid_t m_owner;
};

// A test fixture with its own scratch folder as `dir`.
class scratch_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()) << "mkdtemp failed"; }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  scratch_dir m_scratch;
  const std::string dir = m_scratch.path();
};

}  // namespace kelv::testing
