/*
 * Runs blocks, signalled sources and due timers on the thread that owns a loop, one mode at a
 * time, and sleeps on a condition variable in between. Other threads queue or signal work and wake
 * the loop, while run_internal alternates do_pass with a check for an end, ready work or the
 * deadline. Callbacks run with none of these mutexes held, so they may change the loop or start a
 * nested run. Where two locks are needed, the loop's mutex comes before the timer's.
 */
#include "compat/corefoundation/run_loop.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kelv::compat::cf {

using time_point = RunLoopClock::time_point;
using duration = RunLoopClock::duration;

struct RunLoopSource::State {
  explicit State(Callback cb) : perform(std::move(cb)) {}
  Callback perform;
  // Set by signal() and cleared by do_pass, so several signals before a pass lead to one call.
  std::atomic<bool> signalled{false};
  std::atomic<bool> valid{true};
  std::mutex mutex;  // guards loops
  // Weak, because the loop holds its sources strongly and a strong pointer back would form a
  // cycle.
  std::vector<std::weak_ptr<RunLoop>> loops;
};

struct RunLoopTimer::State {
  State(time_point first, duration every, Callback cb)
      : next(first), interval(every), callback(std::move(cb)) {}
  mutable std::mutex mutex;  // guards next and firing
  time_point next;
  // Zero or less means one shot: the timer becomes invalid after firing.
  const duration interval;
  Callback callback;
  // True while the callback runs, so a nested run passes over the timer instead of entering its
  // callback again.
  bool firing = false;
  std::atomic<bool> valid{true};
};

// Lives on the stack of run_modal; `modals` points to it until Unwind takes it out. No code means
// the session goes on.
struct RunLoop::Modal {
  std::optional<int> code;
};

struct RunLoop::State {
  struct Block {
    std::uint64_t seq;
    std::string mode;
    std::function<void()> fn;
  };

  // The main loop may be created from another thread, so it records no thread id; is_current()
  // asks is_main_thread() instead.
  explicit State(bool main) : main_loop(main), tid(main ? 0 : ::gettid()) {}

  const bool main_loop;
  const pid_t tid;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Block> blocks;
  std::uint64_t next_seq = 0;
  std::vector<std::pair<std::string, std::shared_ptr<RunLoopSource>>> sources;
  std::vector<std::pair<std::string, std::shared_ptr<RunLoopTimer>>> timers;
  std::set<std::string, std::less<>> common_modes{std::string(kDefaultMode)};
  // Stays set until a non-modal run consumes it, so a stop() made before a run starts ends that
  // run at once.
  bool stopped = false;
  // Remembers a wake-up that arrives during a pass, when nobody is waiting on `cv` and the
  // notification alone would be lost.
  bool woken = false;
  std::vector<Modal*> modals;
  std::vector<std::string> modes;
  // Shared, so that a pass can copy the pointer under the lock and call it afterwards even if the
  // observer is replaced meanwhile.
  std::shared_ptr<const std::function<void()>> turn_observer;

  // The helpers below expect `mutex` held.
  bool matches(const std::string& item_mode, const std::string& run_mode) const {
    return item_mode == run_mode ||
           (item_mode == kCommonModes && common_modes.count(run_mode) != 0);
  }

  // Invalid entries stay listed until an emptiness check drops them, so the other readers test
  // `valid` themselves.
  void prune() {
    std::erase_if(sources, [](const auto& e) { return !e.second->state_->valid; });
    std::erase_if(timers, [](const auto& e) { return !e.second->state_->valid; });
  }

  // Queued blocks count as content: a mode holding nothing but a block runs it before it reports
  // finished.
  bool is_empty(const std::string& mode) {
    prune();
    for (const auto& [m, s] : sources)
      if (matches(m, mode)) return false;
    for (const auto& [m, t] : timers)
      if (matches(m, mode)) return false;
    for (const auto& b : blocks)
      if (matches(b.mode, mode)) return false;
    return true;
  }

