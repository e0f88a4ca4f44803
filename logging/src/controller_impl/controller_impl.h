#pragma once
// The logging controller's implementation: sets up the process's default logger and the module
// loggers (console sinks, the rotating log file, message filters, levels, pattern, flushing) from
// a Config, switches user logging on and off, saves the logs into a ZIP archive and tells where
// they lie.
//
// Locking: a non-recursive reader/writer lock. InitInternals, EnableUserLogging and
// DisableUserLogging take the writer side; SaveUserLogs, CleanUpLogs, the queries and LogsPaths
// the reader side. Hooks (the protected virtuals) and helpers run under the lock of the operation
// that calls them. Log calls of other threads never take this lock: sink lists change only
// inside each logger's sink set (logging/logger_sinks.h).
//
// Messages are written through the default logger; nothing is written while there is none.

#include <string>
#include <vector>

#include "filesystem/path.h"
#include "logging/config.h"
#include "utils/threading.h"

namespace kelv::logging {

class ControllerImplInterface {
 public:
  virtual ~ControllerImplInterface() = default;
  virtual void EnableUserLogging() = 0;
  virtual void DisableUserLogging() = 0;
  virtual void InitInternals() = 0;
  virtual bool SaveUserLogs(const std::string& archivePath,
                            const std::vector<std::string>& additionalPaths) = 0;
  virtual bool IsUserLoggingEnabled() = 0;
  virtual bool IsCfgLoggingEnabled() = 0;
  virtual std::vector<kelv::filesystem::path> LogsPaths() = 0;
};

class ControllerImpl : public ControllerImplInterface, public utils::threading::RWLock {
 public:
  // Copies the configuration; touches neither the library nor the disk. `consoleLevel` is the
  // level of the standard-error sink while configuration logging is off.
  ControllerImpl(const Config& config, LogLevel consoleLevel);
  // Turns every logger off and removes the file sinks; the loggers stay registered.
  ~ControllerImpl() override;

  void EnableUserLogging() override;
  void DisableUserLogging() override;
  void InitInternals() override;
  // False while user logging is on, for an empty archive path, or when the archive was not
  // written. Unless RemainLogFiles is set, the files packed into the archive (and the empty log
  // files left out of it) are removed afterwards; nothing else is.
  bool SaveUserLogs(const std::string& archivePath,
                    const std::vector<std::string>& additionalPaths) override;
  bool IsUserLoggingEnabled() override;
  bool IsCfgLoggingEnabled() override;
  std::vector<kelv::filesystem::path> LogsPaths() override;

  // Empties the log folder and the given paths; filesystem errors reach the caller.
  virtual void CleanUpLogs(const std::vector<std::string>& additionalPaths);

 protected:
  virtual bool _GetSavedState();
  virtual void _GetSavedStateInner() {}
  virtual void _SaveState() {}
  virtual void _InitUserLogging();
  virtual void _DeinitLogging();

  void _SetupLogging();
  void _StartLogging();
  void _StopLogging();
  void _Flush();
  void _CreateLogFileSinks();
  void _CloseLogFileSinks();
  bool _HasLogFileSink();
  std::vector<kelv::filesystem::path> _LogsPathsInner() const;
  bool _IsCfgLoggingEnabled() const { return _IsFeatureActivated(LoggingEnabled); }
  bool _IsFeatureActivated(const ConfigFlags& flags) const {
    return (m_config.getFeatureFlags() & flags) != 0;
  }

  Config m_config;
  bool m_userLoggingEnabled = false;
  LogLevel m_consoleLevel;
};

}  // namespace kelv::logging
