/*
 * Fills in the parts of the logging configuration that need work: collecting message filters and
 * deriving a default log path from the temporary folder, product, component, time and process id.
 * The path is computed once and stored, so later readers see the same file name.
 */
#include "logging/config.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "filesystem/operations.h"
#include "utils/string.h"

namespace kelv::logging {

Config::Config(const std::string& component, const std::string& product, const ConfigFlags& flags,
               const std::string& logFilePath, const std::string& userLogsFilePath,
               const std::vector<std::string>& additionalFilesToCapture, LogLevel defaultLogLevel,
               const std::string& logMessagePattern)
    : m_flags(flags),
      m_component(component),
      m_product(product),
      m_logFilePath(logFilePath),
      m_additionalFilesToCapture(additionalFilesToCapture),
      m_userLogsFilePath(userLogsFilePath),
      m_defaultLogLevel(defaultLogLevel),
      m_logMessagePattern(logMessagePattern) {
  // Runs in the body because the default path is built from the product and component members,
  // which must be set first.
  if (m_logFilePath.empty()) setDefaultLogFilePath();
}

void Config::addMessageFilterFunction(const MessageFilter& filter) {
  m_messageFilters.push_back(filter);
}

void Config::addMessageFilterFunctions(const MessageFilters& filters) {
  m_messageFilters.insert(m_messageFilters.end(), filters.begin(), filters.end());
}

std::string Config::createFileName(const std::string& name) {
  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::tm utc{};
  // The reentrant form writes into the local struct, so threads do not share a buffer.
  gmtime_r(&now, &utc);
  // The stamp takes 15 characters plus the terminator.
  char stamp[32] = {};
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &utc);
  return utils::string::Format("%s-%s-%ld.log", stamp, name.c_str(), static_cast<long>(::getpid()));
}

// Replaces any path already set; a call in a later second yields a different file name.
void Config::setDefaultLogFilePath() {
  const kelv::filesystem::path folder = kelv::filesystem::temp_directory_path();
  const std::string folderName =
      utils::string::Format("com.kelv.%s.%s.logs", m_product.c_str(), m_component.c_str());
  m_logFilePath = (folder / folderName / createFileName(m_component)).string();
}

}  // namespace kelv::logging
