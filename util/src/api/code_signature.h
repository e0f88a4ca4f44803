#pragma once
// Code-signature checks of executables and bundles.
//
// "Valid" means: the signature verifies over the file's current bytes (or the bundle's current
// resources) and its certificate chain ends at an anchor of the host's trust folder. Programs that
// must also come from the suite itself are checked with IsInternalClient, and callers that run
// what they checked keep the descriptor of the check (compat/security/static_code.h).
//
// Both checks change nothing and may run on any thread at once. Failures are logged to the
// default logger as "[api_server] <message>".

#include <string>

namespace kelv::api {

// True when the code signature of the file or bundle at `path` is valid; false with one error
// record otherwise.
bool IsTrustedByOS(const std::string& path);

// True when `path` is validly signed with the very leaf certificate that signs the running
// executable. The running executable's certificate is worked out on the first call and kept for
// the life of the process; when the running executable is not validly signed, every call is
// false without looking at `path`.
// Throws kelv::compat::utilkit::Exception when a signing certificate's bytes are empty (code 22)
// or do not parse (the OpenSSL error text); the running executable's certificate is then tried
// again on the next call.
bool IsInternalClient(const std::string& path);

// Both rules for the file already open at `descriptor`, for a caller that will run exactly what
// was checked: the signature verifies over the bytes read through the descriptor, chains to a
// trusted anchor, and its leaf is the running executable's. `path` names the file's signature
// ("<path>.sig") and the log lines. The descriptor stays the caller's, its offset untouched.
// Throws as IsInternalClient does.
bool IsTrustedInternalCode(int descriptor, const std::string& path);

// Works out the running executable's certificate now, as the first of the checks above would, so
// that a later check need not read and hash the running executable first. What it logs is what
// that first check would log; a certificate that cannot be read is left to be tried again.
void PrepareOwnCertificate();

}  // namespace kelv::api
