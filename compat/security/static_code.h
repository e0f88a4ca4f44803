#pragma once
// Code signatures of files and bundles, and trust in their signers.
//
// Layout of a signature:
//  - A file is signed by a detached CMS signature in DER beside it, "<file>.sig", over the file's
//    bytes, carrying the signer's certificate and any intermediates.
//  - A bundle (a folder holding "Contents/") is signed through its code directory: one line
//    "<sha256 hex>  <relative path>\n" per regular file below the bundle,
//    "Contents/_CodeSignature/" left out, sorted by the path's bytes; a symbolic link is listed
//    with the digest of its target text. The signature over that text is
//    "Contents/_CodeSignature/CodeDirectory.sig"; the bundle's cdhash is the SHA-256 of the code
//    directory.
//
// A signature is valid when it verifies over the current content AND its chain ends at an anchor
// found in "<host root>/etc/kelv/trust/" (every certificate of every regular file there, PEM).
// Certificate purposes are not checked ("any"), because OpenSSL has no code-signing purpose.
// The anchors are read on every check, so taking one out of the folder takes effect at once.
//
// The file (or the bundle's folder) is opened once, when the StaticCode is made, and every byte
// that is checked is read through that descriptor; a caller that wants to run exactly what was
// checked keeps the descriptor (release_descriptor) and executes through it. A bundle's files are
// opened relative to the folder's descriptor without following links. Files are read with pread,
// never mapped: a file that another user truncates, grows or rewrites during a check is
// "modified", and the checking process is never hurt by it.
//
// Nothing here logs or throws (allocation failures aside); every operation may run on any thread,
// each StaticCode being used by one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/core/unique_fd.h"

namespace kelv::compat::security {

enum class Status {
  ok = 0,
  no_file = 1,      // the path names nothing that can be opened
  not_signed = 2,   // no signature file
  modified = 3,     // the content or the signature does not verify, or the signature is malformed
  not_trusted = 4,  // the signature verifies but its chain ends at no anchor of the trust folder
};

// A text of our own for a status ("" for ok).
const char* status_text(Status status);

using Bytes = std::vector<std::uint8_t>;

class StaticCode {
 public:
  // Opens the file or bundle folder at `path` (links followed, as a path is). On failure returns
  // null and sets `*status` to no_file.
  static std::unique_ptr<StaticCode> create_with_path(const std::string& path, Status* status);
  // Takes over a descriptor the caller opened (a regular file or a bundle folder); `path` names
  // it for its signature file ("<path>.sig") and for messages. Null, with `*status` no_file, when
  // the descriptor cannot be examined (it is closed then).
  static std::unique_ptr<StaticCode> create_with_descriptor(const std::string& path,
                                                            unique_fd descriptor, Status* status);
  // The image process `pid` runs, opened through /proc/<pid>/exe (the very file the process was
  // started from, even when the path now names another); the signature is looked for beside the
  // path the kernel names for it, so an image removed or replaced on disk since the start reads
  // as not signed or modified. On failure returns null and sets `*status` to no_file.
  static std::unique_ptr<StaticCode> create_for_process(pid_t pid, Status* status);
  ~StaticCode();
  StaticCode(const StaticCode&) = delete;
  StaticCode& operator=(const StaticCode&) = delete;

  const std::string& path() const { return m_path; }
  bool is_bundle() const { return m_bundle; }

  // The descriptor everything is read through; -1 after release_descriptor().
  int descriptor() const { return m_fd.get(); }
  // Hands the descriptor to the caller, who closes it; the object reads nothing afterwards.
  int release_descriptor();

  // Verifies the signature over the current content and the chain up to an anchor.
  Status check_validity();

  // After check_validity() gave ok or not_trusted: the DER bytes of the signer's certificate
  // first, then the other certificates carried by the signature. Empty otherwise.
  const std::vector<Bytes>& certificates() const { return m_certificates; }

  // A bundle's code directory as computed by the last check_validity() (or code_directory());
  // computed through the descriptor on first use. Empty for a file.
  const std::string& code_directory();

  // SHA-256 (64 lowercase hex digits) of the code directory for a bundle, of the file's bytes for
  // a file; "" when the content cannot be read.
  std::string cdhash();

 private:
  StaticCode(std::string path, unique_fd fd, bool bundle);

  std::string m_path;
  unique_fd m_fd;
  bool m_bundle;
  bool m_have_directory = false;
  bool m_directory_ok = false;
  std::string m_directory;
  std::vector<Bytes> m_certificates;
};

// The code directory of the bundle folder open at `dir_fd`; nothing when a file cannot be read or
// an entry is neither a regular file, a folder nor a link.
std::optional<std::string> make_code_directory(int dir_fd);

// Whether a certificate (DER) chains to an anchor of the trust folder, with `intermediates` (DER)
// on offer (purpose any, validity times checked).
bool evaluate_trust(const Bytes& der, const std::vector<Bytes>& intermediates = {});

// The certificate's subject common name (UTF-8); nothing when it has none or does not parse.
std::optional<std::string> copy_common_name(const Bytes& der);

// The trust folder: host_path("/etc/kelv/trust").
std::string trust_folder();

// Signing (kelv-codesign and test fixtures). `cert`, `key` and `chain` are PEM files; `chain`
// may be empty or hold several certificates. A file gets "<path>.sig"; a bundle gets
// "Contents/_CodeSignature/CodeDirectory" (the text, for people) and "CodeDirectory.sig".
// Returns "" on success, else what went wrong.
std::string sign_path(const std::string& path, const std::string& cert, const std::string& key,
                      const std::string& chain);

}  // namespace kelv::compat::security
