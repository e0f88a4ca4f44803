#pragma once
// The tracing library keeps process-wide state that never goes back (settings read once, a log
// thread, a one-way shutdown), so each scenario runs in a forked child of the test process: the
// child's failed checks print as usual and make it exit 1. A host root gives the child a home
// with the settings file and the log folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compat/foundation/file_manager.h"
#include "support/files.h"
#include "support/host_root.h"

namespace xlog_test {

// Runs `body` in a forked child and expects it to pass within `limit`.
inline void in_child(const std::function<void()>& body,
                     std::chrono::seconds limit = std::chrono::seconds(300)) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 2;
    try {
      body();
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "exception: %s\n", error.what());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child did not end in time";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// What `body` writes to the descriptor (1 or 2) while it runs.
inline std::string captured(int fd, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  char name[] = "/tmp/kelv-xlog-capture-XXXXXX";
  const int file = ::mkstemp(name);
  ::unlink(name);
  const int saved = ::dup(fd);
  ::dup2(file, fd);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string text;
  char chunk[4096];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(file);
  return text;
}

// A host root whose effective user's home holds Library/Logs, and the library's settings file.
class home {
 public:
  home() { kelv::testing::make_folders(path() + "/Library/Logs"); }

  std::string path() const { return kelv::compat::foundation::home_directory_for_current_user(); }
  std::string log_folder() const { return path() + "/Library/Logs/xlog_kelvora/"; }
  void settings(const std::string& json) const {
    kelv::testing::write_file(path() + "/Library/Preferences/com.kelvora.xlog.json", json);
  }
  // The log files of the folder, by name.
  std::vector<std::string> log_files() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(log_folder(), ec)) {
      files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // Every log file of the folder, one after the other.
  std::string all_logs() const {
    std::string text;
    for (const auto& file : log_files()) text += kelv::testing::read_file(file);
    return text;
  }

 private:
  kelv::testing::host_root m_root;
};

}  // namespace xlog_test
