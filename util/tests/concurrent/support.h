#pragma once
// Small helpers of the concurrency tests: a gate that holds jobs, polling with a deadline, a
// capture sink for the layer's logger, thread names as the kernel shows them, and a run of a
// function in a child process with its standard error captured.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/logger.h"

namespace kelv::concurrent::testing {

// Timeouts are generous on purpose: they only turn a hang into a failure.
inline constexpr std::chrono::seconds kPatience{20};

class Gate {
 public:
  void open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

inline bool waitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `body` and aborts the test program (a failure, not a hang) when it takes longer than
// `limit`.
inline void finishWithin(std::chrono::milliseconds limit, const char* what,
                         const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(limit) == std::future_status::timeout) {
    std::fprintf(stderr, "%s did not finish within %lld ms\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }
  done.get();
}

class CaptureSink : public LoggerSink {
 public:
  void onMessage(const std::string& line) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// The kernel's names (first 15 bytes) of every thread of this process.
inline std::multiset<std::string> kernelThreadNames() {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// Runs `body` in a forked child whose standard error is a pipe; returns what the child wrote
// there. The child ends with _exit(0) right after `body`.
inline std::string captureStderrOfChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    std::fflush(stderr);
    _exit(0);
  }
  close(fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "<child failed>";
  return output;
}

}  // namespace kelv::concurrent::testing
