/*
 * Checks a downloaded depot file against the hash and the signatures that its download context
 * carries. Success is a plain return; a mismatch goes through `fail`, which reports and then
 * throws, so callers need no result to test. Each check comes in two forms, one that hashes the
 * file itself and one that takes a digest, so a caller running both can call `capsule_digest` once
 * and pass the result on.
 */
#include "validators/depot_validators.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "protobuf/protobuf.h"
#include "utils/string.h"
#include "validators/depot_verifier.h"

namespace kelv::pipeline::depot_validators {

namespace {

using kelv::protocol::updates::Depot;
using kelv::protocol::updates::Depot_DownloadContext;

[[noreturn]] void fail(const std::shared_ptr<ireporting_handler>& handler,
                       const std::string& message) {
  // The message goes in as an argument, not as the format, because it can contain a depot name and
  // a percent sign there would be read as a conversion. The handler may be null; the exception is
  // thrown either way.
  if (handler) handler->report_error("depot_validators", "%s", message.c_str());
  throw std::runtime_error(message);
}

// The context for the log, without its key and initialisation vector.
std::string loggable(const Depot_DownloadContext& context) {
  nlohmann::json json = kelv::util::protobuf::to_json(context, true);
  // `erase` by key throws on a JSON value that is not an object.
  if (json.is_object()) {
    json.erase("key");
    json.erase("iv");
  }
  return json.dump(2);
}

}  // namespace

std::string capsule_digest(const Depot_DownloadContext& context) {
  return depot_verifier_rsa::calc_digest(context.downloaded_temp_file_path());
}

void check_mac(const Depot_DownloadContext& context,
               const std::shared_ptr<ireporting_handler>& handler) {
  check_mac(context, capsule_digest(context), handler);
}

void check_mac(const Depot_DownloadContext& context, const std::string& digest,
               const std::shared_ptr<ireporting_handler>& handler) {
  const std::string& path = context.downloaded_temp_file_path();
  // The digest is raw bytes and the context's value is hexadecimal text, so it is decoded before
  // the two are compared.
  const std::string mac = utils::string::DecodeHex(context.mac());
  KELV_LOG_TRACE("Depot(%s) Digest: %s and Mac: %s\nContext: %s\n", path.c_str(),
                 utils::string::ToHexString(digest).c_str(), context.mac().c_str(),
                 loggable(context).c_str());
  // The test for an empty digest stands on its own: without it, an empty digest would equal a MAC
  // that decodes to nothing, and the check would pass.
  if (digest.empty() || digest != mac) {
    fail(handler, "SHA of depot does not match its MAC - Depot: " + context.depot_name());
  }
}

namespace {

// Checks the signatures against `known` when given, else against the file's digest, computed
// only once the key is usable.
void check_signature_against(const std::shared_ptr<pipeline_configuration>& configuration,
                             const Depot_DownloadContext& context, const std::string* known,
                             const std::shared_ptr<ireporting_handler>& handler) {
  const auto& signatures = context.signatures().signatures();
  if (signatures.empty()) fail(handler, "No signatures found for depot");

  std::string key;
  // For any other usage, or without a configuration, the key stays empty and the check ends below
  // as an invalid key instead of being skipped.
  if (configuration && (context.usage() == Depot::CURRENT || context.usage() == Depot::NEXT)) {
    key = configuration->current_public_key;
  }
  depot_verifier_rsa verifier;
  if (key.empty() || !verifier.set_public_key(key)) fail(handler, "Invalid application key");

  const std::string& path = context.downloaded_temp_file_path();
  std::optional<std::string> digest;
  if (known) digest = *known;
  // One matching signature is enough: if the second of three verifies, the third is not tried. The
  // digest is filled in on the first pass at the latest and reused, so this loop computes it at
  // most once.
  for (const auto& signature : signatures) {
    const std::string bytes = utils::string::DecodeHex(signature.signature());
    if (!digest) digest = depot_verifier_rsa::calc_digest(path);
    if (verifier.verify_digest(path, *digest, bytes)) return;
  }
  fail(handler, "Depot file does not match any of its signatures");
}

}  // namespace

void check_signature(const std::shared_ptr<pipeline_configuration>& configuration,
                     const Depot_DownloadContext& context,
                     const std::shared_ptr<ireporting_handler>& handler) {
  check_signature_against(configuration, context, nullptr, handler);
}

// `digest` is used as given, so it must come from the same file the context names, in its present
// content.
void check_signature(const std::shared_ptr<pipeline_configuration>& configuration,
                     const Depot_DownloadContext& context, const std::string& digest,
                     const std::shared_ptr<ireporting_handler>& handler) {
  check_signature_against(configuration, context, &digest, handler);
}

}  // namespace kelv::pipeline::depot_validators
