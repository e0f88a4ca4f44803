#pragma once
// The timed user-logging controller: user logging that runs for a limited total time, counted in
// a small JSON state file ({"elapsedTime": seconds} at the configuration's user-logs path) so that
// it survives restarts. While that file exists user logging counts as on. When the time is used
// up the owner's expiry callback runs on the countdown's thread, without any lock held; it may
// call back into the controller. Switching user logging off deletes the state file and copies
// the configuration's additional files into the log folder.
//
// Threads: the save timer's thread ("(Periodic Timer) SaveStateTimer") saves every save period;
// the countdown's thread ("(Single Shot Timer) UserLogTimer") runs the expiry callback. No timer
// thread is ever waited for while this object's lock is held by the waiting thread in a way the
// timer thread depends on: a save or an expiry that finds its timer being stopped, user logging
// off, or the object being destroyed returns without touching it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "controller_impl/controller_impl.h"
#include "timer/timer.h"
#include "user_log_timer/user_log_timer.h"
#include "utils/expected.h"

namespace kelv::logging {

class ControllerImplAgent : public ControllerImpl {
 public:
  static constexpr const char* kSaveStateTimerName = "SaveStateTimer";

  // Reads no file and starts no timer; InitInternals restores the saved state.
  ControllerImplAgent(const Config& config, std::uint64_t duration, std::uint64_t savePeriod,
                      std::function<void()> onExpired);
  // Stops both timers (waiting for their threads) and saves nothing.
  ~ControllerImplAgent() override;

  void DisableUserLogging() override;

  // Moves the seconds counted by the countdown into the saved state and writes the state file.
  // The save timer's callback.
  void SaveState();

 protected:
  void _GetSavedStateInner() override;
  void _SaveState() override;
  void _InitUserLogging() override;

 private:
  void _ResetTimerValues();
  void _CopyConfigFiles();
  utils::error_handling::Expected<std::uint64_t, utils::error_handling::Error>
  _GetElapsedTimeFromFile();
  void _WriteStateFile(const std::string& text);
  void _OnCountdownExpired();
  // Stop or (re)start the save timer / countdown so that a callback of theirs that waits for
  // this object's lock gives up instead of blocking the thread that waits for it.
  void _StopSaveTimer();
  void _StartSaveTimer();
  void _StopCountdown();
  void _RestartCountdown(std::uint64_t seconds);
  // Takes the lock unless `cancel` becomes non-zero or the object is being destroyed first.
  bool _LockFromTimer(bool shared, const std::atomic<int>& cancel);

  std::function<void()> m_onExpired;
  std::atomic<int> m_saveTimerChanging{0};
  std::atomic<int> m_countdownChanging{0};
  std::atomic<bool> m_destroying{false};
  UserLogTimer m_userLogTimer;
  std::uint64_t m_remainingTime;
  std::uint64_t m_duration;
  std::uint64_t m_elapsedTime = 0;
  std::uint64_t m_savePeriod;
  utils::timer::Periodic m_saveTimer;
};

}  // namespace kelv::logging
