#pragma once
// The installer's front-end crash-reporting client: class operations over the process-wide
// client of compat/crashclient. This is the thin form: it starts the client with the installer's
// settings and no data source name (so nothing leaves the machine), keeps the caller's choices,
// adds breadcrumbs and captures messages. The consent, before-send and dialog behaviour of the
// full client build on it.
//
//   SentryInstaller::startup(isUIMode, consent);
//   SentryInstaller::addBreadcrumb("Starting uninstall.");
//
// Levels are the client's (2 information, 4 error). Breadcrumbs and captures before `startup` go
// nowhere. Any thread; nothing throws but allocation.

#include <string>
#include <vector>

#include "compat/crashclient/crashclient.h"

class SentryInstaller {
 public:
  using Level = kelv::compat::crashclient::level;

  // Records the window mode and the consent, then starts the client (release: the main bundle's
  // "CFBundleVersion", environment "Production", crash handler and stack traces on, hang tracking
  // off). A client that cannot use its database folder is not started.
  static void startup(bool uiAllowed, bool consent);

  // Registers a folder whose files reports may carry.
  static void addDirectoryWithAttachments(const std::string& folder);

  // A breadcrumb of category "default": level 2 unless given.
  static void addBreadcrumb(const std::string& message);
  static void addBreadcrumb(const std::string& message, Level level);

  // Captures a message event of the level; the event's id, or the client's empty id.
  static std::string captureMessage(const std::string& message, Level level);

  static bool consentGiven();
  static bool uiAllowed();
  static std::vector<std::string> attachmentDirectories();
  static bool isSentryDebug() { return false; }
  static std::string environment() { return "Production"; }
};
