#pragma once
// Waiting for something another thread or process does, with a deadline instead of a sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace kelv::testing {

// Polls `done` every millisecond until it holds or `deadline` has passed; gives its last answer.
// The deadline only bounds a failing test: a passing one returns as soon as `done` holds.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kelv::testing
