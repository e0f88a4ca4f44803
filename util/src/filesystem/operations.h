#pragma once
// Free functions of the filesystem facade: queries and changes of files and folders.
//
// Nearly every operation has two forms:
//  - the throwing form throws kelv::filesystem::filesystem_error with the platform's message
//    text (what()), both paths and the error code, unchanged;
//  - the error_code form (trailing std::error_code&) sets the code as the platform does (cleared
//    on success) and returns the platform's failure value: false, an empty path, the smallest
//    time point, or all-ones for get_disk_space_remaining.
// Every platform filesystem error leaving a throwing form is converted, status() and
// symlink_status() included. Missing paths are no failure for exists(), status() and
// symlink_status(): they give false or file_type::not_found.
//
// The operations keep no state; current_path(path) changes the folder of the whole process.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "filesystem/path.h"

namespace kelv::filesystem {

class filesystem_error : public std::runtime_error {
 public:
  filesystem_error(const std::string& message, std::error_code code);
  filesystem_error(const std::string& message, const path& path1, std::error_code code);
  filesystem_error(const std::string& message, const path& path1, const path& path2,
                   std::error_code code);
  filesystem_error(const filesystem_error&) = default;
  filesystem_error& operator=(const filesystem_error&) = default;
  ~filesystem_error() override;

  const std::error_code& code() const { return code_; }
  const path& path1() const { return path1_; }
  const path& path2() const { return path2_; }

 private:
  std::error_code code_;
  path path1_;
  path path2_;
};

enum class file_type : std::int32_t {
  none = 0,
  not_found = 1,
  regular = 2,
  directory = 3,
  symlink = 4,
  block = 5,
  character = 6,
  fifo = 7,
  socket = 8,
  unknown = 9,
};

// POSIX permission bits; `unknown` (0xFFFF) stands for permissions the platform did not determine.
enum class perms : std::uint32_t {
  none = 0,
  owner_read = 0400,
  owner_write = 0200,
  owner_exec = 0100,
  owner_all = 0700,
  group_read = 040,
  group_write = 020,
  group_exec = 010,
  group_all = 070,
  others_read = 04,
  others_write = 02,
  others_exec = 01,
  others_all = 07,
  all = 0777,
  set_uid = 04000,
  set_gid = 02000,
  sticky_bit = 01000,
  mask = 07777,
  unknown = 0xFFFF,
};

// At most one of replace, add and remove counts: remove wins over add, add over replace (0 means
// replace).
enum class perm_options : std::uint32_t { replace = 1, add = 2, remove = 4, nofollow = 8 };

enum class copy_options : std::uint32_t {
  none = 0,
  skip_existing = 1,
  overwrite_existing = 2,
  update_existing = 4,
  recursive = 8,
  copy_symlinks = 16,
  skip_symlinks = 32,
  directories_only = 64,
  create_symlinks = 128,
  create_hard_links = 256,
};

enum class directory_options : std::uint32_t {
  none = 0,
  follow_directory_symlink = 1,
  skip_permission_denied = 2,
};

#define KELV_FILESYSTEM_BITMASK(E)                                                        \
  constexpr E operator|(E a, E b) {                                                       \
    return static_cast<E>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b)); \
  }                                                                                       \
  constexpr E operator&(E a, E b) {                                                       \
    return static_cast<E>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b)); \
  }                                                                                       \
  constexpr E operator^(E a, E b) {                                                       \
    return static_cast<E>(static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b)); \
  }                                                                                       \
  constexpr E operator~(E a) { return static_cast<E>(~static_cast<std::uint32_t>(a)); }   \
  constexpr E& operator|=(E& a, E b) { return a = a | b; }                                \
  constexpr E& operator&=(E& a, E b) { return a = a & b; }
KELV_FILESYSTEM_BITMASK(perms)
KELV_FILESYSTEM_BITMASK(perm_options)
KELV_FILESYSTEM_BITMASK(copy_options)
KELV_FILESYSTEM_BITMASK(directory_options)
#undef KELV_FILESYSTEM_BITMASK

