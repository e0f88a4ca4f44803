/*
 * Produces the joined supported-devices text and, as a side effect, unpacks thumbnails in the
 * depot. The builder reads the parts and hands the text of each packed one to
 * unpack_npi_thumbnails, which walks its devices and replaces one resource at a time. Exceptions
 * from that walk are caught by the builder and become its status, which unpack_devices_data then
 * turns into its return value.
 */
#include "npi_helper/npi_helper.h"

#include <google/protobuf/stubs/status.h>

#include <stdexcept>
#include <utility>

#include "capsule/depot_file.h"
#include "dalvo/paths.h"
#include "kelv/protocol/devices_support.pb.h"
#include "log/log.h"
#include "npi_builder/npi_data_builder.h"
#include "protobuf/protobuf.h"
#include "sentry/src/sentry.h"
#include "storage/pipeline_storage.h"
#include "uri/uri.h"

namespace kelv::pipeline {

std::mutex npi_helper::s_mutex;

bool npi_helper::unpack_devices_data(std::shared_ptr<pipeline_read_only_storage> storage,
                                     const std::string& depot_folder, std::string& out) {
  std::lock_guard<std::mutex> lock(s_mutex);
  try {
    // Thrown inside the try block so that a null storage takes the same logging and reporting path
    // as other failures.
    if (!storage) throw std::runtime_error("Nullptr keys_storage");
    npi_data_builder builder(storage, depot_folder);
    builder.set_packed_sub_file_processing_callback(&unpack_npi_thumbnails);
    const kelv::util::pipeline_uri root(kelv::configuration::paths::supported_devices_uri());
    // The return value is not needed, since the status covers both the root file and its parts.
    builder.proto_from_root_json_file(root);
    const auto status = builder.get_status();
    // One failed part is enough for false, even though thumbnails of other parts may already have
    // been replaced. A part skipped for a missing key leaves the status OK, so the text can lack
    // that part and the call still gives true.
    if (status.ok()) {
      out = builder.get_result_string();
      return true;
    }
    if (status.code() == google::protobuf::util::StatusCode::kNotFound) {
      KELV_LOG_WARN("File is absent is not present %s\n", root.filepath().c_str());
      return false;
    }
    // Caught just below, which adds the log record and the event.
    throw std::runtime_error("Invalid supported_devices_uri file formatting. Status: " +
                             std::string(status.message()));
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("NPI processing is failed: %s\n", error.what());
    kelv::crash_reporting::sentry::simple_event(kelv::crash_reporting::error, "unpack_npi_data",
                                                "%s", error.what());
  }
  return false;
}

void unpack_npi_thumbnails(std::shared_ptr<pipeline_read_only_storage> storage,
                           const std::string& depot_folder, const std::string& content) {
  kelv::protocol::devices_support::Devices devices;
  google::protobuf::util::Status status;
  // Unknown fields are skipped, so a document with newer members still parses. A failure here
  // makes the builder drop the part with kDataLoss.
  if (!kelv::util::protobuf::proto_from_json_string(content, &devices, true, false, &status)) {
    throw std::runtime_error("Invalid NPIs formatting. Status: " + status.ToString());
  }
  for (const auto& device : devices.devices()) {
    // A throw leaves earlier thumbnails plain and later ones packed. A repeated call can resume,
    // because the parts themselves stay packed and plain resources are left alone.
    unpack_npi_resource(storage, depot_folder, device.thumbnail());
    for (const auto& mode : device.modes()) {
      for (const auto& interface : mode.interfaces()) {
        for (const auto& derivative : interface.derivatives()) {
          unpack_npi_resource(storage, depot_folder, derivative.thumbnail());
        }
      }
    }
  }
}

void unpack_npi_resource(std::shared_ptr<pipeline_read_only_storage> storage,
                         const std::string& depot_folder, const std::string& uri) {
  const kelv::util::pipeline_uri resource(uri);
  // Checked before the depot is touched, so an invalid URI fails with its own text in the message.
  if (!resource.is_valid()) throw std::runtime_error("Invalid pipeline_uri " + uri);
  depot_file(resource, std::move(storage), depot_folder).unpack_and_replace_if_packed();
}

}  // namespace kelv::pipeline
