/*
 * Turns a Type into one implementation object and passes the public calls on to it. The
 * constructor initialises that object before it settles m_handler, so a failed set-up never
 * creates a default handler whose destruction would shut the library down.
 */
#include "controller/controller.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "controller_impl/controller_impl.h"
#include "controller_impl_agent/controller_impl_agent.h"

namespace kelv::logging {
namespace {

// Both values are in seconds.
constexpr std::uint64_t kUserLoggingDuration = 86400;
constexpr std::uint64_t kSavePeriod = 600;

}  // namespace

DefaultLoggerHandler::~DefaultLoggerHandler() {
  // An exception leaving a destructor would end the process, so it stops here.
  try {
    spdlog::shutdown();
  } catch (...) {
  }
}

Controller::Controller(const Type& type, const Config& config, std::function<void()> onExpired,
                       std::shared_ptr<LoggerHandler> handler) {
  switch (type) {
    case Type::Agent:
      m_impl = std::make_unique<ControllerImplAgent>(config, kUserLoggingDuration, kSavePeriod,
                                                     std::move(onExpired));
      break;
    // onExpired is not used for this type, which has no time limit.
    case Type::Plain:
      m_impl = std::make_unique<ControllerImpl>(config, LogLevel::Error);
      break;
    default:
      throw std::runtime_error("Unknown logging type.");
  }
  m_impl->InitInternals();
  m_handler = handler ? std::move(handler) : std::make_shared<DefaultLoggerHandler>();
}

Controller::~Controller() {
  // Members are destroyed in reverse order of declaration, which would release the handler first;
  // the explicit resets let the implementation finish while the library is still up.
  m_impl.reset();
  m_handler.reset();
}

void Controller::EnableUserLogging() { m_impl->EnableUserLogging(); }

void Controller::DisableUserLogging() { m_impl->DisableUserLogging(); }

bool Controller::SaveUserLogs(const std::string& archivePath,
                              const std::vector<std::string>& additionalPaths) {
  return m_impl->SaveUserLogs(archivePath, additionalPaths);
}

bool Controller::IsUserLoggingEnabled() { return m_impl->IsUserLoggingEnabled(); }

bool Controller::IsCfgLoggingEnabled() { return m_impl->IsCfgLoggingEnabled(); }

std::vector<kelv::filesystem::path> Controller::LogsPaths() { return m_impl->LogsPaths(); }

}  // namespace kelv::logging
