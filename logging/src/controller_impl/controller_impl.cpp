#include "controller_impl/controller_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "filesystem/operations.h"
#include "log/log.h"
#include "logging/filtered_log_sink.h"
#include "logging/logger_sinks.h"
#include "logging/module_logger.h"
#include "logging_helper/logging_helper.h"

namespace fs = kelv::filesystem;

namespace kelv::logging {
namespace {

using RotatingSink = spdlog::sinks::rotating_file_sink<std::mutex>;

constexpr std::size_t kMaxLogFileSize = 10485760;
constexpr std::size_t kMaxRotatedFiles = 3;

spdlog::level::level_enum toLibraryLevel(LogLevel level) {
  switch (level) {
    case LogLevel::Warning:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    default:
      return spdlog::level::info;
  }
}

bool isLogFileSink(const SinkPtr& sink) {
  return std::dynamic_pointer_cast<RotatingSink>(sink) ||
         std::dynamic_pointer_cast<FilteredLogSink>(sink);
}

// Sink-list changes of one logger: inside its sink set when it carries one, else on its own list
// (a logger made outside this package, which is safe only while nobody logs through it).
void clearSinks(spdlog::logger& logger) {
  if (auto set = sinkSetOf(logger)) return set->clear();
  logger.sinks().clear();
}

void addSink(spdlog::logger& logger, const SinkPtr& sink) {
  if (auto set = sinkSetOf(logger)) return set->add_sink(sink);
  logger.sinks().push_back(sink);
}

void addFileSinkUnlessPresent(spdlog::logger& logger, const SinkPtr& sink) {
  if (auto set = sinkSetOf(logger)) {
    set->addUnless(sink, isLogFileSink);
    return;
  }
  auto& sinks = logger.sinks();
  if (std::none_of(sinks.begin(), sinks.end(), isLogFileSink)) sinks.push_back(sink);
}

void removeFileSinks(spdlog::logger& logger) {
  if (auto set = sinkSetOf(logger)) return set->removeIf(isLogFileSink);
  auto& sinks = logger.sinks();
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(), isLogFileSink), sinks.end());
}

SinkPtr findFileSink(const spdlog::logger& logger) {
  for (const auto& sink : effectiveSinks(logger)) {
    if (isLogFileSink(sink)) return sink;
  }
  return nullptr;
}

// The default logger, made to carry a sink set. spdlog's own initial default logger (and any
// other one without a set) is replaced once by a logger of the same name that carries one; holders
// of the old logger keep a valid object. Without any default logger, "ControllerImplLogger" is
// created and installed.
std::shared_ptr<spdlog::logger> preparedDefaultLogger() {
  auto current = spdlog::default_logger();
  if (current && sinkSetOf(*current)) return current;
  auto replacement = makeLoggerWithSinkSet(current ? current->name() : "ControllerImplLogger");
  if (current) {
    replacement->set_level(current->level());
    replacement->flush_on(current->flush_level());
  }
  spdlog::set_default_logger(replacement);
  return replacement;
}

// True when `folder` and each of its ancestors is a real folder (not a link) owned by root that
// no one else may write to, sticky folders excepted.
bool rootOnlyFolderChain(const std::filesystem::path& folder) {
  std::filesystem::path current = folder;
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (!current.has_relative_path()) return true;
    current = current.parent_path();
  }
}

// As root: creates the missing folders with 0755 below a root-only ancestor chain and checks the
// whole chain afterwards, so that nobody else can put a link where the log file is opened.
bool prepareRootLogFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = folder;
  struct stat st {};
  while (current.has_relative_path() && ::lstat(current.c_str(), &st) != 0 && errno == ENOENT) {
    missing.push_back(current);
    current = current.parent_path();
  }
  if (!rootOnlyFolderChain(current)) return false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return false;
    ::chmod(it->c_str(), 0755);
  }
  return rootOnlyFolderChain(folder);
}

}  // namespace

ControllerImpl::ControllerImpl(const Config& config, LogLevel consoleLevel)
    : m_config(config), m_consoleLevel(consoleLevel) {}

ControllerImpl::~ControllerImpl() {
  try {
    _StopLogging();
    _CloseLogFileSinks();
  } catch (...) {
  }
}

