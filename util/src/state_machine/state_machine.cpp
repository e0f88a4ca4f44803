/*
 * Moves a machine between its child states and runs their exit and entry works on the way. start
 * makes the initial child current; after that, send_trigger and step_once each pick a target and
 * hand it to _handle_state_transition, which does the exit, the switch and the entry. They read
 * different lists: send_trigger those of the current child, step_once those of the machine itself,
 * along with one queued trigger. Posted triggers sit behind a separate lock and have no effect
 * until a step takes them.
 */
#include "state_machine/state_machine.h"

#include <optional>
#include <utility>

#include "log/log.h"

namespace kelv::util {

// Also used for the unconditional and timed kinds, whose adders pass an empty trigger and then
// overwrite the kind.
transition::transition(const std::string& trigger_text, const std::shared_ptr<state>& to)
    : kind(k_triggered), target(to), trigger(trigger_text) {}

transition::transition(std::function<bool()> test, const std::shared_ptr<state>& to)
    : kind(k_conditional), target(to), condition(std::move(test)) {}

state::state(const std::string& name, work entry_work, work exit_work)
    : m_name(name), m_entry_work(std::move(entry_work)), m_exit_work(std::move(exit_work)) {}

// The entry in m_children keeps the child alive, which the plain initial, final and current
// pointers rely on; the caller may drop the returned pointer.
std::shared_ptr<state> state::add_state(const std::string& name, work entry_work, work exit_work) {
  auto child = std::make_shared<state>(name, std::move(entry_work), std::move(exit_work));
  m_children.push_back(child);
  return child;
}

void state::set_entry_work(work entry_work) { m_entry_work = std::move(entry_work); }

void state::set_exit_work(work exit_work) { m_exit_work = std::move(exit_work); }

// Changes the target only; the state it is called on plays no part.
void state::set_entry_work(state* target, work entry_work) {
  target->set_entry_work(std::move(entry_work));
}

void state::set_exit_work(state* target, work exit_work) {
  target->set_exit_work(std::move(exit_work));
}

void state::set_initial_state(state* initial) { m_initial_state = initial; }

void state::set_final_state(state* final_state) { m_final_state = final_state; }

void state::add_transition(const std::shared_ptr<state>& from, std::shared_ptr<state> to) {
  auto added = std::make_unique<transition>(std::string(), to);
  added->kind = transition::k_unconditional;
  // The transition is complete before it is appended. `from` is dereferenced unchecked and must
  // not be null.
  from->_add_transition(std::move(added));
}

void state::add_triggered_transition(const std::shared_ptr<state>& from, std::shared_ptr<state> to,
                                     const std::string& trigger) {
  from->_add_transition(std::make_unique<transition>(trigger, to));
}

void state::add_timed_transition(const std::shared_ptr<state>& from, std::shared_ptr<state> to,
                                 std::chrono::milliseconds delay) {
  auto added = std::make_unique<transition>(std::string(), to);
  added->kind = transition::k_timed;
  added->delay = delay;
  from->_add_transition(std::move(added));
}

void state::add_conditional_transition(const std::shared_ptr<state>& from,
                                       std::shared_ptr<state> to, std::function<bool()> condition) {
  from->_add_transition(std::make_unique<transition>(std::move(condition), to));
}

void state::_add_transition(std::unique_ptr<transition> added) {
  m_transitions.push_back(std::move(added));
}

std::string state::name() const { return m_name; }

std::string state::description() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // current_state_name locks the same mutex again, which works because it is recursive.
  return "(N:" + m_name + " cur:" + current_state_name() + ")";
}

std::string state::current_state_name() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_current_state ? m_current_state->name() : "<no state; nullptr>";
}

state* state::current_state() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_current_state;
}

void state::start() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_initial_state) {
    KELV_LOG_ERROR("can not start a state machine without initial state!\n");
    return;
  }
  // Set before the works run, so the machine's entry work already sees the initial child as
  // current. The machine is entered first, then the child.
  m_current_state = m_initial_state;
  _enter_state();
  m_initial_state->_enter_state();
}

void state::stop() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_current_state) m_current_state->_exit_state();
  _exit_state();
  // Cleared last, so both exit works can still ask which state is ending.
  m_current_state = nullptr;
}

void state::reset() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The lock is held across both calls, so no other thread sees the moment without a current
  // state.
  stop();
  start();
}

