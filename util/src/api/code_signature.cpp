#include "api/code_signature.h"

#include <fcntl.h>
#include <openssl/err.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "api/signing_certificate.h"
#include "compat/security/static_code.h"
#include "compat/utilkit/exception.h"
#include "log/log.h"
#include "process/current_process.h"

namespace kelv::api {
namespace {

namespace sec = kelv::compat::security;

constexpr const char* kTag = "api_server";

#define API_LOG(level_macro, ...) \
  level_macro("[%s] %s", kTag, ::utils::string::Format(__VA_ARGS__).c_str())

// The status text, "Traceback:" and the place that raised it.
std::string error_report(sec::Status status, const char* function, int line) {
  const char* text = sec::status_text(status);
  return utils::string::Format("%s\nTraceback:\n%s:%d in %s (built %s %s)",
                               *text ? text : "Unknown error.", __FILE__, line, function, __DATE__,
                               __TIME__);
}

// Whether the path's bytes are UTF-8 without a NUL, as a file-system string must be.
bool is_utf8(const std::string& text) {
  constexpr size_t bad = static_cast<size_t>(-1);
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t extra = c == 0               ? bad
                   : c < 0x80           ? 0
                   : (c & 0xE0) == 0xC0 ? 1
                   : (c & 0xF0) == 0xE0 ? 2
                   : (c & 0xF8) == 0xF0 ? 3
                                        : bad;
    if (extra == bad || text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Opening a file as static code and checking it: nothing when a step failed (and was logged
// unless `quiet_on_bad_path`).
std::unique_ptr<sec::StaticCode> open_and_check(const std::string& path, const char* function,
                                                bool quiet_on_bad_path) {
  if (!is_utf8(path)) {
    if (!quiet_on_bad_path) API_LOG(KELV_LOG_ERROR, "%s (path.get() != 0)\n", path.c_str());
    return nullptr;
  }
  if (path.empty()) {
    API_LOG(KELV_LOG_ERROR, "%s (url.get() != 0)\n", path.c_str());
    return nullptr;
  }
  sec::Status status = sec::Status::ok;
  auto code = sec::StaticCode::create_with_path(path, &status);
  if (!code) {
    API_LOG(KELV_LOG_ERROR, "%s %s\n", path.c_str(),
            error_report(status, function, __LINE__).c_str());
    return nullptr;
  }
  status = code->check_validity();
  if (status != sec::Status::ok) {
    API_LOG(KELV_LOG_ERROR, "%s %s\n", path.c_str(),
            error_report(status, function, __LINE__).c_str());
    return nullptr;
  }
  return code;
}

// The leaf of the running executable's valid signature, worked out once; null when it is not
// validly signed. Thread-safe initialisation: concurrent first calls compute it once; a throw
// leaves it pending.
X509* own_certificate() {
  static const X509Ptr own =
      CheckFileSignatureAndReturnSigningCertificate(kelv::util::process::process_path());
  return own.get();
}

bool IsTrustedByOSInternal(const std::string& path) {
  return open_and_check(path, "IsTrustedByOSInternal", false) != nullptr;
}

}  // namespace

X509Ptr ParseCertificate(const std::vector<std::uint8_t>& der) {
  if (der.empty()) {
    throw kelv::compat::utilkit::Exception(std::generic_category().message(EINVAL), EINVAL);
  }
  const unsigned char* p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!certificate) {
    unsigned long code = ERR_get_error();
    char text[256] = "certificate parsing failed";
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw kelv::compat::utilkit::Exception(text, static_cast<std::int32_t>(ERR_GET_REASON(code)));
  }
  return certificate;
}

X509Ptr CheckFileSignatureAndReturnSigningCertificate(const std::string& path) {
  auto code = open_and_check(path, "CheckFileSignatureAndReturnSigningCertificate", true);
  if (!code) return nullptr;
  const auto& certificates = code->certificates();
  if (certificates.empty()) {
    API_LOG(KELV_LOG_ERROR, "%s (certificates != 0)\n", path.c_str());
    return nullptr;
  }
  return ParseCertificate(certificates.front());
}

bool IsTrustedByOS(const std::string& path) { return IsTrustedByOSInternal(path); }

namespace {

// The running executable's leaf; null, with the log line, when it is not validly signed.
X509* own_certificate_for(const std::string& path) {
  X509* own = own_certificate();
  if (!own) {
    API_LOG(KELV_LOG_INFO,
            "Signature check for %s failed because current executable signature is invalid!\n",
            path.c_str());
  }
  return own;
}

// Whether the client's leaf is the running executable's, logged either way.
bool same_signer(X509* own, const X509Ptr& client, const std::string& path) {
  if (client && X509_cmp(own, client.get()) == 0) {
    API_LOG(KELV_LOG_INFO, "Signature check for %s - PASSED\n", path.c_str());
    return true;
  }
  API_LOG(KELV_LOG_WARN, "Signature check for %s - FAILED\n", path.c_str());
  return false;
}

}  // namespace

bool IsInternalClient(const std::string& path) {
  X509* own = own_certificate_for(path);
  return own && same_signer(own, CheckFileSignatureAndReturnSigningCertificate(path), path);
}

bool IsTrustedInternalCode(int descriptor, const std::string& path) {
  X509* own = own_certificate_for(path);
  if (!own) return false;
  sec::Status status = sec::Status::no_file;
  auto code = sec::StaticCode::create_with_descriptor(
      path, kelv::compat::unique_fd(descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0)),
      &status);
  if (code) status = code->check_validity();
  if (status != sec::Status::ok) {
    API_LOG(KELV_LOG_ERROR, "%s %s\n", path.c_str(),
            error_report(status, "IsTrustedInternalCode", __LINE__).c_str());
    return false;
  }
  const auto& certificates = code->certificates();
  return same_signer(own, certificates.empty() ? nullptr : ParseCertificate(certificates.front()),
                     path);
}

void PrepareOwnCertificate() {
  try {
    own_certificate();
  } catch (const std::exception&) {
    // The next check tries again and reports it.
  }
}

}  // namespace kelv::api
