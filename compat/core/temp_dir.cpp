/*
 * Chooses the caller's temporary folder and reports failed system calls and refusals through `ec`.
 * A non-empty TMPDIR wins and is only checked, not created; otherwise the parent and then the
 * per-uid folder are made and the result is inspected. A path comes back on every route, so
 * callers must look at `ec` to tell success from refusal.
 */
#include "compat/core/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "compat/core/host.h"

namespace kelv::compat {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates `dir` with `mode` exactly (the umask is not applied) unless something is there already.
bool make_folder(const std::string& dir, mode_t mode, std::error_code& ec) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // mkdir masks the mode with the umask: under umask 022, 01777 would come out as 01755. chmod
    // puts the missing bits back.
    if (::chmod(dir.c_str(), mode) != 0) {
      ec = last_error();
      return false;
    }
  } else if (errno != EEXIST) {
    ec = last_error();
    return false;
  }
  return true;
}

}  // namespace

std::string private_temp_directory(std::error_code& ec) {
  ec.clear();
  if (const char* env = std::getenv("TMPDIR"); env && *env) {
    std::string dir = env;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      ec = last_error();
    } else if (!S_ISDIR(st.st_mode)) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    return dir;
  }

  const std::string shared = host_path("/tmp");
  const std::string dir = shared + "/kelv-" + std::to_string(::geteuid());
  struct stat st {};
  if (::lstat(shared.c_str(), &st) != 0 && !make_folder(shared, 01777, ec)) return dir;
  if (!make_folder(dir, 0700, ec)) return dir;
  // make_folder also succeeds when the name was already taken, so type and owner are checked here.
  if (::lstat(dir.c_str(), &st) != 0) {
    ec = last_error();
  } else if (S_ISLNK(st.st_mode)) {
    // Planted in a shared place: never followed.
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  } else if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  } else if (st.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
  }
  return dir;
}

}  // namespace kelv::compat
