#pragma once
// Application settings of the suite that need no settings store: the installed build's version
// and the lowest supported macOS version. Any thread; nothing throws except on exhausted memory.

#include <string>

namespace kelv::configuration {

class application {
 public:
  // "12.0.0".
  static std::string minimum_supported_os_version();

  // The version of the installed build, read afresh from the pipeline's current-depository record
  // (paths::pipeline_update_current_file()): first in its current form, then in the older form
  // whose depot signatures are plain texts; members neither form knows are ignored. "" when the
  // file is missing, empty or valid in neither form (each failed parse logs a warning; a missing
  // or empty file logs nothing).
  static std::string version_number();
};

}  // namespace kelv::configuration
