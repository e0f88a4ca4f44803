#pragma once
// The installation identifier sent with update requests, and the two request headers.
//
//   auto headers = kelv::pipeline::Canary::headers(installed_version);
//   // {"kelv-install-id": <identifier>, "kelv-app-version": installed_version}
//
// The identifier lives in the machine-wide file
// host_path("/Users/Shared/kelv/machine_identifier_op") so that every process and every run sends
// the same value: 64 lower-case hexadecimal digits, the SHA-256 of the platform's machine UUID
// digest (of a random UUID when there is none), written without a line end. Whatever other content
// the file holds is sent as it stands, except content with control bytes (CR, LF and the like),
// which counts as missing.
//
// The file is used only in a real folder owned by root or the running user and writable by nobody
// else, only when it is a regular file (never through a link) of at most 256 bytes. Otherwise an
// identifier is derived for the call, an error is logged and nothing is written. A missing folder
// is created with mode 0755; the file is written through a temporary file and a rename, mode 0644.
//
// No state, no lock: any thread may call. Nothing throws; a failed write is logged and the next
// call tries again.

#include <string>
#include <unordered_map>

namespace kelv::pipeline {

class Canary {
 public:
  Canary() = delete;

  // The identifier; derives and saves one when the file is missing, empty or holds control bytes.
  static std::string machineIdentifier();
  // The file's whole content; empty when the file is missing, cannot be read or may not be used.
  static std::string getMachineIdentifier();
  // A newly derived identifier.
  static std::string generateMachineIdentifier();
  // Makes `text` the file's whole content (when the folder may be used).
  static void saveMachineIdentifier(std::string const& text);
  // "kelv-install-id" and "kelv-app-version".
  static std::unordered_map<std::string, std::string> headers(std::string const& version);
};

}  // namespace kelv::pipeline
