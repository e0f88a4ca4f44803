#pragma once
// Joins the parts of a split JSON document kept in a depot into one document.
//
//   npi_data_builder builder(storage, depot_folder);
//   if (builder.proto_from_root_json_file(kelv::util::pipeline_uri(root)) &&
//       builder.get_status().ok()) use(builder.get_result_string());
//
// The root file is a JSON object whose "files" member lists the parts as pipeline URIs; every URI
// is looked up below the one depot folder given here. Parts may be plain or packed files (packed
// ones read with the storage's access keys); they are merged in order (objects member by member,
// arrays appended, a null member removing the member, other values replacing), and the merged
// document is kept as compact text ("null" when no part contributed).
//
// Failures never throw: they set the status (a later one replaces an earlier one) and, for a part,
// skip that part. A part whose access key is missing is skipped with a warning and leaves the
// status alone. The reader/writer lock covers reading the root file and merging; status and result
// are read and written without it, so one builder serves one thread at a time. The packed-part
// callback runs on the caller's thread, inside the merge; what it throws fails its part.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/status.h>
#include <nlohmann/json_fwd.hpp>

#include "uri/uri.h"
#include "utils/threading.h"

namespace google::protobuf {
class Message;
}

namespace kelv::pipeline {

class pipeline_read_only_storage;

class npi_data_builder : public utils::threading::RWLock {
 public:
  using packed_sub_file_callback =
      std::function<void(std::shared_ptr<pipeline_read_only_storage>,
                         const std::string& depot_folder, const std::string& content)>;

  npi_data_builder(std::shared_ptr<pipeline_read_only_storage> storage,
                   const std::string& depot_folder);
  ~npi_data_builder() override;

  // Reads the root file and, when it lists its parts, merges them into the result. True when the
  // root file was read; the status tells whether every part was.
  bool proto_from_root_json_file(const kelv::util::pipeline_uri& root);
  // The parts the root file lists, in order; false (and `parts` untouched) when it cannot be read.
  bool extract_sub_files_paths(const kelv::util::pipeline_uri& root,
                               std::vector<kelv::util::pipeline_uri>& parts);
  // Merges the parts into a fresh document and keeps its compact text. Always true.
  bool proto_from_sub_json_files(const std::vector<kelv::util::pipeline_uri>& parts);
  // Merges the parts, in order, into `document`.
  void json_from_split_json_files(const std::vector<kelv::util::pipeline_uri>& parts,
                                  nlohmann::json& document);

  google::protobuf::util::Status get_status() const;
  // The merged text; logs a warning first when the status is not OK.
  std::string get_result_string() const;
  // Reads the merged text into `message` with the JSON mapping.
  bool get_result_proto(google::protobuf::Message* message) const;

  void set_packed_sub_file_processing_callback(packed_sub_file_callback callback);
  void set_skip_unknown_fields(bool skip);

 private:
  std::shared_ptr<pipeline_read_only_storage> m_storage;
  std::string m_depot_folder;
  bool m_skip_unknown_fields = true;
  google::protobuf::util::Status m_status;
  std::string m_result;
  packed_sub_file_callback m_packed_callback;
};

}  // namespace kelv::pipeline
