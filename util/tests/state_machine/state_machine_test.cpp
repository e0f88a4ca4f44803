/*
 * Exercises the state machine in three ways: triggers sent directly, which act at once on the
 * current child's transitions; triggers posted to a queue, which step_once() or run() consume; and
 * transitions that depend on a condition or a delay instead of a trigger. A machine can itself be
 * the source of a transition, and the stepping tests rely on that. The fixture records works by
 * name and captures the log; both are emptied when taken, so the order of works can be checked
 * action by action.
 */
#include "state_machine/state_machine.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelv::util::state;
using kelv::util::state_machine;
using kelv::util::transition;
using namespace std::chrono_literals;

class StateMachine : public ::testing::Test {
 protected:
  std::string take_log() { return m_log.take(); }

  // A work that records its name.
  state::work note(const std::string& what) {
    // The work holds a pointer to the fixture and its own copy of the name. Machines are locals of
    // the test bodies, so they're gone before the fixture is.
    return [this, what] { m_works.push_back(what); };
  }
  std::vector<std::string> take_works() { return std::exchange(m_works, {}); }

 private:
  kelv::testing::log_capture m_log;
  std::vector<std::string> m_works;
};

TEST_F(StateMachine, FreshMachineHasNoStateAndCannotStartWithoutAnInitialOne) {
  state_machine machine;
  EXPECT_EQ(machine.name(), "state_machine");
  EXPECT_EQ(machine.description(), "(N:state_machine cur:<no state; nullptr>)");
  EXPECT_EQ(machine.current_state_name(), "<no state; nullptr>");
  EXPECT_EQ(machine.current_state(), nullptr);

  auto a = machine.add_state("a", note("a-entry"), note("a-exit"));
  auto b = machine.add_state("b", note("b-entry"), {});
  machine.add_triggered_transition(a, b, "go");
  EXPECT_TRUE(machine._contains_state(a.get()));
  EXPECT_FALSE(machine._contains_state(&machine));

  // The refused start leaves no current state, so the "go" transition of a isn't found and a step
  // answers false. Setting an initial state afterwards is enough for a second start to work.
  machine.start();
  EXPECT_EQ(take_log(), "error|can not start a state machine without initial state!\n");
  EXPECT_EQ(machine.current_state(), nullptr);
  EXPECT_FALSE(machine.send_trigger("go"));
  EXPECT_FALSE(machine.step_once());
  EXPECT_TRUE(take_works().empty());

  machine.set_initial_state(a.get());
  machine.start();
  EXPECT_EQ(machine.description(), "(N:state_machine cur:a)");
  EXPECT_EQ(take_works(), (std::vector<std::string>{"a-entry"}));
}

TEST_F(StateMachine, TriggersMoveTheCurrentChild) {
  state_machine machine;
  auto a = machine.add_state("a", note("a-entry"), note("a-exit"));
  auto b = machine.add_state("b", note("b-entry"), note("b-exit"));
  auto c = machine.add_state("c", note("c-entry"), note("c-exit"));
  machine.add_triggered_transition(a, b, "go");
  machine.add_triggered_transition(a, c, "go");  // the first one added wins
  machine.add_triggered_transition(b, b, "again");
  machine.add_triggered_transition(b, c, "on");
  machine.set_initial_state(a.get());
  machine.start();
  take_works();

  EXPECT_TRUE(machine.send_trigger("go"));
  EXPECT_EQ(machine.current_state(), b.get());
  EXPECT_EQ(take_works(), (std::vector<std::string>{"a-exit", "b-entry"}));

  // A transition to the current state answers true and runs no work.
  EXPECT_TRUE(machine.send_event("again"));
  EXPECT_EQ(machine.current_state(), b.get());
  EXPECT_TRUE(take_works().empty());

  EXPECT_FALSE(machine.send_trigger(""));
  EXPECT_FALSE(machine.send_trigger("go"));
  EXPECT_FALSE(machine.send_trigger("ON"));  // texts compare exactly
  EXPECT_TRUE(machine.send_trigger("on"));
  EXPECT_EQ(machine.current_state_name(), "c");
  EXPECT_FALSE(machine.send_trigger("go"));  // c has no transitions
  EXPECT_EQ(take_works(), (std::vector<std::string>{"b-exit", "c-entry"}));
  EXPECT_EQ(take_log(), "");
}

TEST_F(StateMachine, TransitionToADestroyedStateMatchesButDoesNotMove) {
  state_machine machine;
  auto a = machine.add_state("a", {}, note("a-exit"));
  machine.set_initial_state(a.get());
  {
    // Made outside add_state, so that this block holds the owning pointer. The transitions must
    // not keep their target alive: once the block ends, it no longer exists.
    auto gone = std::make_shared<state>("gone", note("gone-entry"), state::work());
    machine.add_triggered_transition(a, gone, "go");
    // This one starts at the machine and is taken by a step, while "go" starts at a and is sent
    // directly, so both ways meet the destroyed target.
    machine._add_transition(std::make_unique<transition>("step", gone));
  }
  machine.start();
  EXPECT_TRUE(machine.send_trigger("go"));
  machine.post_trigger("step");
  // True here doesn't mean that the machine moved: it stays in a, and a-exit hasn't run.
  EXPECT_TRUE(machine.step_once());
  EXPECT_EQ(machine.current_state(), a.get());
  EXPECT_TRUE(take_works().empty());
  EXPECT_EQ(take_log(), "");
}

