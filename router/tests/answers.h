#pragma once
// Test helper of the router's tests: collects every request a completion callback was given.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "router/request.h"
#include "support/wait.h"

namespace router_testing {

class answers {
 public:
  kelv::router::request::callback_type callback() {
    return [this](std::shared_ptr<kelv::router::request> answer) {
      std::lock_guard lock(m_mutex);
      m_answers.push_back(std::move(answer));
    };
  }
  // Waits (10 s at most) for `count` answers; all of them, in the order the callbacks ran.
  std::vector<std::shared_ptr<kelv::router::request>> wait(size_t count) {
    EXPECT_TRUE(kelv::testing::wait_for([&] { return size() >= count; }));
    std::lock_guard lock(m_mutex);
    return m_answers;
  }
  size_t size() {
    std::lock_guard lock(m_mutex);
    return m_answers.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::shared_ptr<kelv::router::request>> m_answers;
};

}  // namespace router_testing
