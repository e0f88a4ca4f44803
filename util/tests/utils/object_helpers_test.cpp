/*
 * Checks a value-or-error type, two singleton bases with different rules, and helpers for shared
 * and non-copyable objects. One singleton base silently keeps its first instance on a second
 * create; the other throws, calls hooks at startup and shutdown, and waits a limited time for
 * other owners when destroyed. The instances are static and outlive a test, so tests either reset
 * what they made or use a template tag of their own. Threads and promises, not sleeps, put owners
 * and destruction in a known order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "utils/expected.h"
#include "utils/object_oriented.h"
#include "utils/singleton.h"

namespace {

using utils::error_handling::Error;
using utils::error_handling::Expected;
namespace oo = utils::object_oriented;

// Turns a throw into a comparable string. Only std::runtime_error is caught; another exception
// type leaves the helper and fails the test.
template <typename F>
std::string ThrownMessage(F&& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(Expected, HoldsAValue) {
  // The object is const, so this also checks at compile time that the accessors can be called on a
  // const result.
  const Expected<std::vector<int>, Error> result(std::vector<int>{1, 2, 3});
  EXPECT_TRUE(result.HasValue());
  EXPECT_FALSE(result.HasError());
  EXPECT_EQ(result.Value(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(result.Value(), (std::vector<int>{1, 2, 3}));  // a copy each time
  EXPECT_EQ(ThrownMessage([&] { result.GetError(); }), "Expected: Has no error.");
  bool called = false;
  result.OnError([&](const Error&) { called = true; });
  EXPECT_FALSE(called);
}

TEST(Expected, HoldsAnError) {
  const Expected<std::string, Error> result(Error{"disk full", 28});
  EXPECT_FALSE(result.HasValue());
  EXPECT_TRUE(result.HasError());
  EXPECT_EQ(ThrownMessage([&] { result.Value(); }), "Expected: Has no value.");
  EXPECT_EQ(result.GetError().message, "disk full");
  EXPECT_EQ(result.GetError().code, 28);
  std::string seen;
  // The handler runs before OnError returns, so seen can be read straight afterwards.
  result.OnError([&](const Error& e) { seen = e.message; });
  EXPECT_EQ(seen, "disk full");
}

TEST(Expected, BoolValueWithError) {
  // A stored false must not be mistaken for a missing value: HasValue tells which alternative is
  // held, not what it contains.
  const Expected<bool, Error> yes(false);
  EXPECT_TRUE(yes.HasValue());
  EXPECT_FALSE(yes.Value());
}

// --- kelv::util::singleton ---

struct Registry : kelv::util::singleton<Registry> {
  explicit Registry(std::string n) : name(std::move(n)) {}
  std::string name;
};

struct DerivedRegistry : Registry {
  // Static, so it can still be read after the object is gone.
  static inline bool destroyed = false;
  DerivedRegistry() : Registry("derived") {}
  ~DerivedRegistry() override { destroyed = true; }
};

TEST(KelvSingleton, SecondCreateKeepsTheFirstInstance) {
  EXPECT_FALSE(Registry::s_instance);
  Registry::create_singleton(std::string("first"));
  Registry* first = Registry::s_instance.get();
  Registry::create_singleton(std::string("second"));
  EXPECT_EQ(Registry::s_instance.get(), first);
  EXPECT_EQ(Registry::s_instance->name, "first");
  // The static pointer would survive into the next test, where create_singleton would keep "first"
  // instead of building the derived object.
  Registry::s_instance.reset();
}

TEST(KelvSingleton, CreatesADerivedClassAndDestroysItThroughTheBase) {
  // The template argument picks the class to build, while s_instance still refers to it as a
  // Registry. The reset below therefore depends on a virtual destructor.
  Registry::create_singleton<DerivedRegistry>();
  ASSERT_TRUE(Registry::s_instance);
  EXPECT_EQ(Registry::s_instance->name, "derived");
  Registry::s_instance.reset();
  EXPECT_TRUE(DerivedRegistry::destroyed);
}

// --- SharedSingleton ---

// Each test uses its own instantiation, so the static instance is fresh even in one process.
template <int Tag>
struct Controller : oo::SharedSingleton<Controller<Tag>> {
  explicit Controller(int v) : value(v) {}
  ~Controller() override { destroyed = true; }
  void onStartup() override { ++startups; }
  void onShutdown() override {
    ++shutdowns;
    // Calling an empty std::function throws, and tests that need no hook leave it unset.
    if (on_shutdown) on_shutdown();
  }
  int value;
  // These belong to the class, so they remain readable after destruction, and each Tag has its own
  // set. They are atomic because the last owner, and with it the destructor, may be on another
  // thread.
  static inline std::atomic<int> startups{0};
  static inline std::atomic<int> shutdowns{0};
  static inline std::atomic<bool> destroyed{false};
  static inline std::function<void()> on_shutdown;
};

TEST(SharedSingleton, CreateRunsStartupAndRefusesASecondInstance) {
  using C = Controller<1>;
  C::createSingleton(5);
  ASSERT_TRUE(C::s_instance);
  EXPECT_EQ(C::startups, 1);
  // The refusal has no side effects: the old value stays and startups is still 1.
  EXPECT_EQ(ThrownMessage([] { C::createSingleton(6); }), "Singleton instance already created.");
  EXPECT_EQ(C::s_instance->value, 5);
  EXPECT_EQ(C::startups, 1);

  C::destroySingleton();
  EXPECT_FALSE(C::s_instance);
  EXPECT_TRUE(C::destroyed);
  EXPECT_EQ(C::shutdowns, 1);

  C::createSingleton(7);  // a new instance, started again
  EXPECT_EQ(C::s_instance->value, 7);
  EXPECT_EQ(C::startups, 2);
  C::destroySingleton();
  EXPECT_EQ(C::shutdowns, 2);
}

TEST(SharedSingleton, DestroyWithoutInstanceCallsNoHook) {
  using C = Controller<2>;
  const auto start = std::chrono::steady_clock::now();
  C::destroySingleton();
  // With an instance held elsewhere, destroying takes at least a second, as a later test shows.
  // Staying below half a second means that no wait takes place when there is nothing to destroy.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(C::shutdowns, 0);
}

TEST(SharedSingleton, DestroyWaitsForAHolderThatLetsGoSoon) {
  using C = Controller<3>;
  C::createSingleton(1);
  std::promise<void> shutting_down;
  // The holder is released from inside the shutdown hook, so its copy certainly exists when
  // destruction begins and is let go only after that.
  C::on_shutdown = [&] { shutting_down.set_value(); };
  // The capture is copied here on the main thread, so the second owner exists before
  // destroySingleton is called. The lambda is mutable because it resets its copy.
  std::thread holder([copy = C::s_instance, signal = shutting_down.get_future()]() mutable {
    signal.wait();  // keep the copy until the shutdown has begun
    copy.reset();
  });
  C::destroySingleton();
  // The holder let go within the wait, so the instance is gone when destroy returns.
  EXPECT_TRUE(C::destroyed);
  EXPECT_EQ(C::shutdowns, 1);
  holder.join();
  // The static hook refers to a local promise, so it must not outlive this test.
  C::on_shutdown = nullptr;
}

TEST(SharedSingleton, DestroyGivesUpOnAHolderThatKeepsTheInstance) {
  using C = Controller<4>;
  C::createSingleton(1);
  std::promise<void> release;
  std::thread holder([copy = C::s_instance, signal = release.get_future()]() mutable {
    signal.wait();
    EXPECT_EQ(copy->value, 1);  // still valid after destroySingleton returned
    copy.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  C::destroySingleton();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound proves that it waited for the holder. The upper one is generous, so a busy
  // machine does not fail the test.
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_FALSE(C::s_instance);
  // Giving up clears only the static pointer. The object lives on until the holder drops the last
  // reference.
  EXPECT_FALSE(C::destroyed);
  EXPECT_EQ(C::shutdowns, 1);
  release.set_value();
  holder.join();
  EXPECT_TRUE(C::destroyed);
  // The late destruction runs the destructor but does not call the shutdown hook a second time.
  EXPECT_EQ(C::shutdowns, 1);
}

// --- SharedObject and NonCopyable ---

struct Endpoint : oo::SharedObject<Endpoint> {
  std::weak_ptr<Endpoint> Self() { return weak_from_this(); }
};

TEST(SharedObject, HandsOutPointersToItself) {
  // The object must be owned by a shared_ptr before it can hand out pointers to itself.
  auto endpoint = std::make_shared<Endpoint>();
  EXPECT_EQ(endpoint->shared_from_this(), endpoint);
  EXPECT_EQ(endpoint->Self().lock(), endpoint);
  // The pointers returned above were temporaries and are gone, and a weak_ptr does not count as an
  // owner.
  EXPECT_EQ(endpoint.use_count(), 1);
}

struct Plain : oo::NonCopyable {};
// These are compile-time checks: a type that becomes copyable breaks the build instead of a test
// run.
static_assert(!std::is_copy_constructible_v<Plain> && !std::is_copy_assignable_v<Plain>);
static_assert(!std::is_copy_constructible_v<Endpoint> && !std::is_copy_assignable_v<Endpoint>);
static_assert(!std::is_copy_constructible_v<Registry> && !std::is_copy_assignable_v<Registry>);
static_assert(std::has_virtual_destructor_v<oo::SharedObject<Endpoint>>);

}  // namespace
