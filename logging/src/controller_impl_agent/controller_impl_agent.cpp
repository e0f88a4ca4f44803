/*
 * Runs user logging against a budget of seconds. A countdown measures the current stretch, and a
 * periodic save moves the measured seconds into the elapsed and remaining totals, then writes the
 * elapsed total to disk. At start-up the base class calls back into this class to load that total,
 * so the countdown resumes with what is left. The totals share the base's lock with the on/off
 * flag; timer callbacks take it by polling, so they can give up while their timer is being
 * stopped.
 */
#include "controller_impl_agent/controller_impl_agent.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "filesystem/file_io.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "logging_helper/logging_helper.h"

namespace fs = kelv::filesystem;
using utils::error_handling::Error;
using utils::error_handling::Expected;

namespace kelv::logging {
namespace {

// The saved seconds as an unsigned count: integers modulo 2^64, floating point truncated toward
// zero and clamped to the unsigned range.
std::uint64_t toSeconds(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative count wraps to a huge one: -1 becomes 2^64 - 1, which _GetSavedStateInner then
  // treats as a used-up budget.
  if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  const double seconds = std::trunc(value.get<double>());
  if (!(seconds > 0)) return 0;
  // The constant is 2^64; converting a double that large to the integer type would be undefined
  // behaviour.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

// Counts a scope in which a timer is stopped or restarted.
class Changing {
 public:
  // A counter rather than a flag, because scopes on different threads may overlap: waiting
  // callbacks must keep giving up until the last scope has ended.
  explicit Changing(std::atomic<int>& counter) : m_counter(counter) { ++m_counter; }
  ~Changing() { --m_counter; }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;

 private:
  std::atomic<int>& m_counter;
};

}  // namespace

// The whole duration counts as remaining until a saved state is loaded. The save period is given
// in seconds and converted to milliseconds for the timer.
ControllerImplAgent::ControllerImplAgent(const Config& config, std::uint64_t duration,
                                         std::uint64_t savePeriod, std::function<void()> onExpired)
    : ControllerImpl(config, LogLevel::Error),
      m_onExpired(std::move(onExpired)),
      m_userLogTimer([this] { _OnCountdownExpired(); }, UserLogTimer::kTimerName),
      m_remainingTime(duration),
      m_duration(duration),
      m_savePeriod(savePeriod),
      m_saveTimer(
          std::chrono::milliseconds(savePeriod * 1000), [this] { SaveState(); },
          kSaveStateTimerName, false) {}

ControllerImplAgent::~ControllerImplAgent() {
  {
    // Taking the writer side waits for a save already in progress. The block then releases the
    // lock before the timers are stopped.
    utils::threading::WriterLockGuard guard(*this);
    m_destroying = true;
  }
  // Outside the lock: a save or an expiry waiting for it now sees the flag and returns.
  _StopSaveTimer();
  _StopCountdown();
}

// Polls instead of blocking, since the thread stopping the timer may hold this lock while it waits
// for the callback to finish. On true the caller owns the lock and must release it with the same
// `shared` value.
bool ControllerImplAgent::_LockFromTimer(bool shared, const std::atomic<int>& cancel) {
  while (!TryAcquire(shared)) {
    if (cancel.load() != 0 || m_destroying.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag is set under the writer lock, so this check is conclusive: if it is still false here,
  // the destructor cannot get past its own lock until the caller releases this one.
  if (m_destroying.load()) {
    Release(shared);
    return false;
  }
  return true;
}

void ControllerImplAgent::_StopSaveTimer() {
  Changing changing(m_saveTimerChanging);
  m_saveTimer.Stop();
}

void ControllerImplAgent::_StartSaveTimer() {
  Changing changing(m_saveTimerChanging);
  m_saveTimer.Start(std::chrono::milliseconds(0));
}

void ControllerImplAgent::_StopCountdown() {
  Changing changing(m_countdownChanging);
  m_userLogTimer.Stop();
}

void ControllerImplAgent::_RestartCountdown(std::uint64_t seconds) {
  Changing changing(m_countdownChanging);
  m_userLogTimer.Restart(seconds);
}

void ControllerImplAgent::SaveState() {
  if (!_LockFromTimer(false, m_saveTimerChanging)) return;
  if (m_userLoggingEnabled) {
    _SaveState();
  } else {
    // Switched off meanwhile: a save timer left running stops itself.
    m_saveTimer.Stop();
  }
  Release(false);
}

void ControllerImplAgent::_OnCountdownExpired() {
  if (!_LockFromTimer(true, m_countdownChanging)) return;
  const bool on = m_userLoggingEnabled;
  // Released before the callback because the lock is not recursive and the owner may call
  // DisableUserLogging from there, which takes the writer side.
  Release(true);
  if (on && m_onExpired) m_onExpired();
}

void ControllerImplAgent::_ResetTimerValues() {
  m_remainingTime = m_duration;
  m_elapsedTime = 0;
}

// Expects the writer lock to be held: it changes the totals and may stop or restart timers.
// Exceptions are logged and go no further, so a failed write does not end user logging.
void ControllerImplAgent::_SaveState() {
  try {
    // With less than one period left, the countdown ends before another save would be due. The
    // test uses the remaining time from before this save's seconds are subtracted.
    if (m_remainingTime < m_savePeriod) _StopSaveTimer();
    // A countdown that ran out is counted whole: the remaining time reaches 0 and nothing
    // starts again. Once it is 0 there is nothing left to count, also for a save that comes
    // late, after the countdown ran out and was counted.
    const std::uint64_t elapsed = m_remainingTime == 0         ? 0
                                  : m_userLogTimer.HasRunOut() ? m_userLogTimer.IntervalSeconds()
                                                               : m_userLogTimer.ElapsedSeconds();
    // With a duration of 100, a period of 30 and logging left on, saves at 30, 60 and 90 leave 70,
    // 40 and 10. The save at 120 finds the countdown run out, adds its interval of 10 and ends at
    // 100 elapsed, 0 left.
    m_elapsedTime += elapsed;
    if (m_remainingTime > elapsed) {
      m_remainingTime -= elapsed;
      // Restarted so that the next save counts only the seconds after this one; otherwise the same
      // stretch would be added twice.
      _RestartCountdown(m_remainingTime);
    } else {
      m_remainingTime = 0;
    }
    KELV_LOG_INFO(
        "User logs enabled for %llu seconds; %llu seconds left; total duration is %llu "
        "seconds",
        static_cast<unsigned long long>(m_elapsedTime),
        static_cast<unsigned long long>(m_remainingTime),
        static_cast<unsigned long long>(m_duration));
    nlohmann::json state = nlohmann::json::object();
    state[kElapsedTimeJsonKey] = m_elapsedTime;
    const std::string text = state.dump(2);

    const std::string& file = m_config.getUserLogsFilePath();
    // The totals are already updated, so a failure from here on costs only this write; the next
    // successful save stores the full sum.
    if (file.empty()) {
      KELV_LOG_ERROR("User logs path is empty.");
      return;
    }
    const fs::path folder = fs::path(file).parent_path();
    // A bare file name has an empty parent and needs no folder created.
    if (!folder.string().empty() && !fs::exists(folder)) {
      try {
        if (!fs::create_directories(folder)) {
          KELV_LOG_ERROR("User logs path not available.");
          return;
        }
      } catch (const fs::filesystem_error& e) {
        KELV_LOG_ERROR("Error creating log directory: %s", e.what());
        return;
      }
    }
    _WriteStateFile(text);
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Failed to save state. Error: '%s'", e.what());
  }
}

void ControllerImplAgent::_WriteStateFile(const std::string& text) {
  // A new file with a random name beside the state file, renamed over it: a process killed
  // mid-write leaves the previous state whole.
  const std::string& file = m_config.getUserLogsFilePath();
  const auto slash = file.find_last_of('/');
  // The slash stays in the folder part, so "/state.json" splits into "/" and "state.json"; a bare
  // name uses the current folder.
  const std::string folder_path = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? file : file.substr(slash + 1);
  const kelv::compat::unique_fd folder(
      ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kelv::compat::file_replacement replacement(folder.get());
  std::error_code ec;
  if (!folder || !replacement.create("." + leaf + ".", 0600, ec)) {
    const std::string reason = folder ? ec.message() : std::strerror(errno);
    throw std::runtime_error("cannot create a file beside " + file + ": " + reason);
  }
  if (!replacement.write(text, ec) ||
      !replacement.commit(leaf, kelv::compat::sync_rule::durable, ec)) {
    throw std::runtime_error("cannot write " + file + ": " + ec.message());
  }
}

// A returned error is only logged, and user logging still counts as on. Malformed JSON throws
// instead, which _GetSavedState in the base catches and reports as no saved state.
Expected<std::uint64_t, Error> ControllerImplAgent::_GetElapsedTimeFromFile() {
  const fs::path file(m_config.getUserLogsFilePath());
  if (!fs::exists(file)) return Error{"Could not open user logs.", 0};
  std::optional<std::string> text = fs::bin_read(file);
  if (!text) return Error{"Could not read user logs.", 0};
  const nlohmann::json state = nlohmann::json::parse(*text);
  if (!state.is_object() || !state.contains(kElapsedTimeJsonKey)) {
    return Error{"Could not find elapsed time in user logs.", 0};
  }
  const nlohmann::json& value = state.at(kElapsedTimeJsonKey);
  if (!value.is_number()) return Error{"Elapsed time in user logs is not a number.", 0};
  return toSeconds(value);
}

void ControllerImplAgent::_GetSavedStateInner() {
  auto saved = _GetElapsedTimeFromFile();
  if (saved.HasError()) {
    KELV_LOG_ERROR("Error getting saved state: %s", saved.GetError().message.c_str());
    return;
  }
  m_elapsedTime = saved.Value();
  // Clamped because the unsigned subtraction would wrap: with a duration of 3600, 600 elapsed
  // leaves 3000 and 4000 leaves 0.
  m_remainingTime = m_elapsedTime > m_duration ? 0 : m_duration - m_elapsedTime;
}

void ControllerImplAgent::_InitUserLogging() {
  ControllerImpl::_InitUserLogging();
  m_userLogTimer.Start(m_remainingTime);
  _StartSaveTimer();
}

void ControllerImplAgent::DisableUserLogging() {
  // The timers go first, outside the lock: the countdown's thread may be in the owner's callback
  // and the save timer's thread may wait for the lock.
  _StopCountdown();
  _StopSaveTimer();
  utils::threading::WriterLockGuard guard(*this);
  // Reset even when the early return below is taken, so the next switch-on starts with the full
  // duration.
  _ResetTimerValues();
  if (!m_userLoggingEnabled && !_IsCfgLoggingEnabled()) return;
  if (m_userLoggingEnabled) {
    m_userLoggingEnabled = false;
    // The file must go, since its mere existence turns user logging on again at the next
    // InitInternals.
    LoggingHelper::RemoveFSItem(m_config.getUserLogsFilePath());
  }
  if (!_IsCfgLoggingEnabled()) {
    KELV_LOG_INFO("Logging disabled by user");
    _DeinitLogging();
  }
  _CopyConfigFiles();
  _Flush();
}

void ControllerImplAgent::_CopyConfigFiles() {
  const fs::path target = fs::path(m_config.getLogFilePath()).parent_path();
  for (const auto& entry : m_config.getAdditionalFilesToCapture()) {
    const fs::path source(entry);
    // Caught per entry, so one file that cannot be copied does not keep the rest from being tried.
    // Entries that are neither regular file nor folder are skipped.
    try {
      if (fs::is_regular_file(source)) {
        LoggingHelper::CopyFileTo(source, target / source.filename());
      } else if (fs::is_directory(source)) {
        LoggingHelper::CopyFilesTo(source, target);
      }
    } catch (const fs::filesystem_error& e) {
      KELV_LOG_ERROR("%s", e.what());
    }
  }
}

}  // namespace kelv::logging
