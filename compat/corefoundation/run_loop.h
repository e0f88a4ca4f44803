#pragma once
// Run loops: one event loop per thread that asks for one, and the main loop of the process.
//
// A loop runs, on its own thread only, whatever is scheduled on it for the mode it runs in:
//   - blocks handed to `perform`/`post` from any thread, once each, in the order they came;
//   - sources: a source is performed on the loop's thread after someone `signal`s it;
//   - timers, measured on the replaceable clock of run_loop_clock.h.
// Work is scheduled for one named mode or for `kCommonModes`, which stands for every mode in the
// loop's set of common modes (at first only `kDefaultMode`; `add_common_mode` adds more, e.g. a
// modal panel mode). A loop running in mode M does only the work of M, so a private mode
// ("PACRunLoopMode") keeps everything else waiting.
//
// Ending a run:
//   - `stop()` ends the innermost plain run of the loop (`run`, `run_in_mode`). When no plain run
//     is active the stop is kept and ends the next one at once, so a stop that races ahead of the
//     run it means is not lost. Modal runs do not consume a stop; it waits for the plain run
//     around them.
//   - `run_in_mode` also ends when its time-out passes, when the mode has nothing left to do (no
//     source, timer or block: `finished`), or after a source was handled when asked to.
//   - `run_modal(mode)` is a nested run that ends only through `stop_modal(code)` and returns the
//     code; the runs around it go on afterwards.
// Runs nest: a block, source or timer may run the loop again (a modal dialog does).
//
// Threads: `run*` must be called on the loop's own thread (elsewhere they return at once with
// `finished`, or -1 for `run_modal`). Everything else may be called from any thread. Callbacks
// are called without any lock held. An exception thrown by a callback leaves the run through the
// `run*` call that called it; the loop stays usable.
//
// Lifetime: a thread's loop lives as long as the thread and anyone holding its pointer; work
// scheduled on a loop whose thread has gone never runs. The main loop is never destroyed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "compat/corefoundation/run_loop_clock.h"

namespace kelv::compat::cf {

inline constexpr std::string_view kDefaultMode = "kCFRunLoopDefaultMode";
inline constexpr std::string_view kCommonModes = "kCFRunLoopCommonModes";

enum class RunResult : int { finished = 1, stopped = 2, timed_out = 3, handled_source = 4 };

class RunLoop;

// Work that a loop performs on its thread once signalled (a "version 0" source). One source may
// be added to several loops and modes; a signal is taken by the first loop that performs it.
class RunLoopSource {
 public:
  using Callback = std::function<void()>;

  static std::shared_ptr<RunLoopSource> create(Callback perform);

  // Marks the source for performing and wakes every loop it was added to.
  void signal();
  bool is_signalled() const;

  // The source is never performed again and leaves every loop.
  void invalidate();
  bool is_valid() const;

  struct State;
  explicit RunLoopSource(Callback perform);
  ~RunLoopSource();

 private:
  friend class RunLoop;
  std::unique_ptr<State> state_;
};

// A one-shot (interval zero) or repeating timer. A repeating timer that fell behind fires once
// and is then due at the next multiple of its interval after now.
class RunLoopTimer {
 public:
  using Callback = std::function<void(RunLoopTimer&)>;

  // First due `delay` after the clock's current time.
  static std::shared_ptr<RunLoopTimer> create(RunLoopClock::duration delay,
                                              RunLoopClock::duration interval, Callback callback);

  void invalidate();
  bool is_valid() const;
  RunLoopClock::time_point next_fire_date() const;
  RunLoopClock::duration interval() const;

  struct State;
  RunLoopTimer(RunLoopClock::time_point first, RunLoopClock::duration interval, Callback callback);
  ~RunLoopTimer();

 private:
  friend class RunLoop;
  std::unique_ptr<State> state_;
};

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  // The calling thread's loop, made on first use. On the process's initial thread: `main()`.
  static std::shared_ptr<RunLoop> current();
  // The main loop: the loop of the process's initial thread, reachable from every thread.
  static std::shared_ptr<RunLoop> main();
  // Whether the caller is the main loop's thread.
  static bool is_main_thread();

  // Whether the caller is this loop's thread.
  bool is_current() const;

  // Schedules `block` to run once when the loop next runs in `mode`. Does not wake the loop.
  void perform(std::function<void()> block, std::string_view mode = kCommonModes);
  // `perform`, then `wake_up`: the form for other threads.
  void post(std::function<void()> block, std::string_view mode = kCommonModes);
  // Makes a waiting run look at its work again.
  void wake_up();
  void stop();

  void add_common_mode(std::string_view mode);
  void add_source(std::shared_ptr<RunLoopSource> source, std::string_view mode);
  void remove_source(const std::shared_ptr<RunLoopSource>& source, std::string_view mode);
  bool contains_source(const std::shared_ptr<RunLoopSource>& source, std::string_view mode) const;
  void add_timer(std::shared_ptr<RunLoopTimer> timer, std::string_view mode);
  void remove_timer(const std::shared_ptr<RunLoopTimer>& timer, std::string_view mode);

  // Runs in the default mode until stopped, or until the mode has nothing left to do.
  void run();
  // One run in `mode` for at most `timeout` of the loop clock (zero: one pass).
  RunResult run_in_mode(std::string_view mode, RunLoopClock::duration timeout,
                        bool return_after_source_handled);
  // A nested run in `mode` until `stop_modal`; returns its code.
  int run_modal(std::string_view mode);
  // Ends the innermost modal run with `code`; false when no modal run is active.
  bool stop_modal(int code);

  // The mode of the innermost active run; empty when the loop is not running.
  std::string current_mode() const;

  // Called on the loop's thread after each block, source and timer callback it ran (one turn of
  // the loop's work); an empty function removes it. Replaces the previous observer.
  void set_turn_observer(std::function<void()> observer);

  struct State;
  explicit RunLoop(bool main_loop);
  ~RunLoop();

 private:
  struct Modal;
  RunResult run_internal(std::string_view mode, RunLoopClock::duration timeout,
                         bool return_after_source_handled, Modal* modal);
  bool do_pass(const std::string& mode, bool return_after_source_handled);

  std::unique_ptr<State> state_;
};

// Wakes every run loop of the process (a manual clock moved).
void wake_all_run_loops();

}  // namespace kelv::compat::cf