  bool has_ready_work(const std::string& mode, time_point now) const {
    for (const auto& b : blocks)
      if (matches(b.mode, mode)) return true;
    for (const auto& [m, s] : sources)
      if (matches(m, mode) && s->state_->valid && s->state_->signalled) return true;
    for (const auto& [m, t] : timers) {
      if (!matches(m, mode) || !t->state_->valid) continue;
      std::lock_guard timer_lock(t->state_->mutex);
      if (!t->state_->firing && t->state_->next <= now) return true;
    }
    return false;
  }

  // time_point::max() means that there is no timer to wait for. A firing timer is left out because
  // its next time has not been moved on yet.
  time_point next_timer(const std::string& mode) const {
    time_point next = time_point::max();
    for (const auto& [m, t] : timers) {
      if (!matches(m, mode) || !t->state_->valid) continue;
      std::lock_guard timer_lock(t->state_->mutex);
      if (!t->state_->firing) next = std::min(next, t->state_->next);
    }
    return next;
  }
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::weak_ptr<RunLoop>>& registry() {
  static auto* loops = new std::vector<std::weak_ptr<RunLoop>>();  // never destroyed
  return *loops;
}

void register_loop(const std::shared_ptr<RunLoop>& loop) {
  std::lock_guard lock(registry_mutex());
  // Dropping expired entries here keeps the list from growing with each thread that once had a
  // loop.
  std::erase_if(registry(), [](const auto& w) { return w.expired(); });
  registry().push_back(loop);
}

// Lets duration::max() mean "no deadline": from a start of 100 ticks the sum would overflow, so it
// is cut to time_point::max(). A start at or before the epoch cannot overflow the sum, whereas
// max() - start could, hence the first test. Zero and negative durations give the start itself.
time_point saturating_add(time_point start, duration d) {
  if (d <= duration::zero()) return start;
  if (start.time_since_epoch() > duration::zero() && d >= time_point::max() - start)
    return time_point::max();
  return start + d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RunLoopSource

RunLoopSource::RunLoopSource(Callback perform)
    : state_(std::make_unique<State>(std::move(perform))) {}
RunLoopSource::~RunLoopSource() = default;

std::shared_ptr<RunLoopSource> RunLoopSource::create(Callback perform) {
  return std::make_shared<RunLoopSource>(std::move(perform));
}

void RunLoopSource::signal() {
  state_->signalled = true;
  // Strong references are collected under the source's mutex and used after its release, so it is
  // not held while wake_up() takes a loop's mutex.
  std::vector<std::shared_ptr<RunLoop>> loops;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& w : state_->loops)
      if (auto loop = w.lock()) loops.push_back(std::move(loop));
  }
  for (const auto& loop : loops) loop->wake_up();
}

bool RunLoopSource::is_signalled() const { return state_->signalled; }

void RunLoopSource::invalidate() {
  // Cleared before the wake-ups, so that a woken run finds the source invalid and prunes it.
  state_->valid = false;
  std::vector<std::shared_ptr<RunLoop>> loops;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& w : state_->loops)
      if (auto loop = w.lock()) loops.push_back(std::move(loop));
    state_->loops.clear();
  }
  // A run waiting on nothing but this source learns that its mode became empty.
  for (const auto& loop : loops) loop->wake_up();
}

bool RunLoopSource::is_valid() const { return state_->valid; }

// ---------------------------------------------------------------------------------------------
// RunLoopTimer

RunLoopTimer::RunLoopTimer(time_point first, duration interval, Callback callback)
    : state_(std::make_unique<State>(first, interval, std::move(callback))) {}
RunLoopTimer::~RunLoopTimer() = default;

std::shared_ptr<RunLoopTimer> RunLoopTimer::create(duration delay, duration interval,
                                                   Callback callback) {
  const auto first = saturating_add(run_loop_clock()->now(), delay);
  return std::make_shared<RunLoopTimer>(first, interval, std::move(callback));
}

void RunLoopTimer::invalidate() { state_->valid = false; }
bool RunLoopTimer::is_valid() const { return state_->valid; }

time_point RunLoopTimer::next_fire_date() const {
  std::lock_guard lock(state_->mutex);
  return state_->next;
}

// Needs no lock, as the interval is const from construction.
duration RunLoopTimer::interval() const { return state_->interval; }

// ---------------------------------------------------------------------------------------------
// RunLoop

