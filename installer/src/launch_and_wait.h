#pragma once
// Bounded waits of the installer engine for the programs it runs (installer::launch_and_wait).
//
// A waiting limit counts in wait steps: a span of n seconds is n steps, one second each unless a
// test shortens the step. When a child outlives its span it is asked to end (SIGTERM), killed
// (SIGKILL) 5 steps later if it is still there, and reaped either way.
//
// The step is process-wide; set_wait_step is for tests and is not meant to race with waits.

#include <chrono>

namespace kelv::compat::utilkit {
struct TimeSpan;
}

namespace kelv::platform {
class Process;
}

namespace kelv::installer {

// The length of one wait step: 1000 ms unless changed.
std::chrono::milliseconds wait_step();
void set_wait_step(std::chrono::milliseconds step);

enum class wait_end {
  exited,    // ended in time by exiting; the status is in the process
  abnormal,  // ended in time otherwise (a signal), or could not be waited for
  stopped,   // outlived its span and was stopped (a warning is logged)
};

// Waits for the spawned child of `process` for at most `span` steps; the child is reaped in every
// case. Blocks the calling thread.
wait_end wait_within(kelv::platform::Process& process, const kelv::compat::utilkit::TimeSpan& span);

}  // namespace kelv::installer
