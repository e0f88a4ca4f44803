#pragma once
// The jobs that read the pipeline server's two documents, and the offline document of an offline
// archive.
//
//   short_json_download_job  "update.json": the build offered on the channel; hands its build id
//                            to a group that is a check_result_receiver.
//   long_json_download_job   "details.json": that build with its depots; hands the details to a
//                            group that is a details_result_receiver.
//   offline_json_job         "offline.json", parsed synchronously on the caller's thread.
//
// A body that is not JSON is taken to be encrypted (AES-128 in counter form, no tag) with a key
// derived from the channel's password and an IV derived from the service table's
// document_iv_seed, and parsed once more. Decryption adds no authenticity: a decrypted document is
// validated like a plain one, and the documents rely on the transport (TLS) for their origin.
//
// Every failure is reported once through the engine's set_error (update: the downloader's result,
// 600, 601, 602; details and offline: the downloader's result, 700 to 703), and the job's
// completion still reaches its group. A depot's "url" that holds a scheme must be "https://" on
// one of the configuration's allowed hosts, its name one plain folder name, and every "dependsOn"
// a depot of the same document: otherwise 703.
//
// Ownership: always owned through std::shared_ptr. Threads: on_download_complete runs on a
// downloader worker; it calls the engine and the job's group. Throws: the completion hooks throw
// std::runtime_error("Invalid group type") when the job's group cannot take the result (the
// group still completes, see download_group.h); nothing else escapes.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "download/download_group.h"
#include "download/pipeline_download_context.h"
#include "utils/expected.h"

namespace kelv::protocol::updates {
class Depository;
class Depot;
class Signatures;
}  // namespace kelv::protocol::updates

namespace kelv::pipeline {

// A group that takes the build id of an update document.
class check_result_receiver {
 public:
  virtual ~check_result_receiver() = default;
  virtual void on_next_build_id(const std::string& build_id) = 0;
};

// A group that takes the details of a details document.
class details_result_receiver {
 public:
  virtual ~details_result_receiver() = default;
  virtual void on_next_depository(const update_details& next) = 0;
};

using details_result =
    utils::error_handling::Expected<update_details, utils::error_handling::Error>;
using request_headers = std::unordered_map<std::string, std::string>;

class short_json_download_job : public pipeline_download_job {
 public:
  short_json_download_job(const std::shared_ptr<pipeline_download_context>& context,
                          const std::string& url, const request_headers& headers);

  void on_download_complete(kelv::downloader::ResultCode result) override;
  void process_short_json(const std::string& body);
  // None when the document is valid; else the message to report.
  static std::optional<std::string> validate_short_json(
      const std::shared_ptr<pipeline_download_context>& engine, const nlohmann::json& json);
};

class long_json_download_job : public pipeline_download_job {
 public:
  long_json_download_job(const std::shared_ptr<pipeline_download_context>& context,
                         const std::string& url, const request_headers& headers);

  void on_download_complete(kelv::downloader::ResultCode result) override;
  void process_long_json(const std::string& body);
  // The details of a document; an error result after the error was set on the engine.
  details_result get_details(const std::string& text);

  // The document, decrypted when it is no JSON. Throws nlohmann::json's exceptions when the
  // (decrypted) text is no JSON, std::runtime_error when decryption fails.
  nlohmann::json parse_json(const std::string& text);
  static bool validate_long_json(const std::shared_ptr<pipeline_download_context>& engine,
                                 const nlohmann::json& json);
  void parse_depository(const std::shared_ptr<pipeline_download_context>& engine,
                        kelv::protocol::updates::Depository& depository,
                        const nlohmann::json& json);
  void parse_depot(kelv::protocol::updates::Depot* depot, const nlohmann::json& json,
                   const std::shared_ptr<pipeline_download_context>& engine);
  static void parse_signatures(kelv::protocol::updates::Signatures* signatures,
                               const nlohmann::json& json);
};

class offline_json_job : public long_json_download_job {
 public:
  explicit offline_json_job(const std::shared_ptr<pipeline_download_context>& context);

  details_result process_offline_json(const std::string& text);
};

}  // namespace kelv::pipeline