RunLoop::RunLoop(bool main_loop) : state_(std::make_unique<State>(main_loop)) {}
RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::main() {
  static auto* loop = [] {
    auto* p = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>(true));  // never destroyed
    register_loop(*p);
    return p;
  }();
  return *loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
  if (is_main_thread()) return main();
  // One loop per thread, made at first use and let go when the thread ends; other holders of the
  // pointer may keep it longer.
  thread_local std::shared_ptr<RunLoop> loop;
  if (!loop) {
    loop = std::make_shared<RunLoop>(false);
    register_loop(loop);
  }
  return loop;
}

// On Linux the id of a process's first thread equals the process id.
bool RunLoop::is_main_thread() { return ::gettid() == ::getpid(); }

bool RunLoop::is_current() const {
  return state_->main_loop ? is_main_thread() : ::gettid() == state_->tid;
}

// Only queues: a sleeping loop is not woken and may reach the block late. post() queues and wakes.
void RunLoop::perform(std::function<void()> block, std::string_view mode) {
  std::lock_guard lock(state_->mutex);
  state_->blocks.push_back({state_->next_seq++, std::string(mode), std::move(block)});
}

void RunLoop::post(std::function<void()> block, std::string_view mode) {
  perform(std::move(block), mode);
  wake_up();
}

void RunLoop::wake_up() {
  std::lock_guard lock(state_->mutex);
  state_->woken = true;
  state_->cv.notify_all();
}

// Does not end a modal run, which looks only at its own code; the flag then waits for the next
// non-modal run.
void RunLoop::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->cv.notify_all();
}

void RunLoop::add_common_mode(std::string_view mode) {
  std::lock_guard lock(state_->mutex);
  state_->common_modes.emplace(mode);
  // Items listed under kCommonModes may now match the running mode. `woken` is not needed, because
  // a run rechecks its lists under this mutex before it sleeps.
  state_->cv.notify_all();
}

void RunLoop::add_source(std::shared_ptr<RunLoopSource> source, std::string_view mode) {
  if (!source || !source->is_valid()) return;
  {
    std::lock_guard lock(source->state_->mutex);
    // The source learns of the loop before it is listed, so a signal() that comes once it is
    // listed can already wake the loop.
    source->state_->loops.push_back(weak_from_this());
  }
  std::lock_guard lock(state_->mutex);
  for (const auto& [m, s] : state_->sources)
    if (s == source && m == mode) return;
  state_->sources.emplace_back(std::string(mode), std::move(source));
  state_->cv.notify_all();
}

void RunLoop::remove_source(const std::shared_ptr<RunLoopSource>& source, std::string_view mode) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->sources,
                [&](const auto& e) { return e.second == source && e.first == mode; });
  // Removing the last item may leave the mode empty, which a sleeping run must wake up to notice.
  state_->cv.notify_all();
}

bool RunLoop::contains_source(const std::shared_ptr<RunLoopSource>& source,
                              std::string_view mode) const {
  std::lock_guard lock(state_->mutex);
  // Modes are compared literally here: a source added under kCommonModes is not reported for the
  // default mode.
  for (const auto& [m, s] : state_->sources)
    if (s == source && m == mode && s->is_valid()) return true;
  return false;
}

void RunLoop::add_timer(std::shared_ptr<RunLoopTimer> timer, std::string_view mode) {
  if (!timer || !timer->is_valid()) return;
  std::lock_guard lock(state_->mutex);
  for (const auto& [m, t] : state_->timers)
    if (t == timer && m == mode) return;
  state_->timers.emplace_back(std::string(mode), std::move(timer));
  state_->cv.notify_all();
}

void RunLoop::remove_timer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->timers,
                [&](const auto& e) { return e.second == timer && e.first == mode; });
  state_->cv.notify_all();
}

std::string RunLoop::current_mode() const {
  std::lock_guard lock(state_->mutex);
  return state_->modes.empty() ? std::string() : state_->modes.back();
}

void RunLoop::run() {
  for (;;) {
    const RunResult result = run_in_mode(kDefaultMode, duration::max(), false);
    if (result == RunResult::stopped || result == RunResult::finished) return;
  }
}