TEST_F(StateMachine, StopAndResetRunTheWorksInOrder) {
  state_machine machine;
  machine.set_entry_work(note("machine-entry"));
  machine.set_exit_work(note("machine-exit"));
  auto a = machine.add_state("a", {}, {});
  machine.set_entry_work(a.get(), note("a-entry"));
  machine.set_exit_work(a.get(), note("a-exit"));
  machine.set_initial_state(a.get());

  machine.start();
  EXPECT_EQ(take_works(), (std::vector<std::string>{"machine-entry", "a-entry"}));
  machine.stop();
  EXPECT_EQ(take_works(), (std::vector<std::string>{"a-exit", "machine-exit"}));
  EXPECT_EQ(machine.current_state(), nullptr);

  machine.start();
  take_works();
  machine.reset();
  // A reset is a stop followed by a start: the child leaves before the machine, and the machine
  // enters before the child.
  EXPECT_EQ(take_works(),
            (std::vector<std::string>{"a-exit", "machine-exit", "machine-entry", "a-entry"}));
  EXPECT_EQ(machine.current_state(), a.get());
}

TEST_F(StateMachine, StepsConsumePostedTriggersOldestFirst) {
  auto machine = std::make_shared<state_machine>();
  auto a = machine->add_state("a", {}, {});
  auto b = machine->add_state("b", note("b-entry"), {});
  auto c = machine->add_state("c", note("c-entry"), {});
  // Starting at the machine rather than at a child, these apply whichever child is current: "to-b"
  // is taken below while c is current. The source is passed as a shared pointer, which is why the
  // machine is made with make_shared.
  machine->add_triggered_transition(machine, b, "to-b");
  machine->add_triggered_transition(machine, c, "to-c");
  machine->set_initial_state(a.get());
  machine->set_final_state(b.get());
  machine->start();

  // Three steps take these in posting order: "nothing" matches no transition and is dropped with a
  // debug record, "to-c" moves to c, and "to-b" moves to b, the final state, where step_once()
  // answers false.
  for (const char* trigger : {"nothing", "to-c", "to-b"}) machine->post_trigger(trigger);
  EXPECT_TRUE(machine->step_once());
  EXPECT_EQ(take_log(),
            "debug|ate current trigger 'nothing', since there was no associated transition in "
            "state 'state_machine'.\n");
  EXPECT_TRUE(machine->step_once());
  EXPECT_EQ(machine->current_state(), c.get());
  EXPECT_FALSE(machine->step_once());  // the final state is current
  EXPECT_EQ(machine->current_state(), b.get());
  EXPECT_EQ(take_works(), (std::vector<std::string>{"c-entry", "b-entry"}));

  // run() steps until the final state is current.
  machine->reset();
  // Both triggers are queued before run(), which works on this thread and comes back once b is
  // current.
  machine->post_trigger("to-c");
  machine->post_trigger("to-b");
  machine->run();
  EXPECT_EQ(machine->current_state(), b.get());
  EXPECT_EQ(take_log(), "");
}

TEST_F(StateMachine, AWinningTransitionEatsTheQueuedTriggerSilently) {
  auto machine = std::make_shared<state_machine>();
  auto a = machine->add_state("a", {}, {});
  auto b = machine->add_state("b", {}, {});
  auto c = machine->add_state("c", {}, {});
  bool open = true;
  machine->add_conditional_transition(machine, b, [&] { return open; });
  machine->add_triggered_transition(machine, c, "go");
  machine->add_conditional_transition(machine, c, {});  // no condition: never qualifies
  machine->set_initial_state(a.get());
  machine->start();

  // The step takes "go" off the queue even though the condition decides the move to b, and it logs
  // nothing about that. With the condition closed, the next step would go to c if "go" were still
  // waiting.
  machine->post_trigger("go");
  EXPECT_TRUE(machine->step_once());
  EXPECT_EQ(machine->current_state(), b.get());
  open = false;
  EXPECT_TRUE(machine->step_once());  // "go" is gone: nothing qualifies now
  EXPECT_EQ(machine->current_state(), b.get());
  EXPECT_EQ(take_log(), "");

  // An unconditional transition listed first wins the same way.
  auto plain = std::make_shared<state_machine>();
  auto x = plain->add_state("x", {}, {});
  auto y = plain->add_state("y", {}, {});
  plain->add_transition(plain, y);
  plain->add_triggered_transition(plain, x, "go");
  plain->set_initial_state(x.get());
  plain->start();
  plain->post_trigger("go");
  EXPECT_TRUE(plain->step_once());
  EXPECT_EQ(plain->current_state(), y.get());
  EXPECT_EQ(take_log(), "");
}

