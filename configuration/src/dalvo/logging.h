#pragma once
// The suite's logging defaults, and the process-wide switch of the firmware-update configuration
// that the path table reads.
//
// The logging defaults read the feature-flag registry (feature_flags/features.h); flags that were
// not loaded take the defaults below.

#include <functional>
#include <string>
#include <vector>

#include "logging/config.h"

namespace kelv::configuration::logging {

// LoggingEnabled for "logging_enabled" (default off), LoggingToFile for
// "logging_to_file_enabled" (off), LoggingToConsole for "logging_to_console_enabled" (on) and
// RemainLogFiles for "remain_log_files_enabled" (off). Never PeriodicFlush.
kelv::logging::ConfigFlags defaultLoggingConfigFlags();

// A new list: with "remove_input_tracker_logging_filter" on, first a filter that empties texts
// containing "BROADCAST /input_tracker/events"; always a filter that removes one final line feed.
std::vector<std::function<void(std::string&)>> defaultLoggingFilterFunctions();

}  // namespace kelv::configuration::logging

namespace kelv::configuration::dfu {

// Whether the firmware-update tool's newer bundle is used; false when the process starts. Reads
// and writes are sequentially consistent and may come from any thread.
void set_use_version_34(bool value);
bool get_use_version_34();

}  // namespace kelv::configuration::dfu
