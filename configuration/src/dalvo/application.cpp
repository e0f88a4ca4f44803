/*
 * Answers the suite's minimum OS version from a constant and the installed version from a JSON
 * record on disk.
 */
#include "dalvo/application.h"

#include "dalvo/paths.h"
#include "kelv/common_protocol/updates.pb.h"
#include "protobuf/protobuf.h"

namespace kelv::configuration {

std::string application::minimum_supported_os_version() { return "12.0.0"; }

std::string application::version_number() {
  const std::string file = paths::pipeline_update_current_file();
  kelv::protocol::updates::Depository current;
  // A record that parses but has no version returns "" here; the older form is not tried.
  if (kelv::util::protobuf::proto_from_json_file(file, &current, true, false)) {
    return current.version();
  }
  kelv::protocol::updates::LegacyDepository legacy;
  if (kelv::util::protobuf::proto_from_json_file(file, &legacy, true, false)) {
    return legacy.version();
  }
  return {};
}

}  // namespace kelv::configuration
