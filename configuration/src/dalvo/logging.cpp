/*
 * Turns feature flags into the logging defaults and holds one process-wide switch for the
 * firmware-update bundle. The two logging functions read the flags on each call and build a fresh
 * result, so a flag loaded later has no effect on flags or filters already handed out. The filters
 * edit the text in place and are meant to run in list order.
 */
#include "dalvo/logging.h"

#include <atomic>

#include "feature_flags/features.h"
#include "feature_flags/keys.h"

namespace kelv::configuration::logging {
namespace {

namespace flags = kelv::util::feature_flags;

constexpr char kInputTrackerBroadcast[] = "BROADCAST /input_tracker/events";

}  // namespace

kelv::logging::ConfigFlags defaultLoggingConfigFlags() {
  kelv::logging::ConfigFlags result{};
  if (flags::is_enabled(flags::keys::logging_enabled, false)) {
    result |= kelv::logging::LoggingEnabled;
  }
  if (flags::is_enabled(flags::keys::logging_to_file_enabled, false)) {
    result |= kelv::logging::LoggingToFile;
  }
  if (flags::is_enabled(flags::keys::logging_to_console_enabled, true)) {
    result |= kelv::logging::LoggingToConsole;
  }
  if (flags::is_enabled(flags::keys::remain_log_files_enabled, false)) {
    result |= kelv::logging::RemainLogFiles;
  }
  return result;
}

std::vector<std::function<void(std::string&)>> defaultLoggingFilterFunctions() {
  std::vector<std::function<void(std::string&)>> filters;
  if (flags::is_enabled(flags::keys::remove_input_tracker_logging_filter, false)) {
    filters.emplace_back([](std::string& text) {
      if (text.find(kInputTrackerBroadcast) != std::string::npos) text.clear();
    });
  }
  filters.emplace_back([](std::string& text) {
    // The broadcast filter may have emptied the text before, and back() on an empty string is
    // undefined. Just one line feed goes: "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
  });
  return filters;
}

}  // namespace kelv::configuration::logging

namespace kelv::configuration::dfu {
namespace {

std::atomic<bool> use_version_34{false};

}  // namespace

void set_use_version_34(bool value) { use_version_34 = value; }

bool get_use_version_34() { return use_version_34; }

}  // namespace kelv::configuration::dfu