void ControllerImpl::InitInternals() {
  utils::threading::WriterLockGuard guard(*this);
  m_userLoggingEnabled = _GetSavedState();
  _SetupLogging();
  _StopLogging();
  if (_IsCfgLoggingEnabled()) {
    _StartLogging();
  } else if (m_userLoggingEnabled) {
    _InitUserLogging();
  }
}

bool ControllerImpl::_GetSavedState() {
  try {
    if (fs::exists(fs::path(m_config.getUserLogsFilePath()))) {
      _GetSavedStateInner();
      return true;
    }
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Error message: '%s'", e.what());
  }
  return false;
}

void ControllerImpl::_InitUserLogging() { _StartLogging(); }

void ControllerImpl::_DeinitLogging() {
  _StopLogging();
  _CloseLogFileSinks();
}

void ControllerImpl::_SetupLogging() {
  auto defaultLogger = preparedDefaultLogger();
  auto stdoutSink =
      std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
  stdoutSink->set_level(spdlog::level::warn);
  auto stderrSink =
      std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic);
  stderrSink->set_level(_IsCfgLoggingEnabled() ? spdlog::level::debug
                                               : toLibraryLevel(m_consoleLevel));
  const bool console = _IsFeatureActivated(LoggingToConsole);

  clearSinks(*defaultLogger);
  if (console) addSink(*defaultLogger, stderrSink);
  for (const auto& name : kModuleLoggerNames) {
    auto module = getModuleLogger(name);
    clearSinks(*module);
    if (console) addSink(*module, stdoutSink);
  }

  if (m_userLoggingEnabled || (_IsFeatureActivated(LoggingToFile) && _IsCfgLoggingEnabled())) {
    _CreateLogFileSinks();
  }
  if (_IsFeatureActivated(PeriodicFlush)) {
    spdlog::flush_every(std::chrono::seconds(1));
    defaultLogger->flush_on(spdlog::level::err);
  }
  if (auto flushLevel = m_config.getFlushLevel()) {
    defaultLogger->flush_on(toLibraryLevel(*flushLevel));
  }
  spdlog::set_pattern(m_config.getLogMessagePattern(), spdlog::pattern_time_type::local);
  KELV_LOG_INFO("Logging to: %s", m_config.getLogFilePath().c_str());
}

void ControllerImpl::_StartLogging() { spdlog::set_level(spdlog::level::trace); }

void ControllerImpl::_StopLogging() {
  spdlog::set_level(spdlog::level::off);
  _Flush();
}

void ControllerImpl::_Flush() {
  if (auto defaultLogger = spdlog::default_logger()) defaultLogger->flush();
}

bool ControllerImpl::_HasLogFileSink() {
  auto defaultLogger = spdlog::default_logger();
  return defaultLogger && findFileSink(*defaultLogger);
}

void ControllerImpl::_CreateLogFileSinks() {
  auto defaultLogger = spdlog::default_logger();
  if (!defaultLogger) return;
  SinkPtr fileSink = findFileSink(*defaultLogger);
  if (!fileSink) {
    try {
      const fs::path file = fs::absolute(fs::path(m_config.getLogFilePath()));
      const fs::path folder = file.parent_path();
      if (::geteuid() == 0) {
        // Links at the file or in place of the folder go; then the folder chain must be
        // root's alone, so that nobody can plant a link between here and the library's open by
        // name (or its rotation renames).
        std::error_code ec;
        if (fs::is_symlink(file, ec)) fs::remove(file, ec);
        if (fs::is_symlink(folder, ec)) fs::remove(folder, ec);
        if (!prepareRootLogFolder(std::filesystem::path(folder.string()))) {
          KELV_LOG_ERROR("Error creating log directory: %s", folder.string().c_str());
          return;
        }
      } else if (!fs::exists(folder) && !fs::create_directories(folder)) {
        KELV_LOG_ERROR("Error creating log directory: %s", folder.string().c_str());
        return;
      }
    } catch (const fs::filesystem_error& e) {
      KELV_LOG_ERROR("Error creating log directory: %s", e.what());
      return;
    }
    try {
      auto rotating = std::make_shared<RotatingSink>(m_config.getLogFilePath(), kMaxLogFileSize,
                                                     kMaxRotatedFiles, false);
      rotating->set_pattern(m_config.getLogMessagePattern());
      fileSink = rotating;
      if (!m_config.getMessageFilterFunctions().empty()) {
        fileSink = std::make_shared<FilteredLogSink>(rotating, m_config.getMessageFilterFunctions(),
                                                     m_config.getLogMessagePattern());
      }
    } catch (const spdlog::spdlog_ex& e) {
      KELV_LOG_ERROR("Error creating file sink: %s", e.what());
      return;
    }
    addFileSinkUnlessPresent(*defaultLogger, fileSink);
  }
  for (const auto& name : kModuleLoggerNames) {
    addFileSinkUnlessPresent(*getModuleLogger(name), fileSink);
  }
}

