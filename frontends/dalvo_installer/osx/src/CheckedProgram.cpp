#include "CheckedProgram.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "api/code_signature.h"

std::shared_ptr<CheckedProgram> CheckedProgram::open(const std::string& path, std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  kelv::compat::unique_fd descriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor) {
    reason = path + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = path + " is not a regular file";
    return nullptr;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = path + " is not owned by root or is writable by others";
    return nullptr;
  }
  try {
    if (!kelv::api::IsTrustedInternalCode(descriptor.get(), path)) {
      reason = path + " is not signed by the installer's own signer";
      return nullptr;
    }
  } catch (const std::exception& error) {
    reason = path + " has a signing certificate that cannot be read: " + error.what();
    return nullptr;
  }
  return std::make_shared<CheckedProgram>(path, std::move(descriptor));
}
