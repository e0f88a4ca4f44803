#pragma once
// A fresh folder under /tmp per test, removed at the end.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kelv::testing {

// A folder made with mkdtemp, readable by every user (children may drop to nobody). The clean-up
// first gives the owner its rights back, so folders a test left unreadable do not stay behind.
class scratch_dir {
 public:
  scratch_dir() {
    char pattern[] = "/tmp/kelv-test-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) m_path = made;
    ::chmod(m_path.c_str(), 0755);
  }
  ~scratch_dir() {
    if (m_path.empty()) return;
    std::system(("chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'").c_str());
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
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
