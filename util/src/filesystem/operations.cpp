/*
 * Puts std::filesystem behind the facade's own path, status, time and error types. Most functions
 * turn their paths into library paths, make the matching library call and turn the result back;
 * the throwing forms do so inside `wrap`, the error_code forms call the library directly. The
 * exceptions are remove_all, which walks the tree itself on open descriptors, permission changes
 * that must not follow a link, and the temporary folder, which comes from the compat layer.
 * Nothing is cached here, so two calls in a row may see different states of the disk.
 */
#include "filesystem/operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "compat/core/temp_dir.h"
#include "compat/core/unique_fd.h"
#include "filesystem/detail/impl.h"

namespace kelv::filesystem {

namespace fs = std::filesystem;
using details::from_std_path;
using details::std_path;
using details::wrap;

filesystem_error::filesystem_error(const std::string& message, std::error_code code)
    : std::runtime_error(message), code_(code) {}
filesystem_error::filesystem_error(const std::string& message, const path& path1,
                                   std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1) {}
filesystem_error::filesystem_error(const std::string& message, const path& path1, const path& path2,
                                   std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1), path2_(path2) {}
filesystem_error::~filesystem_error() = default;

namespace details {

// Keeps the library's finished message text as it is; a path the library error does not have
// arrives as an empty one.
filesystem_error from_std(const fs::filesystem_error& e) {
  return filesystem_error(e.what(), from_std_path(e.path1()), from_std_path(e.path2()), e.code());
}

// The file clock is the system clock with another epoch: times convert exactly, without reading
// either clock (two readings a moment apart put a read time off by their distance).
file_time_type from_file_time(fs::file_time_type t) {
  // Rounds down on both sides of the epoch: 1.9 microseconds gives 1, and half a microsecond
  // before the epoch gives -1, where a plain duration_cast would give 0. A time that is read and
  // written back loses its part below a microsecond.
  return std::chrono::floor<std::chrono::microseconds>(fs::file_time_type::clock::to_sys(t));
}

fs::file_time_type to_file_time(file_time_type t) { return fs::file_time_type::clock::from_sys(t); }

}  // namespace details

namespace {

// Maps by name because the library does not promise numeric values for its types. Whatever has no
// counterpart here, the library's own `none` included, becomes `none`.
file_type to_type(fs::file_type type) {
  switch (type) {
    case fs::file_type::not_found:
      return file_type::not_found;
    case fs::file_type::regular:
      return file_type::regular;
    case fs::file_type::directory:
      return file_type::directory;
    case fs::file_type::symlink:
      return file_type::symlink;
    case fs::file_type::block:
      return file_type::block;
    case fs::file_type::character:
      return file_type::character;
    case fs::file_type::fifo:
      return file_type::fifo;
    case fs::file_type::socket:
      return file_type::socket;
    case fs::file_type::unknown:
      return file_type::unknown;
    default:
      return file_type::none;
  }
}

// 0xFFFF is kept apart before masking, since 0xFFFF & 07777 is 07777 and an unknown mode would
// look like one with all bits set. Other values lose what lies above the twelve mode bits: 0100644
// becomes 0644.
perms mask_perms(std::uint32_t value) {
  return value == 0xFFFF ? perms::unknown : static_cast<perms>(value & 07777);
}

file_status to_status(const fs::file_status& st) {
  return {to_type(st.type()), mask_perms(static_cast<std::uint32_t>(st.permissions()))};
}

fs::perms to_std(perms p) {
  return static_cast<fs::perms>(
      static_cast<std::uint32_t>(mask_perms(static_cast<std::uint32_t>(p))));
}

// The library wants exactly one of replace, add and remove, so the bits are ranked: 4 wins over 2,
// and neither means replace. For example 6 gives remove, and 10 (8 and 2) gives add with nofollow.
fs::perm_options to_std(perm_options o) {
  const auto bits = static_cast<std::uint32_t>(o);
  fs::perm_options result = (bits & 4)   ? fs::perm_options::remove
                            : (bits & 2) ? fs::perm_options::add
                                         : fs::perm_options::replace;
  if (bits & 8) result |= fs::perm_options::nofollow;
  return result;
}

// The number goes through unchanged apart from the mask, so the facade's enumerators must have the
// library's values. Bits above the low nine are dropped: 0x203 arrives as 3.
fs::copy_options to_std(copy_options o) {
  return static_cast<fs::copy_options>(static_cast<std::uint32_t>(o) & 0x1FF);
}

// The link itself when `opts` asks not to follow and `p` is a link: it has no mode to set here.
bool is_link_without_mode(const path& p, perm_options opts) {
  if ((static_cast<std::uint32_t>(opts) & 8) == 0) return false;
  std::error_code ignored;
  // If the status cannot be read the answer is false, and the library call that follows in
  // `permissions` reports the error.
  return fs::symlink_status(std_path(p), ignored).type() == fs::file_type::symlink;
}

// Made as a library exception so that the message gets the library's usual wording with folder and
// error text; from_std then carries it over.
fs::filesystem_error temp_error(const std::string& dir, std::error_code ec) {
  return fs::filesystem_error("temp_directory_path", fs::path(dir), ec);
}

}  // namespace

bool exists(const path& p) {
  return wrap([&] { return fs::exists(std_path(p)); });
}
bool exists(const path& p, std::error_code& ec) { return fs::exists(std_path(p), ec); }
bool is_directory(const path& p) {
  return wrap([&] { return fs::is_directory(std_path(p)); });
}
bool is_directory(const path& p, std::error_code& ec) { return fs::is_directory(std_path(p), ec); }
bool is_regular_file(const path& p) {
  return wrap([&] { return fs::is_regular_file(std_path(p)); });
}
bool is_regular_file(const path& p, std::error_code& ec) {
  return fs::is_regular_file(std_path(p), ec);
}
bool is_symlink(const path& p) {
  return wrap([&] { return fs::is_symlink(std_path(p)); });
}
bool is_symlink(const path& p, std::error_code& ec) { return fs::is_symlink(std_path(p), ec); }
bool is_empty(const path& p) {
  return wrap([&] { return fs::is_empty(std_path(p)); });
}
bool is_empty(const path& p, std::error_code& ec) { return fs::is_empty(std_path(p), ec); }
bool is_junction(const path&) { return false; }

// A missing path does not throw: the library answers with type not_found and mode 0xFFFF, which
// mask_perms turns into perms::unknown.
file_status status(const path& p) {
  return wrap([&] { return to_status(fs::status(std_path(p))); });
}
file_status status(const path& p, std::error_code& ec) {
  return to_status(fs::status(std_path(p), ec));
}
file_status symlink_status(const path& p) {
  return wrap([&] { return to_status(fs::symlink_status(std_path(p))); });
}
file_status symlink_status(const path& p, std::error_code& ec) {
  return to_status(fs::symlink_status(std_path(p), ec));
}

bool create_directory(const path& p) {
  return wrap([&] { return fs::create_directory(std_path(p)); });
}
bool create_directory(const path& p, std::error_code& ec) {
  return fs::create_directory(std_path(p), ec);
}
bool create_directories(const path& p) {
  return wrap([&] { return fs::create_directories(std_path(p)); });
}
bool create_directories(const path& p, std::error_code& ec) {
  return fs::create_directories(std_path(p), ec);
}
bool remove(const path& p) {
  return wrap([&] { return fs::remove(std_path(p)); });
}
bool remove(const path& p, std::error_code& ec) { return fs::remove(std_path(p), ec); }
namespace {

// The largest count, returned with `ec` set. How many entries were already removed before the
// failure is not reported.
constexpr std::uintmax_t removal_failed = static_cast<std::uintmax_t>(-1);

// One folder entered on the way down: its name in the folder above, and that folder's identity,
// checked when the walk comes back up through "..".
struct entered_folder {
  std::string name;
  // Device and inode are compared together, as an inode number is unique only within one device.
  dev_t parent_device;
  ino_t parent_inode;
};

// Removes every entry of the open folder `folder` that is not a folder and gives the name of one
// subfolder, or "" when none is left. False with `ec` set on a failure.
bool clear_files(int folder, std::string& subfolder, std::uintmax_t& count, std::error_code& ec) {
  subfolder.clear();
  // closedir closes the descriptor its stream was built on, so the stream gets a duplicate;
  // `folder` stays open for the calls below and for the caller.
  DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  // The duplicate shares the position of `folder`, which an earlier listing may have moved.
  ::rewinddir(listing);
  bool good = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    // Not following links makes a link to a folder count as a plain entry: the link is unlinked
    // and its target is neither entered nor touched.
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Someone else removed the entry after it was listed. That is the wanted state, so the walk
      // goes on without counting it.
      if (errno == ENOENT) continue;
      ec.assign(errno, std::generic_category());
      good = false;
      break;
    }
    if (S_ISDIR(status.st_mode)) {
      subfolder = name;
      // Stops at the first subfolder; the caller empties and removes it, then lists this folder
      // again from the start. A folder with 3 subfolders is therefore listed 4 times if nobody
      // else changes it.
      break;
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      ec.assign(errno, std::generic_category());
      good = false;
      break;
    }
    ++count;
  }
  ::closedir(listing);
  return good;
}

