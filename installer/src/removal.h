#pragma once
// Removing and renaming the engine's items by machine path, without ever following a link.
//
//   std::error_code error = kelv::installer::removal::remove(path);          // file, link, empty
//   folder error = kelv::installer::removal::remove_tree(path);                     // and all
//   below it error = kelv::installer::removal::rename(path, "name.<uuid>");            // in its
//   own folder
//
// Uninstalls run as root over folders that users own (homes, plug-in folders), so a path is
// trusted only as far as the host root (kelv::compat::host_root()). Every operation:
//  - refuses a path that is not absolute, does not lie below the host root, names the root itself
//    or holds a "." or ".." element: std::errc::operation_not_permitted, nothing touched;
//  - opens the folder holding the last element from the host root without following any link
//    (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, else one openat with
//    O_NOFOLLOW|O_DIRECTORY per element): a link on the way is refused with ELOOP;
//  - acts on the last element with unlinkat/renameat, so a link there is removed or renamed
//    itself, never its target;
//  - walks a tree by descriptors, entering no link: a folder swapped for a link during the walk
//    is removed as a link.
// A path whose element is missing (or a file where a folder should be) no longer exists: the
// removals count it as removed ({}); rename answers ENOENT.
//
// Errors are std::error_code values in the generic category, so their messages are the system's
// texts. Nothing throws but allocation failures. Any thread may call; the test seam below is
// process-wide and is set while no removal runs.

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "filesystem/path.h"

namespace kelv::installer::removal {

// Keeps the folder reached for one item open for the next items of the same folder, for one pass
// over a list: each folder is walked to once. The folder stays the one reached then (checked for
// links as above), whatever happens to its path afterwards; so a cache serves one pass and is
// dropped before anything of the list is made again. Not shared between threads.
class folder_cache {
 public:
  folder_cache();
  ~folder_cache();
  folder_cache(const folder_cache&) = delete;
  folder_cache& operator=(const folder_cache&) = delete;

 private:
  friend struct folder_cache_access;
  struct held;
  std::unique_ptr<held> m_held;
};

// Removes one file, link or empty folder. A folder that is not empty fails with ENOTEMPTY or
// EEXIST (see is_not_empty) and stays as it was. With a cache, its folder serves when the path's
// folder is the one it holds, and the folder reached is kept in it.
std::error_code remove(const kelv::filesystem::path& path, folder_cache* cache = nullptr);

// Removes the item and, for a folder, everything below it (depth first, by descriptors). On a
// failure what was removed before stays removed.
std::error_code remove_tree(const kelv::filesystem::path& path);

// remove_tree for every entry of the path's folder whose name equals the path's last element
// ignoring ASCII letter case (as the volumes of the suite's home platform compare names); the
// other elements must match exactly. Each match is tried; the answer is the first failure.
std::error_code remove_tree_any_case(const kelv::filesystem::path& path);

// Whether the path names an item (a link counts, never followed), with the last element compared
// ignoring ASCII letter case. False, with `error` set, when the path is refused or cannot be read.
bool exists_any_case(const kelv::filesystem::path& path, std::error_code& error);

// Renames the item to `new_name` in the same folder; an item already under the new name is never
// replaced (EEXIST). `new_name` is a single element. `before`, when given, runs once the item is
// found and just before it is renamed (to record the new name first); not when refused or missing.
std::error_code rename(const kelv::filesystem::path& path, const std::string& new_name,
                       const std::function<void()>& before = {});

// Whether a failed removal says the folder still holds entries.
bool is_not_empty(const std::error_code& error);

// ---- Test seam ----

enum class step {
  remove,       // before remove()
  remove_tree,  // before remove_tree() and each entry of remove_tree_any_case()
  rename,       // before rename()
  renamed,      // after a rename succeeded (the answer is ignored)
};

// Asked with the step and the path before each operation: a non-empty answer is the operation's
// result, and nothing is done.
using seam = std::function<std::error_code(step, const std::string& path)>;

// Sets the seam (an empty function for none) and returns the previous one.
seam set_seam(seam hook);

}  // namespace kelv::installer::removal
