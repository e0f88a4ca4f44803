#pragma once
// The process's logging controller: one instance per process, held as a shared singleton.
//
//   using Singleton = utils::object_oriented::SharedSingleton<kelv::logging::Controller>;
//   Singleton::createSingleton(kelv::logging::Type::Plain, config);
//   Singleton::s_instance->EnableUserLogging();
//   ...
//   Singleton::destroySingleton();
//
// Construction picks the implementation by Type (Agent: the timed user logging with a one-day
// allowance saved every ten minutes; Plain: user logging without a limit), initialises it and
// takes the logger handler, whose release ends the logging library's process-wide state.
// Destruction turns the loggers off, removes the file sinks and then releases the handler: with
// the default handler the library is shut down and every logger dropped. A caller that passes a
// handler of its own and keeps it decides when that happens.
//
// The forwarding operations add no lock and no check; the implementation orders them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "logging/config.h"
#include "utils/object_oriented.h"

namespace kelv::logging {

class ControllerImplInterface;

// An object whose destruction ends the logging library's process-wide state.
class LoggerHandler {
 public:
  virtual ~LoggerHandler() = default;
};

// Shuts the library down when destroyed: stops the periodic flusher, drops every logger (the
// default logger included) and releases the worker pool. Holders of a logger keep a valid object.
class DefaultLoggerHandler : public LoggerHandler {
 public:
  ~DefaultLoggerHandler() override;
};

class Controller : public utils::object_oriented::SharedSingleton<Controller> {
 public:
  // Throws std::runtime_error "Unknown logging type." for another Type, and whatever the
  // implementation's set-up throws; the library is left alone then.
  Controller(const Type& type, const Config& config, std::function<void()> onExpired = {},
             std::shared_ptr<LoggerHandler> handler = {});
  ~Controller() override;

  void EnableUserLogging();
  void DisableUserLogging();
  bool SaveUserLogs(const std::string& archivePath,
                    const std::vector<std::string>& additionalPaths);
  bool IsUserLoggingEnabled();
  bool IsCfgLoggingEnabled();
  std::vector<kelv::filesystem::path> LogsPaths();

 private:
  std::unique_ptr<ControllerImplInterface> m_impl;
  std::shared_ptr<LoggerHandler> m_handler;
};

}  // namespace kelv::logging
