#pragma once
// The logging configuration record of a process and the small enumerations the logging package
// shares.
//
// A process builds one Config at start-up and hands it to the logging controller, which keeps its
// own copy. The record also fixes the default log folder and the log-file name, which other
// components rely on (Config::createFileName, getLogFilePath).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelv::logging {

// Which outputs a controller sets up; 0 means none. Combine with | and |=.
enum ConfigFlags : std::uint32_t {
  LoggingEnabled = 0x01,    // configuration logging: trace from start-up, stderr sink at debug
  LoggingToFile = 0x02,     // with LoggingEnabled, the log-file sink is created at start-up
  LoggingToConsole = 0x04,  // console sinks: stderr on the default logger, stdout on modules
  PeriodicFlush = 0x08,     // flush every logger once a second; default logger at err at once
  RemainLogFiles = 0x20,    // keep the log files after the user logs were saved
};

constexpr ConfigFlags operator|(ConfigFlags a, ConfigFlags b) {
  return static_cast<ConfigFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr ConfigFlags operator|=(ConfigFlags& a, ConfigFlags b) { return a = a | b; }

// 0 info, 1 warn, 2 err; any other value counts as info where it becomes a library level.
enum class LogLevel : std::int32_t { Info = 0, Warning = 1, Error = 2 };

// The controller kind: 0 the timed user-logging agent, 1 the plain controller.
enum class Type : std::int32_t { Agent = 0, Plain = 1 };

// A message filter may rewrite the text of one log message in place; a text left empty suppresses
// the message.
using MessageFilter = std::function<void(std::string&)>;
using MessageFilters = std::vector<MessageFilter>;

// Member name of the user-logging state file.
inline constexpr const char* kElapsedTimeJsonKey = "elapsedTime";

// The module loggers that are configured together with the default logger.
inline const std::vector<std::string> kModuleLoggerNames = {"router", "provider_applications"};

class Config {
 public:
  // The suite's standard line pattern; times in it are local.
  static inline const std::string s_default_log_message_pattern =
      "[%Y-%m-%d] [%T.%e] [%n:%t] [%l] [%s:%#] [%o ms] %v";

  // An empty `logFilePath` is replaced by the default path (setDefaultLogFilePath), which may
  // throw kelv::filesystem::filesystem_error when the temporary folder cannot be determined. Any
  // other path is kept as given; nothing is checked or created here.
  Config(const std::string& component, const std::string& product, const ConfigFlags& flags,
         const std::string& logFilePath, const std::string& userLogsFilePath,
         const std::vector<std::string>& additionalFilesToCapture, LogLevel defaultLogLevel,
         const std::string& logMessagePattern);

  ConfigFlags getFeatureFlags() const { return m_flags; }
  const std::string& getComponent() const { return m_component; }
  const std::string& getProduct() const { return m_product; }
  const std::string& getLogFilePath() const { return m_logFilePath; }
  const std::vector<std::string>& getAdditionalFilesToCapture() const {
    return m_additionalFilesToCapture;
  }
  const std::string& getUserLogsFilePath() const { return m_userLogsFilePath; }
  LogLevel getDefaultLogLevel() const { return m_defaultLogLevel; }
  void setDefaultLogLevel(LogLevel level) { m_defaultLogLevel = level; }
  std::optional<LogLevel> getFlushLevel() const { return m_flushLevel; }
  void setFlushLevel(LogLevel level) { m_flushLevel = level; }
  std::string getLogMessagePattern() const { return m_logMessagePattern; }
  void setLogMessagePattern(const std::string& pattern) { m_logMessagePattern = pattern; }
  const MessageFilters& getMessageFilterFunctions() const { return m_messageFilters; }
  void addMessageFilterFunction(const MessageFilter& filter);
  void addMessageFilterFunctions(const MessageFilters& filters);

  // "<UTC time %Y%m%dT%H%M%S>-<name>-<process id>.log" for the current second.
  static std::string createFileName(const std::string& name);

  // <temporary folder>/com.kelv.<product>.<component>.logs/createFileName(component).
  void setDefaultLogFilePath();

 private:
  ConfigFlags m_flags;
  std::string m_component;
  std::string m_product;
  std::string m_logFilePath;
  std::vector<std::string> m_additionalFilesToCapture;
  std::string m_userLogsFilePath;
  LogLevel m_defaultLogLevel;
  std::string m_logMessagePattern;
  std::optional<LogLevel> m_flushLevel;
  MessageFilters m_messageFilters;
};

}  // namespace kelv::logging
