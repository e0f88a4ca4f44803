/*
 * Removes and renames items by splitting a path into its folder and its last element. locate opens
 * the folder from the host root and refuses links below that root; the system calls then name the
 * element relative to the open descriptor, so changing the path afterwards can't redirect them.
 * Trees go through remove_at, which relies on take_entry to delete an entry or open it as a
 * folder. Removals turn the missing() answer of locate into success, while rename passes it on.
 * Two values are process-wide: the seam, guarded by a mutex, and the atomic record of whether
 * openat2 works.
 */
#include "installer/src/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/unique_fd.h"

namespace kelv::installer::removal {

using kelv::compat::unique_fd;

// The root and folder text together are the key for the descriptor. An empty descriptor means
// nothing has been reached yet.
struct folder_cache::held {
  std::string root;
  std::string folder_text;
  unique_fd folder;
};

struct folder_cache_access {
  static folder_cache::held& of(folder_cache& cache) { return *cache.m_held; }
};

namespace {

// How often a walk deals again with an entry that changed under it before giving up.
constexpr int s_attempts = 8;

std::error_code from_errno(int value) { return {value, std::generic_category()}; }
// Reads errno, so it has to be called before any other call can overwrite the value.
std::error_code last_error() { return from_errno(errno); }
std::error_code refused() { return std::make_error_code(std::errc::operation_not_permitted); }
std::error_code missing() { return std::make_error_code(std::errc::no_such_file_or_directory); }

std::mutex s_seam_mutex;
seam s_seam;

std::error_code ask_seam(step what, const std::string& path) {
  seam hook;
  {
    std::lock_guard<std::mutex> lock(s_seam_mutex);
    // The hook is copied under the lock and called outside it, so a hook may itself call set_seam
    // or a removal without a deadlock.
    hook = s_seam;
  }
  return hook ? hook(what, path) : std::error_code();
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded: 'Q' (81) becomes 81 + 32 = 113, 'q'. Other bytes, such as those of
  // accented letters in UTF-8, must match exactly.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The folder holding a path's last element, opened from the host root without following links.
struct located {
  // Stays empty when the folder belongs to a cache; `folder` is then valid only while the cache
  // keeps that descriptor.
  unique_fd owned;
  int folder = -1;  // `owned`, or the cache's descriptor
  std::string leaf;
  std::string folder_text;  // the path of `folder`, for the seam and messages
};

// 0 unknown, 1 openat2 works, -1 the kernel has none.
std::atomic<int> s_have_openat2{0};

// Opens `relative` (elements joined by "/") below `root`, never through a link. Missing elements
// and files in the way give ENOENT; a link gives ELOOP.
std::error_code open_beneath(int root, const std::vector<std::string>& elements, unique_fd& out) {
  if (elements.empty()) {
    // The item lies directly in the root. The descriptor is duplicated so that `out` owns one of
    // its own and the caller's stays open.
    out = unique_fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    return out ? std::error_code() : last_error();
  }
  if (s_have_openat2.load() >= 0) {
    std::string relative;
    for (const auto& name : elements) relative += (relative.empty() ? "" : "/") + name;
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
      if (fd >= 0) {
        s_have_openat2.store(1);
        out = unique_fd(static_cast<int>(fd));
        return {};
      }
      const int error = errno;
      // Attempts 0 to 7 are repeated; EAGAIN on the ninth call is returned to the caller.
      if (error == EAGAIN && attempt < s_attempts) continue;
      // EPERM and E2BIG count as "no openat2" only while nothing is known yet. After one success
      // they are real answers about this path. The -1 stays for the whole process, so later calls
      // go straight to the walk below.
      if (error == ENOSYS || ((error == EPERM || error == E2BIG) && s_have_openat2.load() == 0)) {
        s_have_openat2.store(-1);
        break;
      }
      if (error == ENOENT || error == ENOTDIR) return missing();
      return from_errno(error);
    }
  }
  unique_fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return last_error();
  for (const auto& name : elements) {
    unique_fd next(
        ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      // With these flags a link gives ENOTDIR just as a plain file does. The extra look tells them
      // apart, so that this walk answers ELOOP for a link as openat2 does; otherwise a link would
      // pass as missing and a removal would report success.
      if (error == ENOTDIR) {
        struct stat status {};
        if (::fstatat(current.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
          return from_errno(ELOOP);
        }
        return missing();
      }
      if (error == ENOENT) return missing();
      return from_errno(error);
    }
    // Closes the parent's descriptor, so the depth of the path doesn't add to the number held
    // open.
    current = std::move(next);
  }
  out = std::move(current);
  return {};
}

std::error_code locate(const kelv::filesystem::path& path, located& out,
                       folder_cache* cache = nullptr) {
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') return refused();
  const std::string root = kelv::compat::host_root();
  std::string rest;
  if (root.empty()) {
    rest = text.substr(1);
  } else {
    // The slash is part of the comparison: with root "/host", "/host/a" passes but "/hostile/a" is
    // refused.
    if (text.compare(0, root.size() + 1, root + "/") != 0) return refused();
    rest = text.substr(root.size() + 1);
  }
  std::vector<std::string> elements;
  // Empty elements are dropped: "a//b/" gives "a" and "b". A path that leaves no element names the
  // root itself and is refused below.
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string name = rest.substr(start, end - start);
    if (name == "." || name == "..") return refused();
    if (!name.empty()) elements.push_back(std::move(name));
    start = end + 1;
  }
  if (elements.empty()) return refused();
  out.leaf = elements.back();
  elements.pop_back();
  out.folder_text = root;
  for (const auto& name : elements) out.folder_text += "/" + name;
  auto* held = cache ? &folder_cache_access::of(*cache) : nullptr;
  // The root is compared too, since "/x/a" may come from root "/x" or from an empty root, and only
  // the second walk checks "x" for being a link.
  if (held && held->folder && held->root == root && held->folder_text == out.folder_text) {
    out.folder = held->folder.get();
    return {};
  }
  unique_fd base(::open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return last_error();
  if (auto error = open_beneath(base.get(), elements, out.owned)) return error;
  out.folder = out.owned.get();
  if (held) {
    held->root = root;
    held->folder_text = out.folder_text;
    // The descriptor keeps its number when moved, so `out.folder` stays valid, now owned by the
    // cache. The folder held before is closed; a failed walk returns earlier and leaves it in
    // place.
    held->folder = std::move(out.owned);
  }
  return {};
}

// The names in the open folder equal to `leaf` ignoring ASCII case, sorted.
std::error_code names_any_case(int folder, const std::string& leaf,
                               std::vector<std::string>& names) {
  // `folder` may be an O_PATH descriptor, which can't be read, so "." is opened again for listing.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  std::error_code error;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) error = last_error();
      break;
    }
    if (same_ignoring_case(entry->d_name, leaf)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  // Makes the order of removal, and so which failure comes first, independent of the order in
  // which the file system lists names.
  std::sort(names.begin(), names.end());
  return error;
}

// Removes the entry `name` of the open folder `at` when it is no folder; a folder is opened
// (never through a link) and handed back in `opened` to be emptied first. The entry may change
// kind under us: a folder swapped for a link is removed as a link.
std::error_code take_entry(int at, const char* name, bool folder_likely, DIR*& opened) {
  opened = nullptr;
  for (int attempt = 0; attempt < s_attempts; ++attempt) {
    if (!folder_likely) {
      // Trying unlinkat first settles files and links without asking for their kind; Linux answers
      // EISDIR for a folder, which is then opened instead.
      if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return {};
      if (errno != EISDIR) return last_error();
    }
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      opened = ::fdopendir(fd);
      if (opened) return {};
      const std::error_code error = last_error();
      ::close(fd);
      return error;
    }
    if (errno == ENOENT) return {};
    // Both errors mean that the entry is no folder now. The next round unlinks it, so a folder
    // swapped for a link loses only the link.
    if (errno != ENOTDIR && errno != ELOOP) return last_error();
    folder_likely = false;
  }
  return from_errno(EAGAIN);
}

// Removes the entry `name` of the open folder `base` with everything below it, depth first. Each
// level holds one descriptor; the walk never goes up through "..".
std::error_code remove_at(int base, const std::string& name) {
  struct frame {
    DIR* listing;
    std::string name;
    int attempts;
  };
  // An explicit stack keeps a deep tree off the call stack. A frame keeps its name because the
  // emptied folder is removed through its parent's descriptor.
  std::vector<frame> stack;
  const auto fail = [&stack](std::error_code error) {
    // The frames hold raw DIR pointers, so an early return has to close each one or its descriptor
    // leaks.
    for (auto& level : stack) ::closedir(level.listing);
    return error;
  };
  DIR* opened = nullptr;
  if (auto error = take_entry(base, name.c_str(), false, opened)) return error;
  if (!opened) return {};
  stack.push_back({opened, name, 0});
  while (!stack.empty()) {
    errno = 0;
    const dirent* entry = ::readdir(stack.back().listing);
    if (entry) {
      const std::string child = entry->d_name;
      if (child == "." || child == "..") continue;
      DIR* below = nullptr;
      // The type is only a hint that saves a call. Where the file system reports none, the entry
      // is tried as a file first and EISDIR leads to the same result.
      if (auto error = take_entry(::dirfd(stack.back().listing), child.c_str(),
                                  entry->d_type == DT_DIR, below)) {
        return fail(error);
      }
      if (below) stack.push_back({below, child, 0});
      continue;
    }
    if (errno != 0) return fail(last_error());
    frame done = stack.back();
    stack.pop_back();
    ::closedir(done.listing);
    const int at = stack.empty() ? base : ::dirfd(stack.back().listing);
    if (::unlinkat(at, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    const int error = errno;
    // Entries came in while we walked, or the folder became a link or a file: once more with
    // what is there now.
    if ((error == ENOTEMPTY || error == EEXIST || error == ENOTDIR) && done.attempts < s_attempts) {
      DIR* again = nullptr;
      // The folder is listed afresh from its start. Attempts run from 0 to 8, so one that keeps
      // filling is walked at most nine times before its error is returned. If `again` stays null,
      // the entry is already gone.
      if (auto failure = take_entry(at, done.name.c_str(), error != ENOTDIR, again)) {
        return fail(failure);
      }
      if (again) stack.push_back({again, done.name, done.attempts + 1});
      continue;
    }
    return fail(from_errno(error));
  }
  return {};
}

}  // namespace

// Both values are checked because POSIX lets rmdir answer either one for a folder with entries.
bool is_not_empty(const std::error_code& error) {
  return error.category() == std::generic_category() &&
         (error.value() == ENOTEMPTY || error.value() == EEXIST);
}

folder_cache::folder_cache() : m_held(std::make_unique<held>()) {}
// Defined here, where `held` is complete; unique_ptr can't delete the incomplete type that the
// header declares.
folder_cache::~folder_cache() = default;

std::error_code remove(const kelv::filesystem::path& path, folder_cache* cache) {
  if (auto error = ask_seam(step::remove, path.string())) return error;
  located where;
  if (auto error = locate(path, where, cache)) {
    return error == missing() ? std::error_code() : error;
  }
  const int folder = where.folder;
  if (::unlinkat(folder, where.leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return last_error();
  // AT_REMOVEDIR removes only an empty folder, so one with entries fails here untouched.
  if (::unlinkat(folder, where.leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return last_error();
}

std::error_code remove_tree(const kelv::filesystem::path& path) {
  if (auto error = ask_seam(step::remove_tree, path.string())) return error;
  located where;
  if (auto error = locate(path, where)) return error == missing() ? std::error_code() : error;
  return remove_at(where.folder, where.leaf);
}

std::error_code remove_tree_any_case(const kelv::filesystem::path& path) {
  located where;
  if (auto error = locate(path, where)) return error == missing() ? std::error_code() : error;
  std::vector<std::string> names;
  if (auto error = names_any_case(where.folder, where.leaf, names)) return error;
  std::error_code first;
  for (const auto& name : names) {
    // The seam is asked per match, under the name actually found. Its error stands in for that
    // entry's removal, and the remaining matches are still tried.
    std::error_code error = ask_seam(step::remove_tree, where.folder_text + "/" + name);
    if (!error) error = remove_at(where.folder, name);
    if (error && !first) first = error;
  }
  return first;
}

bool exists_any_case(const kelv::filesystem::path& path, std::error_code& error) {
  error.clear();
  located where;
  if (auto failure = locate(path, where)) {
    if (failure != missing()) error = failure;
    return false;
  }
  struct stat status {};
  // An exact match spares reading the whole folder. Any failure here falls through to the listing,
  // whose own error is the one reported.
  if (::fstatat(where.folder, where.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  std::vector<std::string> names;
  error = names_any_case(where.folder, where.leaf, names);
  return !error && !names.empty();
}

std::error_code rename(const kelv::filesystem::path& path, const std::string& new_name,
                       const std::function<void()>& before) {
  if (auto error = ask_seam(step::rename, path.string())) return error;
  if (new_name.empty() || new_name == "." || new_name == ".." ||
      new_name.find('/') != std::string::npos) {
    return refused();
  }
  located where;
  if (auto error = locate(path, where)) return error;
  const int folder = where.folder;
  struct stat status {};
  // Makes sure that the item exists before `before` runs, so no new name is recorded for something
  // missing.
  if (::fstatat(folder, where.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (before) before();
  // RENAME_NOREPLACE lets the kernel check for the new name and rename in one step, leaving no gap
  // in which another item could appear and be overwritten.
  if (::renameat2(folder, where.leaf.c_str(), folder, new_name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return last_error();
    // A file system without the flag: refuse what is already there, then rename.
    if (::fstatat(folder, new_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      return from_errno(EEXIST);
    }
    if (::renameat(folder, where.leaf.c_str(), folder, new_name.c_str()) != 0) return last_error();
  }
  ask_seam(step::renamed, where.folder_text + "/" + new_name);
  return {};
}

seam set_seam(seam hook) {
  std::lock_guard<std::mutex> lock(s_seam_mutex);
  return std::exchange(s_seam, std::move(hook));
}

}  // namespace kelv::installer::removal