void state::run() {
  // Steps without a pause even when nothing qualifies. The lock is free between steps, which lets
  // other threads send triggers or call stop.
  while (step_once()) {
  }
}

bool state::step_once() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_current_state) return false;
  _handle_state_transition(_find_next_state_from_transitions());
  // Checked after the move, so the step that reaches the final state already answers false.
  // Without a final state the answer stays true as long as some state is current.
  return m_current_state != m_final_state;
}

bool state::send_trigger(const std::string& trigger) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_current_state || m_current_state->m_transitions.empty() || trigger.empty()) return false;
  for (const auto& candidate : m_current_state->m_transitions) {
    if (candidate->kind != transition::k_triggered || candidate->trigger != trigger) continue;
    // Returns right after the move because the loop walks the list of the state just left. With
    // two transitions for the same text the one added first wins, even if its target is gone:
    // lock() then gives null and nothing moves.
    _handle_state_transition(candidate->target.lock());
    return true;
  }
  return false;
}

bool state::send_event(const std::string& trigger) { return send_trigger(trigger); }

void state::post_trigger(const std::string& trigger) {
  writer_lock_guard guard(m_queue_lock);
  m_trigger_queue.push_back(trigger);
}

void state::_enter_state() {
  if (m_entry_work) m_entry_work();
  // Armed after the entry work, so its duration does not count towards the delay. With a work of
  // 200 ms and a delay of 500 ms, the transition qualifies just over 700 ms after the entry began.
  arm_transitions();
}

void state::_exit_state() {
  if (m_exit_work) m_exit_work();
}

void state::_handle_state_transition(const std::shared_ptr<state>& next) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // A move to the current state is no re-entry: no work runs and its timed transitions keep their
  // deadlines.
  if (!next || next.get() == m_current_state) return;
  // The exit work runs while the old state is still current, the entry work when the new one is.
  // If the exit work throws, the old state stays current; if the entry work throws, the new one is
  // current but its timed transitions are not armed.
  if (m_current_state) m_current_state->_exit_state();
  m_current_state = next.get();
  next->_enter_state();
}

std::shared_ptr<state> state::_find_next_state_from_transitions() {
  std::optional<std::string> trigger;
  {
    // The queue lock covers only this block, so a condition evaluated below may itself call
    // post_trigger.
    writer_lock_guard guard(m_queue_lock);
    if (!m_trigger_queue.empty()) {
      trigger = std::move(m_trigger_queue.front());
      m_trigger_queue.pop_front();
    }
  }
  // The order of adding is the priority: the first that qualifies is taken and later conditions
  // are not evaluated.
  for (const auto& candidate : m_transitions) {
    bool qualifies = false;
    switch (candidate->kind) {
      case transition::k_unconditional:
        qualifies = true;
        break;
      case transition::k_triggered:
        qualifies = trigger && *trigger == candidate->trigger;
        break;
      case transition::k_timed:
        // The deadline is set only on entry of the owning state and does not move when the
        // transition is taken, so once passed it keeps qualifying until that state is entered
        // again.
        qualifies = std::chrono::steady_clock::now() > candidate->deadline;
        break;
      case transition::k_conditional:
        // An empty condition counts as false; calling it would throw std::bad_function_call.
        qualifies = candidate->condition && candidate->condition();
        break;
      default:
        break;
    }
    // A trigger taken while another transition wins is dropped silently.
    if (qualifies) return candidate->target.lock();
  }
  // The trigger has already left the queue and is not put back, so it cannot match in a later
  // step.
  if (trigger) {
    KELV_LOG_DEBUG(
        "ate current trigger '%s', since there was no associated transition in state '%s'.\n",
        trigger->c_str(), m_name.c_str());
  }
  return nullptr;
}

// Looks at direct children only and compares addresses without dereferencing the argument; null
// gives false.
bool state::_contains_state(const state* child) const {
  for (const auto& candidate : m_children) {
    if (candidate.get() == child) return true;
  }
  return false;
}

void state::arm_transitions() {
  // One reading of the clock serves the whole list, so equal delays get equal deadlines and the
  // order of adding decides between them.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& candidate : m_transitions) {
    if (candidate->kind == transition::k_timed) candidate->deadline = now + candidate->delay;
  }
}

// The empty works are skipped by the checks in _enter_state and _exit_state.
state_machine::state_machine() : state("state_machine", {}, {}) {}

}  // namespace kelv::util
