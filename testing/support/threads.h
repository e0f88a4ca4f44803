#pragma once
// Counting the threads of this process, for tests that check that threads come and go.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "support/wait.h"

namespace kelv::testing {

// The threads of this process, as the kernel lists them.
inline std::size_t thread_count() {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Starts and joins one thread, and returns once the kernel no longer lists it (a joined thread
// can stay listed a moment longer). A sanitizer runtime starts a thread of its own with the
// process's first thread: counted after this, only the test's own threads come and go.
inline bool settle_first_thread() {
  pid_t id = 0;
  std::thread([&id] { id = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
  return wait_for(
      [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(id)); });
}

}  // namespace kelv::testing
