#include "InstallArguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "DialogSupport.h"
#include "compat/core/host.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "compat/foundation/string_template.h"
#include "compat/systemconfiguration/console.h"
#include "filesystem/file_io.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "utils/string.h"

namespace fs = kelv::filesystem;

namespace {

constexpr char kBoolValues[] = "CMDLINE_INSTALLER_ARG_BOOL_POSSIBLE_VALUES";
constexpr char kFilePathValue[] = "CMDLINE_INSTALLER_ARG_FILE_PATH_VALUE";

std::vector<Arg> optionTable(bool hasOfflineArchive) {
  const std::string permissionDefault = hasOfflineArchive ? "No" : "Yes";
  const std::vector<std::string> yesNo = {"Yes", "No"};
  const std::string boolValues = localizedText(kBoolValues);
  const auto permission = [&](const char* name, const char* description,
                              const std::string& defaultValue) {
    return Arg::optionArgWithName(name, localizedText(description), boolValues, yesNo, defaultValue,
                                  InstallArguments::validateYesNo, false);
  };
  const auto action = [](const char* name, const char* description, bool isPrivate) {
    return Arg::actionArgWithName(
        name, description ? std::optional<std::string>(localizedText(description)) : std::nullopt,
        std::nullopt, isPrivate);
  };
  return {
      action("--silent", nullptr, true),
      Arg::optionArgWithName("--test", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             InstallArguments::validateNonEmpty, true),
      action("--quiet", "CMDLINE_INSTALLER_HELP_MESSAGE_QUIET_DESCRITION", false),
      action("--uninstall", "CMDLINE_INSTALLER_HELP_MESSAGE_UNINSTALL_DESCRITION", false),
      permission("--analytics", "CMDLINE_INSTALLER_HELP_MESSAGE_ANALYTICS_DESCRITION",
                 permissionDefault),
      permission("--trevo", "CMDLINE_INSTALLER_HELP_MESSAGE_TREVO_DESCRITION", permissionDefault),
      permission("--sso", "CMDLINE_INSTALLER_HELP_MESSAGE_SSO_DESCRITION", permissionDefault),
      action("--no-keys-sync-on-install", "CMDLINE_INSTALLER_HELP_MESSAGE_NO_SYNC_KEYS_DESCRITION",
             true),
      permission("--update", "CMDLINE_INSTALLER_HELP_MESSAGE_UPDATE_DESCRITION", permissionDefault),
      permission("--dfu", "CMDLINE_INSTALLER_HELP_MESSAGE_DFU_DESCRITION", "Yes"),
      permission("--backlight", "CMDLINE_INSTALLER_HELP_MESSAGE_BACKLIGHT_DESCRITION", "Yes"),
      permission("--cantilo", "CMDLINE_INSTALLER_HELP_MESSAGE_CANTILO_DESCRITION",
                 permissionDefault),
      permission("--saywell", "CMDLINE_INSTALLER_HELP_MESSAGE_SAYWELL_DESCRITION",
                 permissionDefault),
      permission("--device-recommendation",
                 "CMDLINE_INSTALLER_HELP_MESSAGE_DEVICE_RECOMMENDATION_DESCRIPTION",
                 permissionDefault),
      permission("--pivrel", "CMDLINE_INSTALLER_HELP_MESSAGE_PIVREL_DESCRIPTION",
                 permissionDefault),
      Arg::optionArgWithName("--log",
                             localizedText("CMDLINE_INSTALLER_HELP_MESSAGE_LOG_DESCRITION"),
                             localizedText(kFilePathValue), std::nullopt, std::nullopt,
                             InstallArguments::validateLogPath, false),
      action("--install-adobe-plugins",
             "CMDLINE_INSTALLER_HELP_MESSAGE_INSTALL_ADOBE_PLUGINS_DESCRITION", false),
      action("--help", "CMDLINE_INSTALLER_HELP_MESSAGE_HELP_DESCRITION", false),
  };
}

}  // namespace

