/*
 * Handles the end of two kinds of keymaster download, one for a last-modified time and one for an
 * access group's content. The common base reports a failed download and then calls onComplete in
 * either case, so that the derived job can sign off with the checker. The checker is locked only
 * for the length of a callback, and a job whose checker is gone does nothing more with its body.
 */
#include "download/keymaster_download_jobs.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "keymaster/keymaster.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "utils/string.h"

namespace kelv::pipeline {

using kelv::downloader::ResultCode;
using json = nlohmann::json;

namespace {

constexpr const char* kContentJob = "keymaster_content_job";

// The time of a last-modified document: "lastModified" as an unsigned 64-bit number (integers
// whole, floats truncated toward zero, booleans 0 or 1). Negative or too large numbers, and
// anything that is not a number, carry no time.
std::optional<std::uint64_t> time_of(const std::string& body) {
  // With exceptions turned off, a body that is no JSON, an empty one included, gives a discarded
  // value, which is not an object and so ends at the next line.
  const json document = json::parse(body, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto member = document.find("lastModified");
  if (member == document.end()) return std::nullopt;
  if (member->is_boolean()) return member->get<bool>() ? 1 : 0;
  // Must precede the signed test, which is also true for unsigned values and would read those from
  // 2^63 up as negative.
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer()) {
    const auto value = member->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  if (member->is_number_float()) {
    const double value = std::trunc(member->get<double>());
    // 2^64 is the first value out of range.
    if (!(value >= 0.0) || value >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

kelv::downloader::DownloadJobConfig keymaster_download_config() {
  return document_download_config();
}

keymaster_download_job::keymaster_download_job(
    const std::shared_ptr<pipeline_download_context>& context, const std::string& url,
    std::shared_ptr<keymaster_checker> owner, const std::string& uuid, const std::string& build_id)
    : pipeline_download_job(context, keymaster_download_config()),
      checker(owner),
      uuid(uuid),
      build_id(build_id) {
  if (!owner) throw std::invalid_argument("Null keymaster");
  setUrl(url);
}

void keymaster_download_job::on_download_complete(ResultCode result) {
  const int code = static_cast<int>(result);
  if (result != ResultCode::Success) {
    KELV_LOG_ERROR("Download error for %s : %d\n", getUrl().c_str(), code);
    if (const auto owner = checker.lock()) {
      if (const auto handler = owner->get_report_handler()) {
        handler->report_error("keymaster", "Download error for %s : %d", getUrl().c_str(), code);
      }
    }
  }
  // Called after a failure too, because the derived jobs do their removal from the checker there.
  onComplete(result, m_memoryBuffer.str());
}

void keymaster_last_modified_job::onComplete(ResultCode result, const std::string& body) {
  const auto owner = checker.lock();
  if (!owner) return;
  if (result == ResultCode::Success) {
    // A body without a usable time is passed over without an error; the checker is just not told
    // of a time.
    if (const auto time = time_of(body)) owner->on_last_modified(uuid, *time, build_id);
  }
  owner->remove_last_modified_job(uuid);
}

void keymaster_content_job::onComplete(ResultCode result, const std::string& body) {
  const auto owner = checker.lock();
  if (!owner) return;
  if (result == ResultCode::Success) {
    if (body.empty()) {
      report(ErrorCode::DetailsEmpty,
             utils::string::Format("Received empty contents for url: %s", getUrl().c_str()));
    } else {
      // The try spans the checker's on_content as well, so an exception thrown there is reported
      // under the same code and text as a parse failure.
      try {
        kelv::protocol::updates::AccessGroup document;
        kelv::util::protobuf::proto_from_json_string(body, &document, false, false);
        owner->on_content(document, build_id);
      } catch (const std::exception& e) {
        report(ErrorCode::UpdateUnreadable,
               utils::string::Format("Exception while parsing update content: %s!", e.what()));
      }
    }
  }
  // Reached after a failed download, an empty body or a parse error as well as after success, so
  // none of these leaves the job registered.
  owner->remove_content_job(uuid);
}

void keymaster_content_job::report(ErrorCode code, const std::string& text) {
  KELV_LOG_ERROR("%s\n", text.c_str());
  // The code goes to set_error alone; the log and report_error receive just the text.
  set_error(code, text);
  report_error(kContentJob, text);
}

}  // namespace kelv::pipeline
