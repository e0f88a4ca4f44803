#pragma once
// The supported-devices document of a depot, and the thumbnails its packed parts name.
//
//   std::string text;
//   if (kelv::pipeline::npi_helper::unpack_devices_data(storage, depot_folder, text)) store(text);
//
// unpack_devices_data() joins the parts listed by the depot's "data/devices.json"
// (npi_data_builder) and, for each packed part, replaces the packed thumbnails that the part's
// devices and their derivatives name by their plain content, in place in the depot. It never
// throws: an absent root file gives false with a warning; any other failure gives false with an
// error record and a crash-reporting event, and `out` is left as it was. Calls are serialised
// process-wide, so two callers never unpack the same thumbnails at once.
//
// unpack_npi_thumbnails() and unpack_npi_resource() throw std::runtime_error for bad content and
// the depot-file and capsule exceptions for files that cannot be read or replaced. Thumbnails are
// looked up and written only below the depot folder (never through ".." or a link that leaves
// it).

#include <memory>
#include <mutex>
#include <string>

namespace kelv::pipeline {

class pipeline_read_only_storage;

class npi_helper {
 public:
  static bool unpack_devices_data(std::shared_ptr<pipeline_read_only_storage> storage,
                                  const std::string& depot_folder, std::string& out);

  static std::mutex s_mutex;
};

// Replaces the packed thumbnails named by a supported-devices document: each device's, then those
// of its modes' interfaces' derivatives. The first failure ends the walk.
void unpack_npi_thumbnails(std::shared_ptr<pipeline_read_only_storage> storage,
                           const std::string& depot_folder, const std::string& content);

// Replaces one packed resource, named by a pipeline URI, by its plain content; a plain one stays.
void unpack_npi_resource(std::shared_ptr<pipeline_read_only_storage> storage,
                         const std::string& depot_folder, const std::string& uri);

}  // namespace kelv::pipeline
