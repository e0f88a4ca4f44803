/*
 * Keeps one identifier per machine in a small shared file and supplies it as a request header. A
 * lookup reads the file first; only when that yields no usable text is a value hashed from a UUID
 * and, unless the file was refused, written back for later calls. Reader and writer apply the same
 * folder check, and the state returned by the read decides whether a write is attempted. Failures
 * end in a log line, so the caller still gets a value wherever one could be derived.
 */
#include "requests/machine_identifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "compat/core/host.h"
#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "digest/crypto.h"
#include "digest/uuid.h"
#include "host/machine.h"
#include "log/log.h"

namespace kelv::pipeline {

namespace {

constexpr char kFolder[] = "/Users/Shared/kelv";
constexpr char kFileName[] = "machine_identifier_op";
constexpr std::size_t kMaxContent = 256;

// Missing lets machineIdentifier() create the file; refused covers a folder or file that fails its
// checks or cannot be read, and then nothing is written.
enum class file_state { usable, missing, refused };

struct file_content {
  file_state state = file_state::missing;
  std::string text;
};

std::string folder_path() { return kelv::compat::host_path(kFolder); }
std::string file_path() { return folder_path() + "/" + kFileName; }

// A real folder owned by root or by us, writable by nobody else. Missing: ENOENT in errno.
bool folder_is_trusted(const std::string& folder, bool& missing) {
  // lstat does not follow a link in the last component, so a symbolic link in the folder's place
  // fails the S_ISDIR test below.
  struct stat info {};
  missing = false;
  if (::lstat(folder.c_str(), &info) != 0) {
    missing = errno == ENOENT;
    return false;
  }
  return S_ISDIR(info.st_mode) && (info.st_uid == 0 || info.st_uid == ::geteuid()) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool has_control_bytes(const std::string& text) {
  // As unsigned values, bytes from 0x80 up stay above 0x20; as signed char they would be negative
  // and UTF-8 text would count as control bytes.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

file_content read_file() {
  const std::string folder = folder_path();
  bool missing = false;
  if (!folder_is_trusted(folder, missing)) {
    if (missing) return {};
    KELV_LOG_ERROR("Canary: the folder '%s' is not a folder writable only by its owner\n",
                   folder.c_str());
    return {file_state::refused, {}};
  }
  const std::string path = file_path();
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type is checked
  // afterwards, on the open descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    KELV_LOG_ERROR("Canary: cannot open '%s': %s\n", path.c_str(), std::strerror(errno));
    return {file_state::refused, {}};
  }
  file_content content{file_state::usable, {}};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxContent) {
    KELV_LOG_ERROR("Canary: '%s' is not a regular file of at most %zu bytes\n", path.c_str(),
                   kMaxContent);
    content.state = file_state::refused;
  } else {
    // The extra byte reveals a file that grew after fstat: 257 bytes end the loop and are refused,
    // while 256 are accepted once read returns 0.
    char buffer[kMaxContent + 1];
    ssize_t got = 0;
    while (content.text.size() <= kMaxContent && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
      content.text.append(buffer, static_cast<std::size_t>(got));
    }
    if (got < 0 || content.text.size() > kMaxContent) {
      KELV_LOG_ERROR("Canary: cannot read '%s'\n", path.c_str());
      content = {file_state::refused, {}};
    }
  }
  ::close(fd);
  return content;
}

// Creates the folder and its missing parents with mode 0755.
bool make_folder(const std::string& folder) {
  // EEXIST says nothing about what kind of entry is there, so write_file() checks the folder again
  // after this succeeds.
  if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const auto slash = folder.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  // For /a/b/c with only /a present, the first mkdir fails with ENOENT, the recursion makes /a/b,
  // and this second mkdir makes c.
  return make_folder(folder.substr(0, slash)) &&
         (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
}

// Writes through a temporary file in the folder and renames it over the file.
bool write_file(const std::string& text) {
  const std::string folder = folder_path();
  bool missing = false;
  if (!folder_is_trusted(folder, missing)) {
    if (!missing || !make_folder(folder) || !folder_is_trusted(folder, missing)) {
      KELV_LOG_ERROR("Canary: the folder '%s' cannot be used for the machine identifier\n",
                     folder.c_str());
      return false;
    }
  }
  const kelv::compat::unique_fd folder_fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kelv::compat::file_replacement file(folder_fd.get());
  std::error_code ec;
  if (!folder_fd || !file.create(std::string(".") + kFileName + ".", 0600, ec)) {
    KELV_LOG_ERROR("Canary: cannot create a file in '%s': %s\n", folder.c_str(),
                   folder_fd ? ec.message().c_str() : std::strerror(errno));
    return false;
  }
  // fchmod is not subject to the umask, and it runs before the rename, so the file does not appear
  // under its final name with the temporary mode 0600.
  if (::fchmod(file.descriptor(), 0644) != 0) ec = {errno, std::generic_category()};
  // The chain stops at the first failure: an incomplete write is not committed, and ec describes
  // the step that failed.
  const bool good =
      !ec && file.write(text, ec) && file.commit(kFileName, kelv::compat::sync_rule::durable, ec);
  if (!good) {
    KELV_LOG_ERROR("Canary: cannot write the machine identifier file: %s\n", ec.message().c_str());
  }
  return good;
}

}  // namespace

std::string Canary::getMachineIdentifier() {
  const file_content content = read_file();
  return content.state == file_state::usable ? content.text : std::string();
}

std::string Canary::generateMachineIdentifier() {
  std::string seed = kelv::util::platform::get_machine_uuid();
  // A random seed gives a different identifier on each call, so in this case only the saved file
  // keeps the value stable.
  if (seed.empty()) seed = kelv::util::uuid::generate_random_uuid_string();
  return kelv::util::crypto::sha256(seed);
}

void Canary::saveMachineIdentifier(std::string const& text) { write_file(text); }

std::string Canary::machineIdentifier() {
  const file_content content = read_file();
  if (content.state == file_state::usable && !content.text.empty() &&
      !has_control_bytes(content.text)) {
    return content.text;
  }
  // Declared outside the try block so that an identifier already derived is still returned when
  // saving throws; if deriving throws, the result is empty.
  std::string identifier;
  try {
    identifier = generateMachineIdentifier();
    if (content.state == file_state::refused) {
      KELV_LOG_ERROR("Canary: machine identifier derived for this call only\n");
      return identifier;
    }
    if (content.state == file_state::usable && !content.text.empty()) {
      KELV_LOG_ERROR(
          "Canary: the machine identifier file holds control characters; replacing it\n");
    }
    KELV_LOG_INFO("Canary::createMachineIdentifier generated machine identifier %s\n",
                  identifier.c_str());
    saveMachineIdentifier(identifier);
    KELV_LOG_INFO("Canary::createMachineIdentifier saved machine identifier\n");
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Failed to save Canary machine identifier: %s\n", e.what());
  }
  return identifier;
}

std::unordered_map<std::string, std::string> Canary::headers(std::string const& version) {
  return {{"kelv-install-id", machineIdentifier()}, {"kelv-app-version", version}};
}

}  // namespace kelv::pipeline