struct file_status {
  file_type type = file_type::none;
  perms permissions = perms::unknown;
};

// File times cross the facade as system-clock time points in microseconds (a file's time floored
// to its microsecond).
using file_time_type =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

bool exists(const path& p);
bool exists(const path& p, std::error_code& ec);
bool is_directory(const path& p);
bool is_directory(const path& p, std::error_code& ec);
bool is_regular_file(const path& p);
bool is_regular_file(const path& p, std::error_code& ec);
bool is_symlink(const path& p);
bool is_symlink(const path& p, std::error_code& ec);
bool is_empty(const path& p);
bool is_empty(const path& p, std::error_code& ec);
bool is_junction(const path& p);  // always false

file_status status(const path& p);
file_status status(const path& p, std::error_code& ec);
file_status symlink_status(const path& p);
file_status symlink_status(const path& p, std::error_code& ec);

bool create_directory(const path& p);
bool create_directory(const path& p, std::error_code& ec);
bool create_directories(const path& p);
bool create_directories(const path& p, std::error_code& ec);
bool remove(const path& p);
bool remove(const path& p, std::error_code& ec);
// Removes `p` and everything below it, links as links. The walk holds at most three descriptors
// and builds no path below `p`, so neither depth nor path length stops it (a folder moved away
// while the walk is below it ends it with EBUSY). 0, and no error, for a path that does not
// exist or passes through a file.
std::uintmax_t remove_all(const path& p);
std::uintmax_t remove_all(const path& p, std::error_code& ec);
void rename(const path& from, const path& to);
void rename(const path& from, const path& to, std::error_code& ec);

// With nofollow on a path that is itself a symbolic link nothing is changed and nothing fails:
// this system keeps no mode on a link.
void permissions(const path& p, perms prms, perm_options opts);
void permissions(const path& p, perms prms, perm_options opts, std::error_code& ec);
void permissions(const path& p, perms prms, std::error_code& ec);  // replace

file_time_type last_write_time(const path& p);
file_time_type last_write_time(const path& p, std::error_code& ec);
void last_write_time(const path& p, file_time_type t, std::error_code& ec);

path canonical(const path& p);
path canonical(const path& p, std::error_code& ec);
path canonical(const path& p, const path& base);
// May throw through absolute(base) when `base` is relative and the current folder is unreadable.
path canonical(const path& p, const path& base, std::error_code& ec);
path weakly_canonical(const path& p);
path weakly_canonical(const path& p, std::error_code& ec);
path absolute(const path& p);
path absolute(const path& p, std::error_code& ec);
path absolute(const path& p, const path& base);

path current_path();
path current_path(std::error_code& ec);
void current_path(const path& p);
void current_path(const path& p, std::error_code& ec);

// The caller's private temporary folder: $TMPDIR when set, else <host root>/tmp/kelv-<uid>,
// created 0700 and refused (path1 = that folder) when it is a link or another user's.
path temp_directory_path();
path temp_directory_path(std::error_code& ec);

bool equivalent(const path& a, const path& b);
bool equivalent(const path& a, const path& b, std::error_code& ec);

bool copy_file(const path& from, const path& to);
bool copy_file(const path& from, const path& to, std::error_code& ec);
bool copy_file(const path& from, const path& to, copy_options options);
bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec);
void copy(const path& from, const path& to);
void copy(const path& from, const path& to, std::error_code& ec);
void copy(const path& from, const path& to, copy_options options);
void copy(const path& from, const path& to, copy_options options, std::error_code& ec);

std::uintmax_t file_size(const path& p);
std::uintmax_t file_size(const path& p, std::error_code& ec);
void create_symlink(const path& target, const path& link);
void create_symlink(const path& target, const path& link, std::error_code& ec);
path read_symlink(const path& p);
path read_symlink(const path& p, std::error_code& ec);

// Bytes available to the caller on the volume holding `p`; 18446744073709551615 with `ec` set
// on failure (some callers use the value without looking at the code).
std::uintmax_t get_disk_space_remaining(const path& p, std::error_code& ec);

}  // namespace kelv::filesystem
