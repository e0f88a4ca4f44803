#pragma once
// The signing certificate of an executable, and the signer check built on it (internal).
//
// A FileCertificate reads the leaf certificate once and answers trust and common name at most once
// each; it lives for one check. Nothing here logs or throws but allocation.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelv::local_connection::security {

// The signer name that a trusted peer's certificate common name must contain.
extern const std::string s_kelvoraCertName;

// The DER bytes of one certificate (empty: none).
class Certificate {
 public:
  using Bytes = std::vector<std::uint8_t>;
  Certificate() = default;
  explicit Certificate(Bytes der) : m_data(std::move(der)) {}
  const Bytes& certData() const { return m_data; }
  void setCertData(Bytes der) { m_data = std::move(der); }

 private:
  Bytes m_data;
};

class FileCertificate {
 public:
  // The file at `path`.
  explicit FileCertificate(std::filesystem::path path);
  // The image process `pid` runs (see compat::security::StaticCode::create_for_process).
  static FileCertificate forProcess(pid_t pid);

  // Reads the leaf certificate of a valid signature; true when one is held.
  bool getCertificate();
  // Whether the leaf chains to a trusted anchor, with the signature's other certificates offered
  // as intermediates.
  bool isTrusted();
  std::optional<std::string> extractCertificateName();

 private:
  std::filesystem::path m_path;
  std::optional<Certificate> m_certificate;
  std::optional<bool> m_trusted;
  std::optional<std::string> m_commonName;
  pid_t m_pid = 0;
  std::vector<Certificate::Bytes> m_intermediates;
};

// Whether `path`'s signature is valid, its leaf trusted and its common name contains `expected`
// (case-sensitive).
bool certificateCheck(const std::filesystem::path& path, const std::string& expected);
// The same for the image process `pid` runs.
bool certificateCheck(FileCertificate certificate, const std::string& expected);

}  // namespace kelv::local_connection::security
