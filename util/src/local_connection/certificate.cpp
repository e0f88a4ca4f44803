/*
 * Decides whether a file or a running process is signed by an expected signer. certificateCheck
 * asks for trust first and then for the name, and both rely on getCertificate, which loads the
 * signature's certificates on first need. Successful answers are kept in the object; a failed load
 * or name lookup is not, so the next call tries again.
 */
#include "local_connection/certificate.h"

#include "compat/security/static_code.h"

namespace kelv::local_connection::security {

namespace codesign = kelv::compat::security;

const std::string s_kelvoraCertName = "Kelvora";

FileCertificate::FileCertificate(std::filesystem::path path) : m_path(std::move(path)) {}

FileCertificate FileCertificate::forProcess(pid_t pid) {
  FileCertificate certificate{std::filesystem::path()};
  certificate.m_pid = pid;
  return certificate;
}

bool FileCertificate::getCertificate() {
  if (m_certificate) return true;
  codesign::Status status = codesign::Status::no_file;
  std::unique_ptr<codesign::StaticCode> code;
  // A process id takes precedence over a path; with neither set, code stays null and the call
  // fails.
  if (m_pid > 0) {
    code = codesign::StaticCode::create_for_process(m_pid, &status);
  } else if (!m_path.empty()) {
    code = codesign::StaticCode::create_with_path(m_path.string(), &status);
  }
  if (!code) return false;
  // A signature that verifies but chains nowhere still yields its certificate: trust is judged
  // on its own by isTrusted.
  status = code->check_validity();
  if (status != codesign::Status::ok && status != codesign::Status::not_trusted) return false;
  const auto& certificates = code->certificates();
  if (certificates.empty() || certificates.front().empty()) return false;
  // The first entry is the leaf; the others are kept for isTrusted to offer as intermediates.
  m_intermediates.assign(certificates.begin() + 1, certificates.end());
  m_certificate.emplace(certificates.front());
  return true;
}

bool FileCertificate::isTrusted() {
  if (m_trusted) return *m_trusted;
  if (!getCertificate()) return false;
  // A negative verdict is stored too, unlike a failed load just above.
  m_trusted = codesign::evaluate_trust(m_certificate->certData(), m_intermediates);
  return *m_trusted;
}

std::optional<std::string> FileCertificate::extractCertificateName() {
  if (m_commonName) return m_commonName;
  if (!getCertificate()) return std::nullopt;
  auto name = codesign::copy_common_name(m_certificate->certData());
  if (!name) return std::nullopt;
  m_commonName = std::move(name);
  return m_commonName;
}

bool certificateCheck(FileCertificate certificate, const std::string& expected) {
  // Trust comes first because a self-signed certificate can carry any common name, so the name
  // alone proves nothing.
  if (!certificate.isTrusted()) return false;
  const auto name = certificate.extractCertificateName();
  return name && name->find(expected) != std::string::npos;
}

bool certificateCheck(const std::filesystem::path& path, const std::string& expected) {
  return certificateCheck(FileCertificate(path), expected);
}

}  // namespace kelv::local_connection::security
