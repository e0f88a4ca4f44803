/*
 * Decides whether code on disk carries a verifying signature from the same signer as the running
 * program, and hands out the reference-counted objects used to ask. A Code wraps a StaticCode and
 * answers live from disk until freeze() makes it answer from recorded values; the running
 * program's object is frozen once, under a mutex, and shared by later requests.
 * SecStaticCodeCheckValidity takes the signature first, then the optional identifier, then the
 * comparison of signers. The identifier step depends on the signature step, because it accepts
 * Info.plist only through the listing which that check has just rebuilt.
 */
#include "compat/security/code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "compat/core/process_path.h"
#include "compat/core/random_hex.h"
#include "compat/core/unique_fd.h"
#include "compat/foundation/property_list.h"
#include "compat/security/static_code.h"
#include "utils/string.h"

namespace kelv::compat::security {

// Until it is frozen, even the const methods make the StaticCode rebuild its listing and
// certificates, since constness stops at the unique_ptr. Two threads calling const methods on one
// such object would therefore race.
class Code final : public cf::Object {
 public:
  explicit Code(std::unique_ptr<StaticCode> code) : Object(kSecCodeType), m_code(std::move(code)) {}

  // Everything below is read once and kept; the object is used by one thread at a time.
  StaticCode& code() const { return *m_code; }

  // The start-up picture of the running program: taken at once and never read again.
  void freeze() {
    m_frozen = true;
    // Goes first because, for a signed bundle, it drops the cached listing and walks the disk
    // again; the cdhash and the identifier below are then taken from that same listing.
    m_status = m_code->check_validity();
    // front() is reached only on ok, and by then the check has put the signer at the head of the
    // certificate list.
    m_signer = m_status == Status::ok ? m_code->certificates().front() : Bytes();
    m_cdhash = m_code->cdhash();
    m_identifier = read_identifier();
  }
  bool frozen() const { return m_frozen; }

  std::string cdhash() const { return m_frozen ? m_cdhash : m_code->cdhash(); }
  // The signer when the signature verifies and chains to an anchor.
  Status validity(Bytes& signer) const {
    // A recorded failure stands as well: a program found unsigned at the start keeps that status
    // for as long as it runs.
    if (m_frozen) {
      signer = m_signer;
      return m_status;
    }
    const Status status = m_code->check_validity();
    signer = status == Status::ok ? m_code->certificates().front() : Bytes();
    return status;
  }
  // CFBundleIdentifier of the Info.plist that the last validity check covered; nothing when
  // there is none or it is not the one the code directory lists.
  std::optional<std::string> identifier() const {
    return m_frozen ? m_identifier : read_identifier();
  }

 private:
  std::optional<std::string> read_identifier() const;

  std::unique_ptr<StaticCode> m_code;
  bool m_frozen = false;
  Status m_status = Status::no_file;
  Bytes m_signer;
  std::string m_cdhash;
  std::optional<std::string> m_identifier;
};

class Requirement final : public cf::Object {
 public:
  explicit Requirement(std::string identifier)
      : Object(kSecRequirementType), m_identifier(std::move(identifier)) {}
  const std::string& identifier() const { return m_identifier; }

 private:
  std::string m_identifier;
};

namespace {

std::string sha256_hex_of(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex_text(md, n);
}

// A cdhash is the code's own digest text (64 lowercase digits, or empty), so it always decodes.
std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  const std::string bytes = utils::string::DecodeHex(hex);
  return {bytes.begin(), bytes.end()};
}

// Reads by explicit offset from 0, so the same descriptor can be read twice and give the whole
// file both times. An empty file gives an empty text, not nullopt.
std::optional<std::string> read_all(int fd) {
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

// The bundle above the running executable, or the executable itself; "" for an executable that
// is no longer the file at its path (removed or replaced since the start), whose signature there
// would be another file's.
std::string self_path() {
  namespace fs = std::filesystem;
  const std::string running = current_executable_path();
  if (running.empty()) return {};
  const fs::path exe(running);
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  // "/opt/X.app/Contents/MacOS/x" passes the three tests and gives "/opt/X.app";
  // "/opt/X/Contents/MacOS/x" fails on the extension and goes on as a bare file.
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      bundle.extension() == ".app") {
    return bundle.string();
  }
  const unique_fd image = open_current_executable(O_PATH);
  struct stat running_image {};
  struct stat at_path {};
  // Device and inode together identify a file, so a new file put at the same path is told apart
  // even when its bytes are equal.
  if (!image || ::fstat(image.get(), &running_image) != 0 || ::stat(exe.c_str(), &at_path) != 0 ||
      running_image.st_dev != at_path.st_dev || running_image.st_ino != at_path.st_ino) {
    return {};
  }
  return exe.string();
}

// Guards the pointer in self_code(). It is not recursive, so code that holds it must not call
// take_self_code().
std::mutex& self_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never released: the running program's code object lives as long as the program.
const Code*& self_code() {
  static const Code* code = nullptr;
  return code;
}

OSStatus status_of(Status status) {
  switch (status) {
    case Status::ok:
      return errSecSuccess;
    case Status::no_file:
      return errSecCSStaticCodeNotFound;
    case Status::not_signed:
      return errSecCSUnsigned;
    case Status::modified:
      return errSecCSSignatureFailed;
    case Status::not_trusted:
      return errSecCSSignatureNotVerifiable;
  }
  return errSecCSSignatureFailed;
}

const Code* code_of(cf::CFTypeRef object) {
  return cf::CFGetTypeID(object) == kSecCodeType ? static_cast<const Code*>(object) : nullptr;
}

const Requirement* requirement_of(cf::CFTypeRef object) {
  return cf::CFGetTypeID(object) == kSecRequirementType ? static_cast<const Requirement*>(object)
                                                        : nullptr;
}

}  // namespace