RunResult RunLoop::run_in_mode(std::string_view mode, duration timeout,
                               bool return_after_source_handled) {
  return run_internal(mode, timeout, return_after_source_handled, nullptr);
}

int RunLoop::run_modal(std::string_view mode) {
  Modal modal;
  // -1 covers a call from a thread that does not own the loop, and so cannot be told from a
  // session stopped with code -1.
  if (run_internal(mode, duration::max(), false, &modal) != RunResult::stopped) return -1;
  return modal.code.value_or(-1);
}

// Ends the innermost session only; false means that none is running.
bool RunLoop::stop_modal(int code) {
  std::lock_guard lock(state_->mutex);
  if (state_->modals.empty()) return false;
  state_->modals.back()->code = code;
  state_->cv.notify_all();
  return true;
}

RunResult RunLoop::run_internal(std::string_view mode_view, duration timeout,
                                bool return_after_source_handled, Modal* modal) {
  if (!is_current()) return RunResult::finished;
  const std::string mode(mode_view);
  // Fixed once at the start, so passes and wake-ups do not extend the timeout.
  const time_point deadline = saturating_add(run_loop_clock()->now(), timeout);

  std::unique_lock lock(state_->mutex);
  state_->modes.push_back(mode);
  if (modal) state_->modals.push_back(modal);
  // Leaves the stacks as found, also when a callback throws out of the run.
  struct Unwind {
    State& state;
    Modal* modal;
    ~Unwind() {
      // Takes the mutex itself, so each return path has to unlock first; locking it twice on one
      // thread would be undefined.
      std::lock_guard unwind_lock(state.mutex);
      state.modes.pop_back();
      if (modal) std::erase(state.modals, modal);
    }
  };

  // Expects the mutex held. A modal run ends only by its code, not by stop() or an empty mode.
  // Otherwise a stop wins over an empty mode and is used up here, so one stop() ends one run.
  const auto ended = [&]() -> std::optional<RunResult> {
    if (modal) {
      if (modal->code) return RunResult::stopped;
      return std::nullopt;
    }
    if (state_->stopped) {
      state_->stopped = false;
      return RunResult::stopped;
    }
    if (state_->is_empty(mode)) return RunResult::finished;
    return std::nullopt;
  };

  if (auto result = ended()) {
    lock.unlock();
    Unwind unwind{*state_, modal};
    return *result;
  }
  lock.unlock();
  Unwind unwind{*state_, modal};

  for (;;) {
    const bool handled = do_pass(mode, return_after_source_handled);
    lock.lock();
    // Tested before `ended`, so a source callback that calls stop() still yields handled_source
    // and the stop stays pending for the next run.
    if (handled && return_after_source_handled && !modal) {
      lock.unlock();
      return RunResult::handled_source;
    }
    if (auto result = ended()) {
      lock.unlock();
      return *result;
    }
    auto clock = run_loop_clock();
    time_point now = clock->now();
    // Checked with the mutex held until the wait begins. A source's flag is set without that
    // mutex, but signal() then calls wake_up(), whose `woken` is seen here or whose notification
    // reaches the wait.
    if (state_->woken || state_->has_ready_work(mode, now)) {
      state_->woken = false;
      lock.unlock();
      continue;
    }
    // Comes after the test for ready work, so a timeout of 0 still gets its first pass and further
    // passes while work is ready.
    if (now >= deadline) {
      lock.unlock();
      return RunResult::timed_out;
    }
    const time_point until = std::min(deadline, state_->next_timer(mode));
    if (clock->is_real_time()) {
      // Sleep in bounded steps: far deadlines would overflow the conversion to the system clock.
      const duration step = std::min<duration>(until - now, std::chrono::hours(1));
      state_->cv.wait_for(lock, step);
    } else {
      // No time limit is possible when the clock does not follow real time; whatever moves that
      // clock must also wake the loop, as wake_all_run_loops() does.
      state_->cv.wait(lock);
    }
    // The next pass looks at all the work anyway, so a spurious wake-up costs no more than one
    // extra pass.
    state_->woken = false;
    lock.unlock();
  }
}

void RunLoop::set_turn_observer(std::function<void()> observer) {
  std::lock_guard lock(state_->mutex);
  state_->turn_observer =
      observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
}