void ControllerImpl::_CloseLogFileSinks() {
  if (auto defaultLogger = spdlog::default_logger()) removeFileSinks(*defaultLogger);
  for (const auto& name : kModuleLoggerNames) removeFileSinks(*getModuleLogger(name));
}

void ControllerImpl::EnableUserLogging() {
  utils::threading::WriterLockGuard guard(*this);
  if (!m_userLoggingEnabled) {
    m_userLoggingEnabled = true;
    _CreateLogFileSinks();
    // Loggers are off until user logging starts: raise them first so that what the save writes
    // is not lost.
    if (!_IsCfgLoggingEnabled()) _StartLogging();
    _SaveState();
  } else if (!_HasLogFileSink()) {
    // A file sink that could not be made before (folder missing, disk full) is tried again.
    _CreateLogFileSinks();
  }
  if (!_IsCfgLoggingEnabled()) {
    _InitUserLogging();
    KELV_LOG_INFO("Logging enabled by user");
  }
}

void ControllerImpl::DisableUserLogging() {
  utils::threading::WriterLockGuard guard(*this);
  if (!m_userLoggingEnabled && !_IsCfgLoggingEnabled()) return;
  m_userLoggingEnabled = false;
  if (!_IsCfgLoggingEnabled()) {
    KELV_LOG_INFO("Logging disabled by user");
    _DeinitLogging();
  }
  _Flush();
}

bool ControllerImpl::SaveUserLogs(const std::string& archivePath,
                                  const std::vector<std::string>& additionalPaths) {
  utils::threading::ReaderLockGuard guard(*this);
  if (m_userLoggingEnabled || archivePath.empty()) return false;
  try {
    const auto paths = LoggingHelper::MergePaths(_LogsPathsInner(), additionalPaths);
    LoggingHelper::ArchivedFiles archived;
    const bool written = LoggingHelper::ArchiveLogs(paths, archivePath, archived);
    if (written && !_IsFeatureActivated(RemainLogFiles)) {
      // Only what reached the archive (and the empty files it leaves out) goes; files that could
      // not be packed, plain-file extra paths and the archive itself stay.
      const fs::path archive(archivePath);
      for (const auto* list : {&archived.packed, &archived.empty}) {
        for (const auto& file : *list) {
          std::error_code ec;
          if (fs::equivalent(file, archive, ec)) continue;
          LoggingHelper::RemoveFSItem(file.string());
        }
      }
    }
    return written;
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Controller::SaveUserLogs(): failed to save logs. Error: '%s'", e.what());
    return false;
  }
}

void ControllerImpl::CleanUpLogs(const std::vector<std::string>& additionalPaths) {
  utils::threading::ReaderLockGuard guard(*this);
  for (const auto& path : LoggingHelper::MergePaths(_LogsPathsInner(), additionalPaths)) {
    LoggingHelper::CleanDirectory(path);
  }
}

std::vector<fs::path> ControllerImpl::_LogsPathsInner() const {
  if (m_config.getComponent().empty()) return {};
  return {fs::path(m_config.getLogFilePath()).parent_path()};
}

std::vector<fs::path> ControllerImpl::LogsPaths() {
  utils::threading::ReaderLockGuard guard(*this);
  return _LogsPathsInner();
}

bool ControllerImpl::IsUserLoggingEnabled() {
  utils::threading::ReaderLockGuard guard(*this);
  return m_userLoggingEnabled;
}

bool ControllerImpl::IsCfgLoggingEnabled() {
  utils::threading::ReaderLockGuard guard(*this);
  return _IsCfgLoggingEnabled();
}

}  // namespace kelv::logging