std::optional<std::string> Code::read_identifier() const {
  // A bare file gives no identifier and therefore fails any identifier requirement.
  if (!m_code->is_bundle() || m_code->descriptor() < 0) return std::nullopt;
  // Both steps refuse symbolic links, so a link in place of Contents or Info.plist ends with no
  // identifier.
  unique_fd contents(
      ::openat(m_code->descriptor(), "Contents", O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  unique_fd file(contents ? ::openat(contents.get(), "Info.plist",
                                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                          : -1);
  if (!file) return std::nullopt;
  // The identifier counts only when the list is the very one the code directory lists; read
  // again after parsing, so a list rewritten meanwhile is not taken.
  const auto before = read_all(file.get());
  nlohmann::json list;
  if (!before || !foundation::parse_property_list(file.get(), list) || !list.is_object()) {
    return std::nullopt;
  }
  const auto after = read_all(file.get());
  // Rebuilds the line make_code_directory writes for this file: 64 digits, two spaces, 19
  // characters of path and a line feed, 86 in all. If one format changes without the other, no
  // Info.plist is found listed any more.
  const std::string line = sha256_hex_of(*before) + "  Contents/Info.plist\n";
  const std::string& directory = m_code->code_directory();
  // The match must begin a line. File names may hold digits and spaces, so the same text could
  // also turn up in the middle of another entry's path.
  const bool listed = directory.compare(0, line.size(), line) == 0 ||
                      directory.find("\n" + line) != std::string::npos;
  if (!after || *after != *before || !listed) return std::nullopt;
  const auto identifier = list.find("CFBundleIdentifier");
  if (identifier == list.end() || !identifier->is_string()) return std::nullopt;
  return identifier->get<std::string>();
}

OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags, SecStaticCodeRef* code) {
  if (!code) return errSecCSObjectRequired;
  Status status = Status::ok;
  auto opened = StaticCode::create_with_path(path, &status);
  if (!opened) return errSecCSStaticCodeNotFound;
  *code = new Code(std::move(opened));
  return errSecSuccess;
}

void take_self_code() {
  std::lock_guard lock(self_mutex());
  // A failed attempt stores nothing, so a later call tries again; after a success the first object
  // stays.
  if (self_code()) return;
  Status status = Status::ok;
  auto opened = StaticCode::create_with_path(self_path(), &status);
  if (!opened) return;
  auto* code = new Code(std::move(opened));
  // Recorded before the pointer is stored, so other callers only ever get the frozen object.
  code->freeze();
  self_code() = code;
}

OSStatus SecCodeCopySelf(SecCSFlags, SecCodeRef* code) {
  if (!code) return errSecCSObjectRequired;
  // Takes and releases the mutex itself, so it has to return before the lock below is taken.
  take_self_code();
  std::lock_guard lock(self_mutex());
  if (!self_code()) return errSecCSNoSuchCode;
  // This reference is the caller's to release; the one from creation stays with self_code() and
  // keeps the shared object alive.
  cf::CFRetain(self_code());
  *code = self_code();
  return errSecSuccess;
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef object, SecCSFlags flags,
                                       SigningInformation* information) {
  const Code* code = code_of(object);
  if (!code || !information) return errSecCSObjectRequired;
  *information = {};
  information->unique = bytes_of_hex(code->cdhash());
  // The status is not passed on: when the check fails the signer is left empty and the call still
  // succeeds.
  if (flags & kSecCSSigningInformation) code->validity(information->signer);
  return errSecSuccess;
}

OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags,
                                        SecRequirementRef* requirement) {
  if (!requirement) return errSecCSObjectRequired;
  constexpr std::string_view kForm = "identifier ";
  // A search limited to position 0 is a prefix test, so leading blanks are refused.
  if (text.rfind(kForm, 0) != 0) return errSecCSReqInvalid;
  std::string identifier = text.substr(kForm.size());
  // A quoted com.x is 7 characters long and becomes the 5 between the quotes. A lone quote is too
  // short for this branch and is refused below for the quote it still contains; an empty pair of
  // quotes is refused as empty.
  if (identifier.size() >= 2 && identifier.front() == '"' && identifier.back() == '"') {
    identifier = identifier.substr(1, identifier.size() - 2);
  }
  if (identifier.empty() || identifier.find_first_of(" \t\n\"") != std::string::npos) {
    return errSecCSReqInvalid;
  }
  *requirement = new Requirement(std::move(identifier));
  return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef object, SecCSFlags,
                                    SecRequirementRef requirement_object) {
  const Code* code = code_of(object);
  const Requirement* requirement = requirement_of(requirement_object);
  if (!code) return errSecCSObjectRequired;
  // A handle of the wrong kind is an error here; treating it as no requirement would let the check
  // pass without the identifier test.
  if (requirement_object && !requirement) return errSecCSReqInvalid;
  Bytes signer;
  if (const Status status = code->validity(signer); status != Status::ok) return status_of(status);
  // A missing identifier compares unequal to any text, so it fails the requirement too.
  if (requirement && code->identifier() != requirement->identifier()) return errSecCSReqFailed;
  SecCodeRef self = nullptr;
  if (SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess) return errSecCSReqFailed;
  Bytes own;
  const Status own_status = code_of(self)->validity(own);
  // The signer was copied into own, so the reference can go before the comparison and no return
  // below leaks it.
  cf::CFRelease(self);
  // The whole certificates are compared, so another certificate issued to the same name counts as
  // a different signer.
  if (own_status != Status::ok || own != signer) return errSecCSReqFailed;
  return errSecSuccess;
}

}  // namespace kelv::compat::security