// Removes `p` and everything below it without following links. The walk holds at most three
// descriptors whatever the depth: it goes down into one folder at a time, closing the one above,
// and comes back up through "..", which must be the folder it left. Paths below `p` are never
// built, so no depth or path length stops it.
std::uintmax_t remove_tree(const std::string& p, std::error_code& ec) {
  ec.clear();
  struct stat top {};
  if (::lstat(p.c_str(), &top) != 0) {
    // Nothing to remove is a success with count 0, also when a part of the path above is not a
    // folder.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    ec.assign(errno, std::generic_category());
    return removal_failed;
  }
  if (!S_ISDIR(top.st_mode)) {
    if (::unlink(p.c_str()) != 0) {
      ec.assign(errno, std::generic_category());
      return removal_failed;
    }
    return 1;
  }
  // O_NOFOLLOW and O_DIRECTORY repeat the lstat test at the moment of opening: if a link or a file
  // has taken the folder's place since, the open fails instead of leading elsewhere.
  compat::unique_fd current(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<entered_folder> entered;
  std::uintmax_t count = 0;
  const auto fail = [&](int error) {
    ec.assign(error, std::generic_category());
    return removal_failed;
  };
  if (!current) return fail(errno);
  for (;;) {
    std::string subfolder;
    if (!clear_files(current.get(), subfolder, count, ec)) return removal_failed;
    if (!subfolder.empty()) {
      struct stat here {};
      // The identity must be read before the descent, while this folder is still open; it is what
      // ".." is compared with on the way back.
      if (::fstat(current.get(), &here) != 0) return fail(errno);
      compat::unique_fd child(::openat(current.get(), subfolder.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return fail(errno);
      entered.push_back({subfolder, here.st_dev, here.st_ino});
      current = std::move(child);
      continue;
    }
    // No folder left above means that `current` is `p` itself and is now empty.
    if (entered.empty()) break;
    const entered_folder left = std::move(entered.back());
    entered.pop_back();
    compat::unique_fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!parent || ::fstat(parent.get(), &status) != 0) return fail(errno);
    // A folder moved away while the walk was below it: stop rather than remove elsewhere.
    if (status.st_dev != left.parent_device || status.st_ino != left.parent_inode) {
      return fail(EBUSY);
    }
    current = std::move(parent);
    // The subfolder was emptied before the walk came up. If entries have been added since, the
    // removal fails and the walk ends with that error.
    if (::unlinkat(current.get(), left.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(errno);
    }
    ++count;
  }
  current.reset();
  // `p` has no open parent in the walk, so it goes by its path. rmdir refuses a folder that is not
  // empty, so content added meanwhile is kept and reported as an error.
  if (::rmdir(p.c_str()) != 0) return fail(errno);
  return count + 1;
}

}  // namespace

std::uintmax_t remove_all(const path& p) {
  std::error_code ec;
  const std::uintmax_t count = remove_tree(p.string(), ec);
  // The exception names `p`, not the entry below it that could not be removed.
  if (ec) throw filesystem_error("filesystem error: cannot remove all", p, ec);
  return count;
}
std::uintmax_t remove_all(const path& p, std::error_code& ec) {
  return remove_tree(p.string(), ec);
}
void rename(const path& from, const path& to) {
  wrap([&] { fs::rename(std_path(from), std_path(to)); });
}
void rename(const path& from, const path& to, std::error_code& ec) {
  fs::rename(std_path(from), std_path(to), ec);
}

void permissions(const path& p, perms prms, perm_options opts) {
  if (is_link_without_mode(p, opts)) return;
  wrap([&] { fs::permissions(std_path(p), to_std(prms), to_std(opts)); });
}
void permissions(const path& p, perms prms, perm_options opts, std::error_code& ec) {
  if (is_link_without_mode(p, opts)) {
    // Cleared as the library does on success, so that a code the caller left in `ec` is not read
    // as a failure of this call.
    ec.clear();
    return;
  }
  fs::permissions(std_path(p), to_std(prms), to_std(opts), ec);
}
// Replaces the mode and follows links: given a link, it changes the target.
void permissions(const path& p, perms prms, std::error_code& ec) {
  fs::permissions(std_path(p), to_std(prms), fs::perm_options::replace, ec);
}

file_time_type last_write_time(const path& p) {
  return wrap([&] { return details::from_file_time(fs::last_write_time(std_path(p))); });
}
file_time_type last_write_time(const path& p, std::error_code& ec) {
  const auto t = fs::last_write_time(std_path(p), ec);
  // Returns before the conversion: the library's failure value is the minimum of its own clock,
  // which the change of epoch would turn into an ordinary-looking time.
  if (ec) return file_time_type::min();
  return details::from_file_time(t);
}
void last_write_time(const path& p, file_time_type t, std::error_code& ec) {
  fs::last_write_time(std_path(p), details::to_file_time(t), ec);
}

path canonical(const path& p) {
  return wrap([&] { return from_std_path(fs::canonical(std_path(p))); });
}
path canonical(const path& p, std::error_code& ec) {
  return from_std_path(fs::canonical(std_path(p), ec));
}
// Joins first and resolves afterwards, so a relative `p` is looked up below `base` and not below
// the current folder.
path canonical(const path& p, const path& base) { return canonical(absolute(p, base)); }
path canonical(const path& p, const path& base, std::error_code& ec) {
  return canonical(absolute(p, base), ec);
}
path weakly_canonical(const path& p) {
  return wrap([&] { return from_std_path(fs::weakly_canonical(std_path(p))); });
}
path weakly_canonical(const path& p, std::error_code& ec) {
  return from_std_path(fs::weakly_canonical(std_path(p), ec));
}
path absolute(const path& p) {
  return wrap([&] { return from_std_path(fs::absolute(std_path(p))); });
}
path absolute(const path& p, std::error_code& ec) {
  return from_std_path(fs::absolute(std_path(p), ec));
}
// With base "/a/b", "c/d" is put together from "/", "a/b" and "c/d" as "/a/b/c/d". A relative base
// is first completed with the current folder: "b" in "/w" counts as "/w/b". This form does not ask
// the disk whether the result exists, and does not resolve links or "..".
path absolute(const path& p, const path& base) {
  if (p.is_absolute()) return p;
  const path abs_base = base.is_absolute() ? base : absolute(base);
  if (p.empty()) return abs_base;
  path result = p.has_root_name() ? p.root_name() : abs_base.root_name();
  result += abs_base.root_directory();
  result /= abs_base.relative_path();
  if (!p.relative_path().empty()) result /= p.relative_path();
  return result;
}

path current_path() {
  return wrap([] { return from_std_path(fs::current_path()); });
}
path current_path(std::error_code& ec) { return from_std_path(fs::current_path(ec)); }
// The current folder belongs to the whole process: a change also alters what relative paths mean
// in other threads, in the calls of this facade too.
void current_path(const path& p) {
  wrap([&] { fs::current_path(std_path(p)); });
}
void current_path(const path& p, std::error_code& ec) { fs::current_path(std_path(p), ec); }

path temp_directory_path() {
  std::error_code ec;
  const std::string dir = compat::private_temp_directory(ec);
  if (ec) throw details::from_std(temp_error(dir, ec));
  return path(dir);
}
path temp_directory_path(std::error_code& ec) {
  const std::string dir = compat::private_temp_directory(ec);
  return ec ? path() : path(dir);
}

bool equivalent(const path& a, const path& b) {
  return wrap([&] { return fs::equivalent(std_path(a), std_path(b)); });
}
bool equivalent(const path& a, const path& b, std::error_code& ec) {
  return fs::equivalent(std_path(a), std_path(b), ec);
}

bool copy_file(const path& from, const path& to) {
  return wrap([&] { return fs::copy_file(std_path(from), std_path(to)); });
}
// Without options an existing target is an error and stays as it was; recursive_copy relies on
// this to stop at a file that is already there.
bool copy_file(const path& from, const path& to, std::error_code& ec) {
  return fs::copy_file(std_path(from), std_path(to), ec);
}
bool copy_file(const path& from, const path& to, copy_options options) {
  return wrap([&] { return fs::copy_file(std_path(from), std_path(to), to_std(options)); });
}
bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) {
  return fs::copy_file(std_path(from), std_path(to), to_std(options), ec);
}
void copy(const path& from, const path& to) {
  wrap([&] { fs::copy(std_path(from), std_path(to)); });
}
void copy(const path& from, const path& to, std::error_code& ec) {
  fs::copy(std_path(from), std_path(to), ec);
}
void copy(const path& from, const path& to, copy_options options) {
  wrap([&] { fs::copy(std_path(from), std_path(to), to_std(options)); });
}
void copy(const path& from, const path& to, copy_options options, std::error_code& ec) {
  fs::copy(std_path(from), std_path(to), to_std(options), ec);
}

std::uintmax_t file_size(const path& p) {
  return wrap([&] { return fs::file_size(std_path(p)); });
}
// On failure the result is the largest std::uintmax_t, so test `ec` before comparing or adding
// sizes.
std::uintmax_t file_size(const path& p, std::error_code& ec) {
  return fs::file_size(std_path(p), ec);
}
void create_symlink(const path& target, const path& link) {
  wrap([&] { fs::create_symlink(std_path(target), std_path(link)); });
}
// `target` is stored as text and need not exist. A relative one is later read from the folder of
// the link, not from the current folder, so the same text can lead elsewhere from another place.
void create_symlink(const path& target, const path& link, std::error_code& ec) {
  fs::create_symlink(std_path(target), std_path(link), ec);
}
path read_symlink(const path& p) {
  return wrap([&] { return from_std_path(fs::read_symlink(std_path(p))); });
}
path read_symlink(const path& p, std::error_code& ec) {
  return from_std_path(fs::read_symlink(std_path(p), ec));
}

// `available` is what an unprivileged process may use, which can be less than the free space. On
// failure it is the largest std::uintmax_t and would pass for plenty of room, so `ec` has to be
// tested first.
std::uintmax_t get_disk_space_remaining(const path& p, std::error_code& ec) {
  return fs::space(std_path(p), ec).available;
}

}  // namespace kelv::filesystem
