#pragma once
// The two checks a downloaded depot capsule passes before it is unpacked: its SHA-256 digest
// equals the depot's `mac`, and one of its RSA signatures verifies with the configuration's
// current public key.
//
//   kelv::pipeline::depot_validators::check_mac(context, handler);               // download job
//   kelv::pipeline::depot_validators::check_signature(config, context, handler); // engine
//
// Both read the file named by the context's `downloaded_temp_file_path` (or take its digest, read
// once with capsule_digest and handed to both), which the caller keeps
// where no other user can swap it between the check and its use (the private temporary folder or
// the depot cache). Both throw std::runtime_error when the depot fails and return when it passes;
// the failure is also reported to the handler (tag "depot_validators", format "%s") when one is
// given, except for a `mac` or signature text that is not hexadecimal, whose decoding error passes
// out unreported. Nothing is kept between calls; any thread may call.

#include <memory>
#include <string>

namespace kelv::protocol::updates {
class Depot_DownloadContext;
}

namespace kelv::pipeline {

class ireporting_handler;
class pipeline_configuration;

namespace depot_validators {

// Throws "SHA of depot does not match its MAC - Depot: <depot name>" when the file's digest
// differs from `mac` (either letter case) or the file cannot be read.
void check_mac(const kelv::protocol::updates::Depot_DownloadContext& context,
               const std::shared_ptr<ireporting_handler>& handler);
// The same against `digest`, the file's digest as capsule_digest gives it.
void check_mac(const kelv::protocol::updates::Depot_DownloadContext& context,
               const std::string& digest, const std::shared_ptr<ireporting_handler>& handler);

// Throws "No signatures found for depot", "Invalid application key" (a usage other than CURRENT
// or NEXT, or no usable key in the configuration) or "Depot file does not match any of its
// signatures". The file's digest is computed once and every signature is tried against it in
// order until one verifies.
void check_signature(const std::shared_ptr<pipeline_configuration>& configuration,
                     const kelv::protocol::updates::Depot_DownloadContext& context,
                     const std::shared_ptr<ireporting_handler>& handler);
// The same against `digest`, the file's digest as capsule_digest gives it (for a file whose
// check_mac passed: its decoded `mac`); the file is not read again.
void check_signature(const std::shared_ptr<pipeline_configuration>& configuration,
                     const kelv::protocol::updates::Depot_DownloadContext& context,
                     const std::string& digest, const std::shared_ptr<ireporting_handler>& handler);

// The 32-byte SHA-256 digest of the context's file, read once; empty when it cannot be read.
std::string capsule_digest(const kelv::protocol::updates::Depot_DownloadContext& context);

}  // namespace depot_validators
}  // namespace kelv::pipeline
