#pragma once
// A hierarchical state machine in which every state is itself a machine.
//
// A state owns its child states (add_state), names one of them initial and one final, keeps one as
// its current state, and holds outgoing transitions of four kinds: unconditional, triggered, timed
// and conditional. Entry and exit works run when a state becomes or stops being current.
//
// A machine is driven in two ways:
//  - send_trigger(text) matches the text at once against the triggered transitions of the current
//    child (the transitions added with that child as their `from` state);
//  - post_trigger(text) queues the text, and step_once()/run() evaluate the machine's own
//    transitions (those added with the machine as `from`), consuming one queued trigger per step.
// Entering a state that has children of its own does not start it: every level is driven by the
// calls made on that level.
//
//   kelv::util::state_machine machine;
//   auto idle = machine.add_state("idle", {}, {});
//   auto active = machine.add_state("active", on_active, {});
//   machine.add_triggered_transition(idle, active, "activate");
//   machine.set_initial_state(idle.get());
//   machine.start();
//   machine.send_trigger("activate");   // runs on_active
//
// Ownership: a state owns its children (shared) and its transitions; transitions hold their
// targets weakly and skip targets that were destroyed. The initial, final and current states are
// plain pointers to children.
//
// Threads: every moving or reading operation holds the machine's recursive mutex, and the works
// run while it is held, so a work may call back into its own machine on its own thread while other
// threads wait. post_trigger takes only the queue lock and never waits for a running step.
// Building (add_state, the transition adders, the setters) takes no lock: build, then start.
// An exception from a work or a condition passes to the caller with the lock released.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/rw_lock.h"

namespace kelv::util {

class state;

// One outgoing transition of a state.
class transition {
 public:
  static constexpr std::int32_t k_unconditional = 0;
  static constexpr std::int32_t k_triggered = 1;
  static constexpr std::int32_t k_timed = 2;
  static constexpr std::int32_t k_conditional = 3;

  // A triggered transition.
  transition(const std::string& trigger, const std::shared_ptr<state>& target);
  // A conditional transition.
  transition(std::function<bool()> condition, const std::shared_ptr<state>& target);

  std::int32_t kind;
  std::weak_ptr<state> target;
  std::string trigger;
  std::chrono::milliseconds delay{0};
  // Entry time of the owning state plus the delay (timed kind).
  std::chrono::steady_clock::time_point deadline{};
  std::function<bool()> condition;
};

class state {
 public:
  using work = std::function<void()>;

  state(const std::string& name, work entry_work, work exit_work);
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // A new child, kept by this state in creation order.
  std::shared_ptr<state> add_state(const std::string& name, work entry_work, work exit_work);

  void set_entry_work(work entry_work);
  void set_exit_work(work exit_work);
  void set_entry_work(state* target, work entry_work);
  void set_exit_work(state* target, work exit_work);
  // The child that start() makes current.
  void set_initial_state(state* initial);
  // The child at which step_once() reports the end.
  void set_final_state(state* final_state);

  // Each appends a transition to `from`'s list; the state they are called on plays no part.
  void add_transition(const std::shared_ptr<state>& from, std::shared_ptr<state> to);
  void add_triggered_transition(const std::shared_ptr<state>& from, std::shared_ptr<state> to,
                                const std::string& trigger);
  void add_timed_transition(const std::shared_ptr<state>& from, std::shared_ptr<state> to,
                            std::chrono::milliseconds delay);
  void add_conditional_transition(const std::shared_ptr<state>& from, std::shared_ptr<state> to,
                                  std::function<bool()> condition);
  // Appends to this state's own list.
  void _add_transition(std::unique_ptr<transition> added);

  std::string name() const;
  // "(N:<name> cur:<current state name>)".
  std::string description();
  // The current child's name, or "<no state; nullptr>".
  std::string current_state_name();
  // The current child; null before start() and after stop().
  state* current_state();

  // Makes the initial child current: runs this machine's entry work, arms its timed transitions,
  // then does the same for the child. Without an initial state it logs an error and does nothing.
  void start();
  // Runs the current child's exit work, then this machine's; no state is current afterwards.
  void stop();
  // stop(), then start().
  void reset();
  // Steps until step_once() answers false.
  void run();
  // Consumes the oldest queued trigger, if any, and takes the first of this machine's own
  // transitions that qualifies. False when no state is current or the final state is current.
  bool step_once();
  // Takes the first triggered transition of the current child that carries the text. True when
  // one matched (also when its target is gone or is the current state: then nothing runs).
  bool send_trigger(const std::string& trigger);
  bool send_event(const std::string& trigger);
  // Queues a trigger for step_once(); callable from any thread without waiting for a step.
  void post_trigger(const std::string& trigger);

  // Runs this state's entry work and arms its timed transitions.
  void _enter_state();
  // Runs this state's exit work.
  void _exit_state();
  // Moves to `next` unless it is null or already current.
  void _handle_state_transition(const std::shared_ptr<state>& next);
  std::shared_ptr<state> _find_next_state_from_transitions();
  bool _contains_state(const state* child) const;

 private:
  void arm_transitions();

  std::string m_name;
  work m_entry_work;
  work m_exit_work;
  state* m_initial_state = nullptr;
  state* m_final_state = nullptr;
  std::recursive_mutex m_lock;
  state* m_current_state = nullptr;
  std::vector<std::shared_ptr<state>> m_children;
  rw_lock m_queue_lock;
  std::deque<std::string> m_trigger_queue;
  std::vector<std::unique_ptr<transition>> m_transitions;
};

// The root of a machine: a state named "state_machine" without works of its own.
class state_machine : public state {
 public:
  state_machine();
};

}  // namespace kelv::util
