#pragma once
// The installer's command line: its fixed table of eighteen options, parsed once, as plain fields.
//
//   InstallArguments args(hasOfflineArchive, argv);  // argv[0] is the program path
//   if (args.parsingStatus() != 0) ... the parser has printed why ...
//
// Construction builds the table (value texts and descriptions are looked up in the main bundle's
// string table), parses the list and fills the fields; a parse error never fails construction: it
// leaves parsingStatus() at 1, 2 or 3 and every other field initial (false, texts absent). The
// permission switches default to "No" when the bundle carries the offline depots archive and to
// "Yes" otherwise; "--dfu" and "--backlight" default to "Yes" either way.
//
// A "--log" file path is checked without writing: something existing there must be a regular file
// this process may open for appending (looked at before it is opened, and opened without waiting,
// so a named pipe or a device is refused at once); for a missing file, the nearest existing folder
// above it must let this process make the rest. Only once the whole command line is accepted are
// the missing parent folders created (never the file); when that fails the value is refused after
// all (status 2, with the parser's line). Filesystem errors reject the value; other exceptions pass
// through the constructor.
// Not thread-safe: build and read it on one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArgParser.h"

class InstallArguments {
 public:
  InstallArguments(bool hasOfflineArchive, const std::vector<std::string>& arguments);
  InstallArguments(const InstallArguments&) = delete;
  InstallArguments& operator=(const InstallArguments&) = delete;

  // The parser's help text (one line per public option).
  std::string formattedHelpMessage() const;
  // Whether any argument beyond the program path was given ("-psn..." alone does not count).
  bool hasReceivedAnyArguments() const;
  // The console user's short name; nothing when nobody is logged in.
  std::optional<std::string> getCurrentUserName() const;
  // "/Users/<console user>/Library/Logs/Kelv/kelvpilvex/Installer.log" under the host root;
  // nothing when nobody is logged in.
  std::optional<std::string> defaultLogFilePath() const;

  // The option validators.
  static std::optional<ArgValue> validateYesNo(const std::string& value);
  static std::optional<ArgValue> validateNonEmpty(const std::string& value);
  static std::optional<ArgValue> validateLogPath(const std::string& value);

  bool analytics() const { return m_analytics; }
  void setAnalytics(bool value) { m_analytics = value; }
  bool trevo() const { return m_trevo; }
  void setTrevo(bool value) { m_trevo = value; }
  bool update() const { return m_update; }
  void setUpdate(bool value) { m_update = value; }
  bool sso() const { return m_sso; }
  void setSso(bool value) { m_sso = value; }
  bool skipKeysSync() const { return m_skipKeysSync; }
  void setSkipKeysSync(bool value) { m_skipKeysSync = value; }
  bool dfu() const { return m_dfu; }
  void setDfu(bool value) { m_dfu = value; }
  bool quiet() const { return m_quiet; }
  void setQuiet(bool value) { m_quiet = value; }
  bool uninstall() const { return m_uninstall; }
  void setUninstall(bool value) { m_uninstall = value; }
  bool backlight() const { return m_backlight; }
  void setBacklight(bool value) { m_backlight = value; }
  bool cantilo() const { return m_cantilo; }
  void setCantilo(bool value) { m_cantilo = value; }
  bool saywell() const { return m_saywell; }
  void setSaywell(bool value) { m_saywell = value; }
  bool deviceRecommendation() const { return m_deviceRecommendation; }
  void setDeviceRecommendation(bool value) { m_deviceRecommendation = value; }
  bool pivrel() const { return m_pivrel; }
  void setPivrel(bool value) { m_pivrel = value; }
  bool help() const { return m_help; }
  void setHelp(bool value) { m_help = value; }
  bool silent() const { return m_silent; }
  void setSilent(bool value) { m_silent = value; }
  bool test() const { return m_test; }
  void setTest(bool value) { m_test = value; }
  bool installAdobePlugins() const { return m_installAdobePlugins; }
  void setInstallAdobePlugins(bool value) { m_installAdobePlugins = value; }
  const std::optional<std::string>& testScreenName() const { return m_testScreenName; }
  void setTestScreenName(std::optional<std::string> value) { m_testScreenName = std::move(value); }
  const std::optional<std::string>& logFilePath() const { return m_logFilePath; }
  void setLogFilePath(std::optional<std::string> value) { m_logFilePath = std::move(value); }
  std::int64_t parsingStatus() const { return m_parsingStatus; }
  void setParsingStatus(std::int64_t value) { m_parsingStatus = value; }
  ArgParser& parser() { return *m_parser; }
  const ArgParser& parser() const { return *m_parser; }

 private:
  // Creates the missing parent folders of an accepted "--log" file path; false when that fails.
  bool makeLogFolders();

  bool m_analytics = false;
  bool m_trevo = false;
  bool m_update = false;
  bool m_sso = false;
  bool m_skipKeysSync = false;
  bool m_dfu = false;
  bool m_quiet = false;
  bool m_uninstall = false;
  bool m_backlight = false;
  bool m_cantilo = false;
  bool m_saywell = false;
  bool m_deviceRecommendation = false;
  bool m_pivrel = false;
  bool m_help = false;
  bool m_silent = false;
  bool m_test = false;
  bool m_installAdobePlugins = false;
  std::optional<std::string> m_testScreenName;
  std::optional<std::string> m_logFilePath;
  std::int64_t m_parsingStatus = 0;
  std::unique_ptr<ArgParser> m_parser;
};