namespace {

void end_turn(const std::shared_ptr<const std::function<void()>>& observer) {
  if (observer) (*observer)();
}

}  // namespace

// Makes one pass in a fixed order: blocks, sources, timers. The result tells only whether a source
// was handled. Sources and timers are collected under the lock but called outside it, so each is
// checked again just before its call.
bool RunLoop::do_pass(const std::string& mode, bool return_after_source_handled) {
  auto observer = [this] {
    std::lock_guard lock(state_->mutex);
    return state_->turn_observer;
  };
  // Blocks: one at a time, so that a nested run started by one of them sees the rest; only those
  // queued before this pass, so that a block that re-posts itself cannot starve the loop.
  std::uint64_t limit;
  {
    std::lock_guard lock(state_->mutex);
    // With next_seq at 5, blocks 0 to 4 may run; one posted by block 4 gets number 5 and waits for
    // the next pass.
    limit = state_->next_seq;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(state_->mutex);
      auto it = std::find_if(state_->blocks.begin(), state_->blocks.end(), [&](const auto& b) {
        return b.seq < limit && state_->matches(b.mode, mode);
      });
      if (it == state_->blocks.end()) break;
      // Taken out of the queue before the call, so neither a nested run nor an exception can make
      // it run twice.
      fn = std::move(it->fn);
      state_->blocks.erase(it);
    }
    if (fn) fn();
    end_turn(observer());
  }

  bool handled = false;
  std::vector<std::shared_ptr<RunLoopSource>> sources;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [m, s] : state_->sources)
      if (state_->matches(m, mode) && s->state_->valid && s->state_->signalled)
        sources.push_back(s);
  }
  for (const auto& source : sources) {
    // A nested run may have served the source already, and one listed under two matching modes
    // appears here twice; exchange lets only the first call through. Clearing the flag before the
    // call keeps a signal made during it for a later pass.
    if (!source->state_->valid || !source->state_->signalled.exchange(false)) continue;
    handled = true;
    if (source->state_->perform) source->state_->perform();
    end_turn(observer());
    // The sources not reached keep their flag, and due timers wait for a later pass.
    if (return_after_source_handled) return true;
  }

  auto clock = run_loop_clock();
  const time_point now = clock->now();
  std::vector<std::shared_ptr<RunLoopTimer>> due;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [m, t] : state_->timers) {
      if (!state_->matches(m, mode) || !t->state_->valid) continue;
      std::lock_guard timer_lock(t->state_->mutex);
      if (!t->state_->firing && t->state_->next <= now) due.push_back(t);
    }
  }
  for (const auto& timer : due) {
    auto& ts = *timer->state_;
    {
      std::lock_guard timer_lock(ts.mutex);
      // An earlier callback may have fired, moved or invalidated this timer since the list was
      // made.
      if (ts.firing || !ts.valid || ts.next > now) continue;
      ts.firing = true;
    }
    // Works from a destructor, so `firing` is cleared also when the callback throws. It runs after
    // the observer, at the end of the iteration.
    struct EndFiring {
      RunLoopTimer::State& ts;
      time_point now;
      ~EndFiring() {
        std::lock_guard timer_lock(ts.mutex);
        ts.firing = false;
        if (ts.interval <= duration::zero()) {
          ts.valid = false;
        } else if (ts.next <= now) {
          // Skips missed turns but keeps the rhythm: with next 100, interval 30 and now 175, the
          // whole-number division gives 75 / 30 = 2, so next becomes 100 + 30 × 3 = 190.
          ts.next += ts.interval * ((now - ts.next) / ts.interval + 1);
        }
      }
    } end_firing{ts, now};
    if (ts.callback) ts.callback(*timer);
    end_turn(observer());
  }
  return handled;
}

// Loops are woken after the registry's mutex is released, so no loop's mutex is taken inside it;
// expired entries are passed over.
void wake_all_run_loops() {
  std::vector<std::shared_ptr<RunLoop>> loops;
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& w : registry())
      if (auto loop = w.lock()) loops.push_back(std::move(loop));
  }
  for (const auto& loop : loops) loop->wake_up();
}

}  // namespace kelv::compat::cf
