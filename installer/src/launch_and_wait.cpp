/*
 * Runs one program under a time limit. launch_and_wait opens the executable through
 * checked_executable, spawns it through that object and hands the process to wait_within. That
 * function polls with ended_by, which notices the child's end without reaping it, so that
 * Process::wait alone collects the status. All durations scale with the process-wide wait step.
 */
#include "installer/src/launch_and_wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "compat/utilkit/time_span.h"
#include "filesystem/operations.h"
#include "installer/src/checked_executable.h"
#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "log/log.h"
#include "process/process.h"

namespace kelv::installer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStepsFromTermToKill = 5;

// Atomic, so a read on any thread sees a whole value. One wait reads it several times, and a
// change midway would mix two step lengths.
std::atomic<std::int64_t> g_wait_step_ms{1000};

// Scales a span to real time, with negative seconds taken as 0. At a 10 ms step, 2.5 s becomes 2 *
// 10 ms + 5 ms = 25 ms. The fraction uses long double because its integer product with a 10 s step
// would overflow 64 bits.
std::chrono::nanoseconds span_length(const kelv::compat::utilkit::TimeSpan& span) {
  const std::int64_t step_ns = std::chrono::nanoseconds(wait_step()).count();
  const std::int64_t seconds = std::max<std::int64_t>(span.seconds, 0);
  const std::int64_t nanoseconds = std::clamp<std::int64_t>(span.nanoseconds, 0, 999999999);
  return std::chrono::nanoseconds(
      seconds * step_ns +
      static_cast<std::int64_t>(static_cast<long double>(nanoseconds) * step_ns / 1000000000.0L));
}

// Whether the child has ended (it stays unreaped for Process::wait), polling until `deadline`.
bool ended_by(int pid, Clock::time_point deadline) {
  // A twentieth of the step, held between 1 and 20 ms: the default step gives 50 ms, cut to 20,
  // and a 100 ms step gives 5.
  const auto poll = std::clamp<std::chrono::nanoseconds>(
      wait_step() / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(20));
  for (;;) {
    siginfo_t info{};
    // WNOHANG also returns 0 while the child runs, with si_pid left at zero, hence the fresh
    // `info` and the pid comparison. WNOWAIT keeps the ended child's pid reserved, so a later kill
    // cannot hit an unrelated process.
    const int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (result == 0 && info.si_pid == pid) return true;
    // Not our child (any more): nothing left to wait for here; Process::wait reports it.
    if (result != 0 && errno != EINTR) return true;
    const auto now = Clock::now();
    // The child is examined before the clock, so even a zero span recognises one that has already
    // ended.
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

}  // namespace

std::chrono::milliseconds wait_step() { return std::chrono::milliseconds(g_wait_step_ms.load()); }

void set_wait_step(std::chrono::milliseconds step) { g_wait_step_ms.store(step.count()); }

wait_end wait_within(kelv::platform::Process& process,
                     const kelv::compat::utilkit::TimeSpan& span) {
  const int pid = process.getProcessId();
  // A pid of 0 or below must not reach kill, where it would address a process group or more.
  if (pid <= 0 || ended_by(pid, Clock::now() + span_length(span))) {
    return process.wait() ? wait_end::exited : wait_end::abnormal;
  }

  KELV_LOG_WARN("%s is still running after its time limit of %lld.%09d s; stopping it.\n",
                process.getPath().c_str(), static_cast<long long>(span.seconds),
                static_cast<int>(span.nanoseconds));
  ::kill(pid, SIGTERM);
  if (!ended_by(pid, Clock::now() + wait_step() * kStepsFromTermToKill)) ::kill(pid, SIGKILL);
  process.wait();
  return wait_end::stopped;
}

// `internal` cannot loosen anything: what the engine runs carries this program's own signer
// either way, unless it is a system program that only root can change.
bool installer::launch_and_wait(const CommandLine& command, bool /*internal*/,
                                const std::vector<std::string>& extra,
                                const kelv::compat::utilkit::TimeSpan& span) {
  const std::string& executable = command.executable();
  if (!kelv::filesystem::exists(kelv::filesystem::path(executable))) {
    KELV_LOG_ERROR("Cannot find executable: %s", executable.c_str());
    return false;
  }

  kelv::platform::Process process(executable);
  for (const auto& argument : command.arguments()) process.addArgument(argument);
  for (const auto& argument : extra) process.addArgument(argument);

  std::string why;
  // Checked before anything starts, and spawned through `program` below, so the launch goes by way
  // of the object that was checked.
  const auto program = checked_executable::open(executable, command.is_system(), &why);
  if (!program) {
    KELV_LOG_ERROR("The program is refused: %s\n", why.c_str());
    KELV_LOG_ERROR("Invalid signature for %s. Not executing it.\n", executable.c_str());
    return false;
  }

  KELV_LOG_INFO("Launching: %s\n", process.buildCommandLine().c_str());
  if (!program->spawn(process)) {
    KELV_LOG_ERROR("Failed to start the process.");
    return false;
  }
  // Exiting within the span counts as success whatever the exit code; a signal or a time-out gives
  // false.
  switch (wait_within(process, span)) {
    case wait_end::exited:
      return true;
    case wait_end::abnormal:
      KELV_LOG_ERROR("Something bad happened: status:%d exit code:%d\n", 0,
                     process.getReturnCode());
      return false;
    case wait_end::stopped:
      break;
  }
  return false;
}

}  // namespace kelv::installer