InstallArguments::InstallArguments(bool hasOfflineArchive,
                                   const std::vector<std::string>& arguments)
    : m_parser(std::make_unique<ArgParser>()) {
  for (const Arg& arg : optionTable(hasOfflineArchive)) m_parser->addSupportedArg(arg);
  m_parser->processAruments(arguments);
  m_parsingStatus = m_parser->getParsingStatus();
  if (m_parsingStatus != ArgParser::kStatusOk) return;
  if (!makeLogFolders()) {
    m_parser->reportFailure(ArgParser::kStatusInvalidValue, "--log",
                            argValueText(*m_parser->getValueForArg("--log")));
    m_parsingStatus = m_parser->getParsingStatus();
    return;
  }

  m_analytics = m_parser->getBooleanForArg("--analytics");
  m_trevo = m_parser->getBooleanForArg("--trevo");
  m_sso = m_parser->getBooleanForArg("--sso");
  m_update = m_parser->getBooleanForArg("--update");
  if (const auto log = m_parser->getValueForArg("--log")) m_logFilePath = argValueText(*log);
  m_backlight = m_parser->getBooleanForArg("--backlight");
  m_cantilo = m_parser->getBooleanForArg("--cantilo");
  m_saywell = m_parser->getBooleanForArg("--saywell");
  m_deviceRecommendation = m_parser->getBooleanForArg("--device-recommendation");
  m_pivrel = m_parser->getBooleanForArg("--pivrel");
  m_dfu = m_parser->getBooleanForArg("--dfu");

  const std::vector<std::string> actions = m_parser->getActions();
  const auto given = [&](const char* name) {
    return std::find(actions.begin(), actions.end(), name) != actions.end();
  };
  m_silent = given("--silent");
  m_quiet = given("--quiet");
  m_help = given("--help");
  m_uninstall = given("--uninstall");
  m_skipKeysSync = given("--no-keys-sync-on-install");
  m_installAdobePlugins = given("--install-adobe-plugins");

  // The test screen answers only to the option written exactly in lower case.
  if (std::find(arguments.begin(), arguments.end(), "--test") != arguments.end()) {
    m_test = true;
    m_testScreenName = m_parser->getStringForArg("--test");
  }
}

std::string InstallArguments::formattedHelpMessage() const {
  return m_parser->formattedHelpMessage();
}

bool InstallArguments::hasReceivedAnyArguments() const {
  return m_parser->hasReceivedAnyArguments();
}

std::optional<std::string> InstallArguments::getCurrentUserName() const {
  return kelv::compat::systemconfiguration::copy_console_user();
}

std::optional<std::string> InstallArguments::defaultLogFilePath() const {
  const auto user = getCurrentUserName();
  if (!user) return std::nullopt;
  return kelv::compat::host_path(kelv::compat::foundation::fill_template(
      "/Users/%@/Library/Logs/Kelv/kelvpilvex/%@", {*user, "Installer.log"}));
}

std::optional<ArgValue> InstallArguments::validateYesNo(const std::string& value) {
  const std::string lower = utils::string::ToLowerCopy(value);
  if (lower == "yes" || lower == "true" || lower == "1") return ArgValue(true);
  if (lower == "no" || lower == "false" || lower == "0") return ArgValue(false);
  return std::nullopt;
}

std::optional<ArgValue> InstallArguments::validateNonEmpty(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return ArgValue(value);
}

namespace {

// A value the logger takes as a folder to create later.
bool namesFolder(const std::string& value, const fs::path& path) {
  return value.back() == '/' || !path.has_extension();
}

// Whether this process could create the missing folder `folder`: the nearest folder above it that
// exists must be a folder it may write and search. Nothing is created.
bool canMakeFolder(const std::string& folder) {
  std::string existing = folder;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::string parent = fs::path(existing).parent_path().string();
    if (parent.empty() || parent == existing) return false;
    existing = parent;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  return existing == folder ||
         ::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether the regular file at `path` opens for appending. The open never waits (a file swapped for
// a named pipe after the look gives ENXIO at once, not a hang) and what it opened is looked at
// again.
bool appendable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace

// A path ending in "/" or without an extension names a folder the logger will create later, so it
// is taken as it is. A file path must be absolute and end in ".log" or ".txt"; something at the
// path must be a regular file this process may append to, and for a missing file the folders must
// be ones it could make (they are made only after the whole command line was accepted).
std::optional<ArgValue> InstallArguments::validateLogPath(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const fs::path path(value);
  if (!path.has_root_directory()) return std::nullopt;
  if (namesFolder(value, path)) return ArgValue(value);
  const std::string extension = path.extension().string();
  if (extension != ".log" && extension != ".txt") return std::nullopt;

  struct stat st {};
  if (::stat(value.c_str(), &st) == 0) {
    // Looked at before any open: a named pipe or a device is never opened for writing.
    if (!S_ISREG(st.st_mode) || !appendable(value)) return std::nullopt;
    return ArgValue(value);
  }
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  if (!canMakeFolder(path.parent_path().string())) return std::nullopt;
  return ArgValue(value);
}

bool InstallArguments::makeLogFolders() {
  const auto log = m_parser->getValueForArg("--log");
  if (!log) return true;
  const std::string value = argValueText(*log);
  const fs::path path(value);
  if (namesFolder(value, path)) return true;
  try {
    if (fs::status(path).type == fs::file_type::not_found) {
      fs::create_directories(path.parent_path());
    }
  } catch (const fs::filesystem_error&) {
    return false;
  }
  return true;
}
