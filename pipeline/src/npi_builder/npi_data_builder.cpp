/*
 * Turns a split JSON document into one text: the root file yields a list of part URIs, each part
 * is read from the depot and unpacked if needed, then merged in list order, and the dumped result
 * is kept for the getters. Errors are collected in m_status instead of ending the merge, so a
 * result can exist beside a bad status and callers check both. The root call is the one that sets
 * the status back to OK. Packed parts also pass through a callback before they are merged.
 */
#include "npi_builder/npi_data_builder.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "capsule/depot_file.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "storage/json_utils.h"
#include "storage/pipeline_storage.h"

namespace kelv::pipeline {

namespace {

using google::protobuf::util::Status;
using google::protobuf::util::StatusCode;

// The plain text of a depot file and whether it was packed.
std::string read_depot_text(const kelv::util::pipeline_uri& uri,
                            std::shared_ptr<pipeline_read_only_storage> storage,
                            const std::string& depot_folder, bool* packed = nullptr) {
  depot_file file(uri, std::move(storage), depot_folder);
  std::ostringstream out;
  const bool was_packed = file.unpack_file(out);
  if (packed != nullptr) *packed = was_packed;
  return std::move(out).str();
}

}  // namespace

// The status starts as an error, so a caller that asks for a result before any root file was read
// can tell that the text is not usable.
npi_data_builder::npi_data_builder(std::shared_ptr<pipeline_read_only_storage> storage,
                                   const std::string& depot_folder)
    : m_storage(std::move(storage)),
      m_depot_folder(depot_folder),
      m_status(StatusCode::kUnavailable,
               "Not initialized yet with proto_from_sub_json_files or proto_from_root_json_file "
               "calls") {}

npi_data_builder::~npi_data_builder() = default;

bool npi_data_builder::proto_from_root_json_file(const kelv::util::pipeline_uri& root) {
  // Part failures only ever overwrite the status, so without this reset an error from an earlier
  // root file would stick to this one.
  m_status = Status();
  std::vector<kelv::util::pipeline_uri> parts;
  // The reader lock taken for the root file ends with this call, before the merge takes the writer
  // lock. On failure m_result keeps whatever an earlier merge left.
  if (!extract_sub_files_paths(root, parts)) return false;
  proto_from_sub_json_files(parts);
  return true;
}

bool npi_data_builder::extract_sub_files_paths(const kelv::util::pipeline_uri& root,
                                               std::vector<kelv::util::pipeline_uri>& parts) {
  utils::threading::ReaderLockGuard guard(*this);
  try {
    depot_file file(root, m_storage, m_depot_folder);
    // An absent root gets its own code, kNotFound, because npi_helper treats that case as a
    // warning and other codes as errors.
    if (!file.exists()) {
      m_status = Status(StatusCode::kNotFound, "File doesn't exist");
      return false;
    }
    const nlohmann::json document =
        nlohmann::json::parse(read_depot_text(root, m_storage, m_depot_folder));
    // The lookup runs only on an object; an array or a plain value as root falls through to the
    // schema error. The tests below run in this order so that a missing member is not
    // dereferenced.
    const auto files = document.is_object() ? document.find("files") : document.end();
    if (!document.is_object() || files == document.end() || !files->is_array()) {
      m_status = Status(StatusCode::kUnavailable, "Wrong JSON schema");
      return false;
    }
    // Cleared only after the schema check, so a root with the wrong shape leaves the caller's list
    // as it was.
    parts.clear();
    for (const auto& entry : *files) {
      // A bad entry marks the status but does not end the list: ["a", 5, "b"] yields a and b with
      // kDataLoss, and both are still merged.
      if (!entry.is_string()) {
        m_status =
            Status(StatusCode::kDataLoss, "One entry in the top-level json array is not a string");
        continue;
      }
      parts.emplace_back(entry.get<std::string>());
    }
    return true;
  } catch (const std::runtime_error& error) {
    // JSON parse errors are not std::runtime_error in nlohmann, so malformed text is reported by
    // the second handler.
    m_status =
        Status(StatusCode::kUnavailable, std::string("Error reading root json: ") + error.what());
  } catch (const std::exception& error) {
    m_status = Status(StatusCode::kUnavailable,
                      std::string("Unexpected error reading root json: ") + error.what());
  }
  return false;
}

bool npi_data_builder::proto_from_sub_json_files(
    const std::vector<kelv::util::pipeline_uri>& parts) {
  // Starts as JSON null, which is why a merge without any usable part dumps as "null".
  nlohmann::json document;
  json_from_split_json_files(parts, document);
  m_result = document.dump();
  return true;
}

void npi_data_builder::json_from_split_json_files(
    const std::vector<kelv::util::pipeline_uri>& parts, nlohmann::json& document) {
  // Held for the whole loop, so the packed-part callback also runs under the writer lock.
  utils::threading::WriterLockGuard guard(*this);
  for (const auto& part : parts) {
    try {
      bool packed = false;
      const std::string text = read_depot_text(part, m_storage, m_depot_folder, &packed);
      // Runs before the merge: if the callback throws, the handlers below skip this part and
      // nothing of it reaches the document.
      if (packed && m_packed_callback) m_packed_callback(m_storage, m_depot_folder, text);
      if (text.empty()) {
        m_status = Status(StatusCode::kDataLoss, "One sub-file could not be opened or is empty");
        continue;
      }
      // Arrays grow across parts: {"devices":[1]} followed by {"devices":[2]} gives
      // {"devices":[1,2]}, so the order of the parts shows in the result.
      json_utils::json_merge_patch_arrays(document, nlohmann::json::parse(text));
    } catch (const key_not_found& error) {
      KELV_LOG_WARN("No access key for a file %s. %s\n", part.filepath().c_str(), error.what());
    } catch (const std::exception& error) {
      m_status = Status(StatusCode::kDataLoss, error.what());
    }
  }
}

google::protobuf::util::Status npi_data_builder::get_status() const { return m_status; }

std::string npi_data_builder::get_result_string() const {
  if (!m_status.ok()) {
    KELV_LOG_WARN("get_result_string failed due to an error status: %s",
                  std::string(m_status.message()).c_str());
  }
  return m_result;
}

// Does not look at the status, so a partly merged document is converted as well; callers check
// get_status() first.
bool npi_data_builder::get_result_proto(google::protobuf::Message* message) const {
  return kelv::util::protobuf::proto_from_json_string(m_result, message, m_skip_unknown_fields,
                                                      false);
}

void npi_data_builder::set_packed_sub_file_processing_callback(packed_sub_file_callback callback) {
  m_packed_callback = std::move(callback);
}

void npi_data_builder::set_skip_unknown_fields(bool skip) {
  utils::threading::WriterLockGuard guard(*this);
  m_skip_unknown_fields = skip;
}

}  // namespace kelv::pipeline