TEST_F(StateMachine, TimedTransitionWaitsForItsDelay) {
  using clock = std::chrono::steady_clock;
  auto machine = std::make_shared<state_machine>();
  auto a = machine->add_state("a", {}, {});
  auto b = machine->add_state("b", {}, {});
  machine->add_timed_transition(machine, b, 100ms);
  machine->set_initial_state(a.get());

  // The delay starts to run somewhere inside start(), so the clock is read on both sides of it.
  // The early check counts from the first reading and the late one from the second.
  const auto before_start = clock::now();
  machine->start();
  const auto after_start = clock::now();
  std::this_thread::sleep_until(before_start + 50ms);
  machine->step_once();
  // The deadline lies at least 100 ms after before_start; only a step that surely ended before it
  // can be held to "not taken", whatever the machine's load.
  if (clock::now() - before_start < 100ms) {
    EXPECT_EQ(machine->current_state(), a.get());
  }

  // The delay runs out no later than 100 ms after after_start, so this leaves a margin of 50 ms.
  std::this_thread::sleep_until(after_start + 150ms);
  machine->step_once();
  EXPECT_EQ(machine->current_state(), b.get());
}

TEST_F(StateMachine, EntryWorkMaySendATriggerToItsOwnMachine) {
  state_machine machine;
  auto a = machine.add_state("a", {}, {});
  auto b = machine.add_state("b", {}, note("b-exit"));
  auto c = machine.add_state("c", note("c-entry"), {});
  machine.set_entry_work(b.get(), [&] {
    note("b-entry")();
    // This call runs inside send_trigger("go") on the same thread, so the machine has to admit a
    // nested call, and b has to be current before its entry work runs. The inner move to c must
    // survive the return of the outer call.
    EXPECT_TRUE(machine.send_trigger("next"));
  });
  machine.add_triggered_transition(a, b, "go");
  machine.add_triggered_transition(b, c, "next");
  machine.set_initial_state(a.get());
  machine.start();

  EXPECT_TRUE(machine.send_trigger("go"));
  EXPECT_EQ(machine.current_state(), c.get());
  EXPECT_EQ(take_works(), (std::vector<std::string>{"b-entry", "b-exit", "c-entry"}));
}

TEST_F(StateMachine, ExceptionFromAWorkReachesTheCallerAndReleasesTheLock) {
  state_machine machine;
  auto a = machine.add_state("a", {}, {});
  auto b = machine.add_state("b", [] { throw std::runtime_error("entry failed"); }, {});
  machine.add_triggered_transition(a, b, "go");
  machine.set_initial_state(a.get());
  machine.start();

  EXPECT_THROW(machine.send_trigger("go"), std::runtime_error);
  // Asked from another thread because a lock still held by this one might let its own holder in
  // again, and the test would then notice nothing.
  auto other = std::async(std::launch::async, [&] { return machine.current_state_name(); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  // The move isn't undone: b became current before its entry work threw.
  EXPECT_EQ(other.get(), "b");
}

TEST_F(StateMachine, TriggersPostedFromManyThreadsAreEachEatenOnce) {
  constexpr int k_posters = 4;
  constexpr int k_per_poster = 10000;
  state_machine machine;
  auto idle = machine.add_state("idle", {}, {});
  machine.set_initial_state(idle.get());
  machine.start();

  std::atomic<int> running{k_posters};
  std::vector<std::thread> posters;
  for (int p = 0; p < k_posters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < k_per_poster; ++i) {
        machine.post_trigger("t" + std::to_string(p) + "-" + std::to_string(i));
      }
      // Counted down after the poster's last trigger, so when the stepper reads 0 the queue has
      // received everything, and 40,000 further steps are enough to drain it.
      --running;
    });
  }
  std::thread stepper([&] {
    while (running > 0) machine.step_once();
    // Whatever is still queued takes at most one step per trigger.
    for (int i = 0; i < k_posters * k_per_poster; ++i) machine.step_once();
  });
  for (auto& poster : posters) poster.join();
  stepper.join();

  std::istringstream lines(take_log());
  std::vector<std::string> eaten;
  const std::string head = "debug|ate current trigger '";
  const std::string tail = "', since there was no associated transition in state 'state_machine'.";
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_GT(line.size(), head.size() + tail.size());
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    eaten.push_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
  }
  ASSERT_EQ(eaten.size(), static_cast<std::size_t>(k_posters * k_per_poster));
  // Each poster's triggers come out in the order it posted them.
  std::vector<int> next(k_posters, 0);
  for (const std::string& trigger : eaten) {
    // In "t2-17" the digit 2 names the poster, so k_posters can't go above 10. The text is then
    // compared with that poster's next expected number, which checks the order within a poster but
    // not between posters.
    const int p = trigger[1] - '0';
    ASSERT_EQ(trigger, "t" + std::to_string(p) + "-" + std::to_string(next[p])) << trigger;
    ++next[p];
  }
}

}  // namespace
