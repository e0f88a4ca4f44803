/*
 * Runs one set of typed tests over two families of reader/writer locks and reference counters,
 * then tests thread naming. Adapter structs give both families the same type and function names,
 * so a test body is written once and instantiated for each. Where the counters differ, in a timed
 * wait that sees changes short of zero, separate tests fix what each family does. Threads are
 * steered through a counting gate with a timeout: one side raises the count when it reaches a
 * known point, and the other waits for that count before it goes on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/reference_counter.h"
#include "utils/rw_lock.h"
#include "utils/threading.h"

namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen promptly; only a broken lock reaches it.
constexpr auto kPatience = 10s;

// A count that threads raise and others wait on, with a timeout.
class Gate {
 public:
  // Wakes all waiters because they may be waiting for different counts. A single notification
  // could go to a thread whose count is not reached yet and leave a ready one asleep.
  void Add() {
    std::lock_guard lock(m_mutex);
    ++m_count;
    m_condition.notify_all();
  }
  // Returns false only when the time runs out with the count still too low. The count never falls,
  // so a gate once passed stays open: a caller that arrives after the last Add returns true at
  // once, and no wake-up can be missed.
  bool WaitFor(int count, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(m_mutex);
    return m_condition.wait_for(lock, timeout, [&] { return m_count >= count; });
  }
  int Count() {
    std::lock_guard lock(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  int m_count = 0;
};

// --- reader/writer locks of both families ---

struct UtilsLock {
  using Lock = utils::threading::RWLock;
  using Reader = utils::threading::ReaderLockGuard;
  using Writer = utils::threading::WriterLockGuard;
};

struct KelvLock {
  using Lock = kelv::util::rw_lockable;  // the base a class derives from; it is an rw_lock
  using Reader = kelv::util::reader_lock_guard;
  using Writer = kelv::util::writer_lock_guard;
};

template <typename T>
class RWLockTest : public ::testing::Test {};
using LockFamilies = ::testing::Types<UtilsLock, KelvLock>;
TYPED_TEST_SUITE(RWLockTest, LockFamilies);

TYPED_TEST(RWLockTest, ReadersHoldTogetherAndAWriterExcludesThem) {
  using Lock = typename TypeParam::Lock;
  using Reader = typename TypeParam::Reader;
  using Writer = typename TypeParam::Writer;
  constexpr int kReaders = 4;
  Lock lock;
  Gate inside, release_readers, writer_in, release_writer, late_reader_in;
  std::atomic<bool> all_met{true};

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      Reader guard(lock);
      inside.Add();
      // Only possible when every reader holds the lock at the same time.
      if (!inside.WaitFor(kReaders)) all_met = false;
      // Keeps the shared lock until the main thread has made its own attempts. The guard lets go
      // when the lambda ends.
      release_readers.WaitFor(1);
    });
  }
  ASSERT_TRUE(inside.WaitFor(kReaders));

  // While readers hold: more readers may enter, no writer can.
  EXPECT_TRUE(lock.TryAcquire(true));
  // In TryAcquire and Release, true means shared and false means exclusive. The main thread must
  // give its own share back here, or the writer started below would stay shut out even after all
  // four readers had left.
  lock.Release(true);
  EXPECT_FALSE(lock.TryAcquire(false));
  std::thread writer([&] {
    Writer guard(lock);
    writer_in.Add();
    release_writer.WaitFor(1);
  });
  // Holds whether or not the writer thread has reached its guard by now, since the four readers
  // are still inside.
  EXPECT_FALSE(lock.TryAcquire(false));
  EXPECT_EQ(writer_in.Count(), 0);  // the readers have not let go yet

  // One Add is enough for all four readers, as each waits for a count of 1.
  release_readers.Add();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(all_met);
  ASSERT_TRUE(writer_in.WaitFor(1));

  // While the writer holds: neither readers nor writers get in.
  EXPECT_FALSE(lock.TryAcquire(true));
  EXPECT_FALSE(lock.TryAcquire(false));
  std::thread late_reader([&] {
    Reader guard(lock);
    late_reader_in.Add();
  });
  EXPECT_FALSE(lock.TryAcquire(true));
  EXPECT_EQ(late_reader_in.Count(), 0);  // the writer has not let go yet
  // Opens the way in order: the writer leaves, its thread is joined, and only then is the late
  // reader expected inside.
  release_writer.Add();
  writer.join();
  EXPECT_TRUE(late_reader_in.WaitFor(1));
  late_reader.join();

  // Guards and manual Acquire/Release work on the same lock.
  lock.Acquire(false);
  EXPECT_FALSE(lock.TryAcquire(true));
  lock.Release(false);
  { Writer guard(lock); }
  // Two shared holds on one thread need two releases: the holds go 1, 2, 1, 0. The exclusive
  // attempt after them succeeds only if no share is left over.
  lock.Acquire(true);
  EXPECT_TRUE(lock.TryAcquire(true));
  lock.Release(true);
  lock.Release(true);
  EXPECT_TRUE(lock.TryAcquire(false));
  lock.Release(false);
}

// --- reference counters of both families ---

struct UtilsCounter {
  using Counter = utils::threading::ReferenceCounter;
  static void Increment(Counter& c) { c.Increment(); }
  static void Decrement(Counter& c) { c.Decrement(); }
  static void Wait(Counter& c) { c.WaitForZero(); }
  static bool Wait(Counter& c, std::chrono::milliseconds limit) { return c.WaitForZero(limit); }
  static bool IsZero(Counter& c) { return c.IsZero(); }
  static auto Holder(Counter& c) { return c.ReferenceHolder(); }
  static auto CreateShared(Counter& c) {
    return utils::threading::ReferenceHolder::CreateShared(c);
  }
};

// Maps the snake_case methods of this family to the names used above, so that the typed tests can
// call either family through TypeParam.
struct KelvCounter {
  using Counter = kelv::util::reference_counter;
  static void Increment(Counter& c) { c.increment(); }
  static void Decrement(Counter& c) { c.decrement(); }
  static void Wait(Counter& c) { c.wait_for_zero(); }
  static bool Wait(Counter& c, std::chrono::milliseconds limit) { return c.wait_for_zero(limit); }
  static bool IsZero(Counter& c) { return c.is_zero(); }
  static auto Holder(Counter& c) { return c.reference_holder(); }
  static auto CreateShared(Counter& c) { return kelv::util::reference_holder::create_shared(c); }
};

template <typename T>
class ReferenceCounterTest : public ::testing::Test {};
using CounterFamilies = ::testing::Types<UtilsCounter, KelvCounter>;
TYPED_TEST_SUITE(ReferenceCounterTest, CounterFamilies);

TYPED_TEST(ReferenceCounterTest, DecrementAtZeroThrowsAndKeepsZero) {
  typename TypeParam::Counter counter;
  // Goes up to 1 and back to 0 first, so the refused decrement meets a counter that has already
  // been used.
  TypeParam::Increment(counter);
  TypeParam::Decrement(counter);
  try {
    TypeParam::Decrement(counter);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Attempt to decrement past zero.");
  }
  EXPECT_TRUE(TypeParam::IsZero(counter));
  TypeParam::Increment(counter);  // still usable, and the count was not wrapped
  EXPECT_FALSE(TypeParam::IsZero(counter));
  TypeParam::Decrement(counter);
  EXPECT_TRUE(TypeParam::IsZero(counter));
}

TYPED_TEST(ReferenceCounterTest, WaitsReturnAtOnceWhenDecided) {
  typename TypeParam::Counter counter;
  TypeParam::Wait(counter);  // zero: returns at once
  EXPECT_TRUE(TypeParam::Wait(counter, 10s));
  EXPECT_TRUE(TypeParam::Wait(counter, 0ms));
  TypeParam::Increment(counter);
  // Both waits below must give up at once although a count is held. The clock catches a negative
  // limit treated as a huge unsigned one, which would block instead of returning false.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TypeParam::Wait(counter, 0ms));
  EXPECT_FALSE(TypeParam::Wait(counter, -5ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TYPED_TEST(ReferenceCounterTest, CopiedHolderKeepsOneCountUntilTheLastCopyGoes) {
  typename TypeParam::Counter counter;
  auto holder = TypeParam::Holder(counter);
  auto copy1 = holder;
  auto copy2 = copy1;
  EXPECT_FALSE(TypeParam::IsZero(counter));
  TypeParam::Increment(counter);  // one more count to show the holder added exactly one
  TypeParam::Decrement(counter);

  Gate started, woke;
  std::thread waiter([&] {
    // Tells only that the thread runs, not that it is already waiting. The test holds either way,
    // because a wait that begins at zero returns immediately.
    started.Add();
    TypeParam::Wait(counter);
    woke.Add();
  });
  ASSERT_TRUE(started.WaitFor(1));
  // Two of the three copies go and the count must stay up. Only the reset of copy2 further down
  // may bring it to zero and wake the waiter.
  holder.reset();
  copy1.reset();
  EXPECT_FALSE(TypeParam::IsZero(counter));
  EXPECT_EQ(woke.Count(), 0);  // a count is still held
  copy2.reset();
  EXPECT_TRUE(woke.WaitFor(1));
  waiter.join();
  EXPECT_TRUE(TypeParam::IsZero(counter));

  {
    // The shared holder gives its count back at the end of this block, which the check after the
    // brace relies on.
    auto shared = TypeParam::CreateShared(counter);
    EXPECT_FALSE(TypeParam::IsZero(counter));
  }
  EXPECT_TRUE(TypeParam::IsZero(counter));
}

// The two families differ in a timed wait: the `utils` counter keeps waiting through changes that
// leave a count, the `kelv` counter returns at the first change.
template <typename Family>
struct ChatterResult {
  // Whether the waiter had finished before the count was brought down to zero.
  bool returned_during_chatter;
  // What the timed wait returned: true for zero reached, false otherwise.
  bool result;
};

// Holds one count throughout while a second is added and removed, so the counter moves 1, 2, 1 and
// does not touch zero until the chatter is over. The waiter's limit of 60s is far longer than the
// chatter times used below, so an early return can come only from a change and not from the
// timeout.
template <typename Family>
ChatterResult<Family> WaitThroughChatter(std::chrono::milliseconds chatter_for) {
  typename Family::Counter counter;
  Family::Increment(counter);
  Gate started, finished;
  std::atomic<bool> result{false};
  std::thread waiter([&] {
    started.Add();
    result = Family::Wait(counter, 60s);
    finished.Add();
  });
  EXPECT_TRUE(started.WaitFor(1));
  const auto end = std::chrono::steady_clock::now() + chatter_for;
  // Stops as soon as the waiter has returned, so a family that returns early does not use up the
  // whole chatter time.
  while (std::chrono::steady_clock::now() < end && finished.Count() == 0) {
    Family::Increment(counter);
    Family::Decrement(counter);
    std::this_thread::sleep_for(1ms);  // pacing only
  }
  // Has to be read before the last decrement, because after it the waiter finishes in both
  // families and the difference is lost.
  const bool returned_during_chatter = finished.Count() != 0;
  Family::Decrement(counter);  // now zero
  EXPECT_TRUE(finished.WaitFor(1));
  waiter.join();
  return {returned_during_chatter, result};
}

TEST(ReferenceCounterSemantics, UtilsWaitKeepsWaitingThroughChatter) {
  const auto outcome = WaitThroughChatter<UtilsCounter>(300ms);
  EXPECT_FALSE(outcome.returned_during_chatter);
  EXPECT_TRUE(outcome.result);  // woke for the real zero
}

TEST(ReferenceCounterSemantics, KelvWaitReturnsEarlyOnFirstChange) {
  // The waiter may not be asleep yet when the first change happens, so the chatter repeats until
  // one reaches it. The ten seconds are an upper bound, not the expected duration.
  const auto outcome = WaitThroughChatter<KelvCounter>(kPatience);
  EXPECT_TRUE(outcome.returned_during_chatter);
  EXPECT_FALSE(outcome.result);  // returned while the count was still up
}

TEST(ReferenceCounterSemantics, UtilsWaitEndsWhenTheTimeIsUp) {
  utils::threading::ReferenceCounter counter;
  counter.Increment();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(counter.WaitForZero(100ms));
  // Only the lower bound is checked, since a busy machine may make the wait longer but must not
  // make it shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// --- thread names ---

std::string KernelName() {
  // Reads the kernel's own copy of the name for the calling thread, so it has to run on the thread
  // in question. If the file cannot be opened, the result is an empty string.
  std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Runs the body on a fresh thread, so that the test runner's own thread is not renamed. It joins
// before returning, which lets the body capture locals by reference.
template <typename F>
void OnNewThread(F&& body) {
  std::thread thread(std::forward<F>(body));
  thread.join();
}

TEST(ThreadName, NamesUpTo63BytesRoundTrip) {
  const std::string names[] = {"fifteen-bytes-x", std::string(63, 'n'), "short",
                               "background-0 (with \xc3\xa9)"};
  for (const auto& name : names) {
    OnNewThread([&] {
      utils::threading::SetThreadName(name);
      EXPECT_EQ(utils::threading::GetThreadName(), name);
      // Linux keeps at most 15 bytes of a thread name. The 15-byte name survives whole, the
      // 63-byte one becomes fifteen times 'n', and "background-0 (with ..." is cut to
      // "background-0 (w".
      EXPECT_EQ(KernelName(), name.substr(0, 15));
    });
  }
}

TEST(ThreadName, LongerNameThrowsAndKeepsThePreviousName) {
  OnNewThread([] {
    utils::threading::SetThreadName("worker");
    try {
      // One byte more than the longest name accepted above. The checks after it show that a
      // refused name changes neither the stored name nor the kernel's.
      utils::threading::SetThreadName(std::string(64, 'x'));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failure setting thread name");
    }
    EXPECT_EQ(utils::threading::GetThreadName(), "worker");
    EXPECT_EQ(KernelName(), "worker");
  });
}

TEST(ThreadName, NamesBelongToTheirThread) {
  Gate named, checked;
  std::thread other([&] {
    utils::threading::SetThreadName("other-thread");
    named.Add();
    // Reads its name only after the main thread has set a different one, so a name shared between
    // threads would show up here.
    checked.WaitFor(1);
    EXPECT_EQ(utils::threading::GetThreadName(), "other-thread");
  });
  ASSERT_TRUE(named.WaitFor(1));
  utils::threading::SetThreadName("main-thread");
  EXPECT_EQ(utils::threading::GetThreadName(), "main-thread");
  checked.Add();
  other.join();
}

}  // namespace
