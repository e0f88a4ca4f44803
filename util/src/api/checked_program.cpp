/*
 * Opens a program file once and puts that one descriptor through the tests: file type, owner and
 * mode, then either the root-folder exemption or the signature. The first failed test writes its
 * sentence to `reason` and returns an empty descriptor, which also closes the file.
 */
#include "api/checked_program.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "api/code_signature.h"

namespace kelv::api {
namespace {

bool root_only(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the opened file and every folder of its real path belong to root and nobody else may
// change them.
bool is_root_system_file(int descriptor) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0 || !root_only(st)) return false;
  char real[PATH_MAX];
  // The kernel's link names the file that is really open, so the walk below covers its true
  // folders even when the caller's path ran through linked ones.
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
  if (n <= 0 || real[0] != '/') return false;
  std::string folder(real, static_cast<std::size_t>(n));
  // A file removed since it was opened reads "<path> (deleted)"; its folders prove nothing.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // For "/usr/bin/tool" this checks "/usr/bin", "/usr" and "/"; cutting "/usr" at its slash leaves
  // an empty text, which stands for the root.
  do {
    folder.erase(folder.find_last_of('/'));
    if (folder.empty()) folder = "/";
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st)) return false;
  } while (folder != "/");
  return true;
}

}  // namespace

kelv::compat::unique_fd open_checked_program(const std::string& path,
                                             const checked_program_rules& rules, std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  kelv::compat::unique_fd descriptor(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!descriptor) {
    reason = path + " cannot be opened: " + std::strerror(errno);
    return {};
  }
  struct stat st {};
  if (::fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = path + " is not a regular file";
    return {};
  }
  if ((!rules.owner_only_as_root || ::geteuid() == 0) && !root_only(st)) {
    reason = path + " is not owned by root or is writable by others";
    return {};
  }
  if (rules.system_program_unsigned && is_root_system_file(descriptor.get())) return descriptor;
  try {
    // An exception here becomes a refusal as well, so an unreadable certificate never yields a
    // descriptor.
    if (!IsTrustedInternalCode(descriptor.get(), path)) {
      reason = path + " is not signed by " + rules.signer_name;
      return {};
    }
  } catch (const std::exception& error) {
    reason = path + " has a signing certificate that cannot be read: " + error.what();
    return {};
  }
  return descriptor;
}

}  // namespace kelv::api
