#pragma once
// The pipeline's own failure codes, set with a text as the engine's error (status
// UPDATER_ERROR). The downloader's results (kelv::downloader::ResultCode, 1 to 10) share the same
// number space and are passed through as they come; these values lie above them. The values are
// stored and shown, so they never change: a new code is added at the end.

namespace kelv::pipeline {

enum class ErrorCode : int {
  UpdateEmpty = 600,          // the update document was empty
  UpdateUnreadable = 601,     // the update document, or an access group's content, did not parse
  UpdateInvalid = 602,        // the update document failed validation
  DetailsEmpty = 700,         // the details or offline document, or a content document, was empty
  DetailsUnreadable = 701,    // the details or offline document did not parse
  DetailsInvalid = 702,       // the details failed validation or decryption; content without keys
  DetailsUnpackFailed = 703,  // the details could not be mapped onto the depository
  FeatureConfig = 800,        // the feature configuration was missing, unreadable or not written
  DepotVerification = 900,    // a depot's capsule failed its digest or signature check
  DepotUnpackFailed = 901,    // a verified depot could not be unpacked
};

// The number the status carries.
constexpr int code_value(ErrorCode code) { return static_cast<int>(code); }

}  // namespace kelv::pipeline
