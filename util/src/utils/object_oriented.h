#pragma once
// Object helpers of the `utils` family: a non-copyable base, a base for objects owned through
// shared pointers, and a process-wide single instance held by a shared pointer.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace utils::object_oriented {

class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

// Base of a class C that is always created through std::make_shared and hands out shared and weak
// pointers to itself: `class C : public SharedObject<C>`.
template <typename T>
class SharedObject : public NonCopyable, public std::enable_shared_from_this<T> {
 public:
  virtual ~SharedObject() = default;
};

// The one instance of T, held in `s_instance`. Users copy the shared pointer and test it for
// emptiness; a copy stays valid after destroySingleton. Creation and destruction are not locked:
// they belong to one thread at a time (start-up and shut-down), and reading `s_instance` while
// another thread resets it is not allowed.
template <typename T>
class SharedSingleton {
 public:
  virtual ~SharedSingleton() = default;

  // Creates the instance with std::make_shared and runs onStartup(). Throws std::runtime_error
  // "Singleton instance already created." when an instance exists (which stays untouched).
  template <typename... Args>
  static void createSingleton(Args... args) {
    if (s_instance) throw std::runtime_error("Singleton instance already created.");
    s_instance = std::make_shared<T>(std::move(args)...);
    SharedSingleton& base = *s_instance;
    if (!base.m_started) {
      base.onStartup();
      base.m_started = true;
    }
  }

  // Runs onShutdown(), drops the instance and waits up to about one second for other holders to let
  // go. The instance is never destroyed by force: the last holder destroys it.
  static void destroySingleton() {
    if (!s_instance) return;
    SharedSingleton& base = *s_instance;
    if (base.m_started) {
      base.onShutdown();
      base.m_started = false;
    }
    std::weak_ptr<T> weak = s_instance;
    s_instance.reset();
    const auto start = std::chrono::steady_clock::now();
    while (!weak.expired() && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  virtual void onStartup() {}
  virtual void onShutdown() {}

  static inline std::shared_ptr<T> s_instance;

 private:
  bool m_started = false;
};

}  // namespace utils::object_oriented
