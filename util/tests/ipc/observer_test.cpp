/*
 * Checks how an Observable registers observers by name and delivers events to them. Recorders
 * append each event to a shared list, so the tests can compare both content and order. The
 * Observable does not keep its observers alive: a name is taken while its observer lives and free
 * again afterwards. The wrapper test shows the same for an ObserverWrapper, whose registration
 * ends with the object.
 */
#include "ipc/observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelv::ipc::LambdaObserver;
using kelv::ipc::LogLevel;
using kelv::ipc::Observable;
using kelv::ipc::Observer;
using kelv::ipc::ObserverWrapper;

namespace {

// An observer that writes "<event>:<name>:<id>" for each event into a shared list.
std::shared_ptr<LambdaObserver> recorder(const std::string& name,
                                         std::vector<std::string>& events) {
  // Holds the name by copy but the list by reference, so the list must outlive every observer made
  // here.
  auto note = [&events, name](const std::string& what, std::string_view id) {
    events.push_back(what + ":" + name + ":" + std::string(id));
  };
  return std::make_shared<LambdaObserver>(
      [note](std::string_view id) { note("open", id); },
      [note](std::string_view id, const std::vector<std::uint8_t>& data) {
        // The event carries the data's size, not its bytes: {1, 2} becomes "received2".
        note("received" + std::to_string(data.size()), id);
      },
      [note](std::string_view id) { note("sent", id); },
      [note](std::string_view id) { note("close", id); },
      [note](std::string_view id, LogLevel level, const std::string& text) {
        note("log" + std::to_string(level) + text, id);
      });
}

// Counts into the caller's integer, which can still be read after the wrapper is destroyed.
class counting_wrapper : public ObserverWrapper {
 public:
  explicit counting_wrapper(int& calls) : m_calls(calls) {}
  void OnOpen(std::string_view) override { ++m_calls; }
  void OnMessageReceived(std::string_view, const std::vector<std::uint8_t>&) override { ++m_calls; }
  void OnMessageSent(std::string_view) override { ++m_calls; }
  void OnClose(std::string_view) override { ++m_calls; }
  void OnLog(std::string_view, LogLevel, const std::string&) override { ++m_calls; }

 private:
  int& m_calls;
};

}  // namespace

TEST(IpcObservableTest, NamesAreUniqueWhileTheirObserversLive) {
  Observable observable;
  std::vector<std::string> events;
  auto first = recorder("first", events);
  EXPECT_FALSE(observable.AddObserver("", first));
  EXPECT_FALSE(observable.RemoveObserver(""));
  EXPECT_FALSE(observable.RemoveObserver("absent"));
  EXPECT_TRUE(observable.GetObservers().empty());

  EXPECT_TRUE(observable.AddObserver("name", first));
  auto second = recorder("second", events);
  // The name is taken while its first observer lives; the log line below reaches that one alone.
  EXPECT_FALSE(observable.AddObserver("name", second));
  observable.Log("id", kelv::local_connection::Log::Info, "x");
  EXPECT_EQ(events, std::vector<std::string>{"log1x:first:id"});

  // Drops the last owning reference, so the name can be given to another observer without a
  // RemoveObserver.
  first.reset();
  EXPECT_TRUE(observable.AddObserver("name", second));
  EXPECT_TRUE(observable.RemoveObserver("name"));
  EXPECT_TRUE(observable.GetObservers().empty());
}

TEST(IpcObservableTest, DeliversInNameOrderWithoutItsLock) {
  Observable observable;
  std::vector<std::string> events;
  // The third recorder is called "B" to show that order goes by byte value: 'B' (0x42) comes
  // before 'a' (0x61), and insertion order does not matter.
  auto b = recorder("b", events), a = recorder("a", events), c = recorder("B", events);
  for (auto& [name, o] : {std::pair{"b", b}, std::pair{"a", a}, std::pair{"B", c}}) {
    ASSERT_TRUE(observable.AddObserver(name, o));
  }
  observable.ForEachObserver([](std::string_view, std::shared_ptr<Observer> o) {
    o->OnMessageReceived("7", {1, 2});
  });
  EXPECT_EQ(events, (std::vector<std::string>{"received2:B:7", "received2:a:7", "received2:b:7"}));

  events.clear();
  // An empty function is accepted and nothing is called.
  observable.ForEachObserver(nullptr);
  EXPECT_TRUE(events.empty());

  // An observer that leaves from inside an event: the pass goes on, no deadlock.
  auto leaving = std::make_shared<LambdaObserver>(
      [&](std::string_view) { EXPECT_TRUE(observable.RemoveObserver("0-leaving")); },
      [](std::string_view, const std::vector<std::uint8_t>&) {}, [](std::string_view) {},
      [](std::string_view) {}, [](std::string_view, LogLevel, const std::string&) {});
  // '0' sorts before the letters, so this observer removes itself while the other three are still
  // to be served. All three must get the event, hence the three entries below.
  ASSERT_TRUE(observable.AddObserver("0-leaving", leaving));
  observable.ForEachObserver([](std::string_view, std::shared_ptr<Observer> o) { o->OnOpen("9"); });
  EXPECT_EQ(observable.GetObservers().count("0-leaving"), 0u);
  EXPECT_EQ(events.size(), 3u);
}

TEST(IpcObserverWrapperTest, ADestroyedWrapperGetsNothing) {
  Observable observable;
  int calls = 0;
  {
    counting_wrapper wrapper(calls);
    ASSERT_TRUE(wrapper.Observe("wrapper", observable));
    // A second Observe under the name fails and must not register the wrapper twice: the two
    // events below make exactly two calls.
    EXPECT_FALSE(wrapper.Observe("wrapper", observable));
    observable.Log("id", kelv::local_connection::Log::Error, "x");
    observable.ForEachObserver(
        [](std::string_view, std::shared_ptr<Observer> o) { o->OnClose("id"); });
    EXPECT_EQ(calls, 2);
  }
  observable.Log("id", kelv::local_connection::Log::Error, "x");
  EXPECT_EQ(calls, 2);
  int later = 0;
  // The destroyed wrapper's name is free for a new one.
  counting_wrapper again(later);
  EXPECT_TRUE(again.Observe("wrapper", observable));
}
