#pragma once
// Gives a test the shared "background" queue for its lifetime and puts back what was there
// before: a queue when there was one, none otherwise.

#include "concurrent/dp_queue.h"

namespace kelv::pipeline::testing {

class scoped_background_queue {
 public:
  scoped_background_queue() : m_had_queue(kelv::concurrent::dpBackgroundQueue() != nullptr) {
    if (!m_had_queue) kelv::concurrent::dpInitialize();
  }
  ~scoped_background_queue() {
    if (m_had_queue) {
      kelv::concurrent::dpInitialize();
    } else if (kelv::concurrent::dpBackgroundQueue()) {
      kelv::concurrent::dpShutdown(false);
    }
  }
  scoped_background_queue(const scoped_background_queue&) = delete;
  scoped_background_queue& operator=(const scoped_background_queue&) = delete;

 private:
  const bool m_had_queue;
};

}  // namespace kelv::pipeline::testing
