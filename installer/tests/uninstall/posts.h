#pragma once
// Counts the distributed notifications of one name that reach this process.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "compat/foundation/distributed_notifications.h"
#include "support/notifications.h"

namespace kelv::installer {

class posts {
 public:
  explicit posts(const std::string& name)
      : m_observer(compat::foundation::DistributedNotificationCenter::default_center().add_observer(
            name, "", [this](const auto&) { ++m_count; })) {}
  // The posts seen once `action` ran; a short quiet spell counts as none.
  int after(const std::function<void()>& action) {
    m_count = 0;
    action();
    compat::testing::run_loop_until([&] { return m_count > 0; }, std::chrono::milliseconds(300));
    return m_count;
  }

 private:
  std::atomic<int> m_count{0};
  std::unique_ptr<compat::foundation::NotificationObserver> m_observer;
};

}  // namespace kelv::installer
