#pragma once
// Composite operations of the filesystem facade: MIME types, tree copies and permission changes,
// an extension filter over a tree, an owner-write test, link removal and creation, unique names.
//
// Most report failure by their result; they throw (kelv::filesystem::filesystem_error) only where
// a step they use throws: advancing a folder iterator, the final tests of recursive_copy, the tests
// of glob, is_writable and remove_symlinks_and_junctions. They keep no state and may run on any
// thread.

#include <string>
#include <system_error>
#include <vector>

#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace kelv::filesystem {

// "image/png", "text/html", "image/gif", "image/jpg", "text/json" for .png .html .gif .jpg
// .json (case-sensitive), else "application/octet-stream".
std::string guess_mime_type(const path& p);

// Copies a file, a folder tree or a link. With `keep_links` links are recreated with the same
// target text; without, links to folders are followed and other links skipped. Folders merge into
// existing ones; an existing file stops the copy with EEXIST after the entries copied before it.
// Each copied item gets its source's permission bits. Gives the first error, clear on success.
std::error_code recursive_copy(const path& source, const path& target, bool keep_links);

// Sets `prms` on the path and everything below it, children first. Links are leaves: a link's own
// mode is set (which this system does not keep) and its target is never touched, so a link planted
// in a tree cannot redirect the change. On a child's failure the folders above it keep their
// permissions and the first error is returned; the other entries are still changed.
std::error_code recursive_permissions(const path& p, const perms& prms);

// Not a pattern match: the root alone (a file or a link, when `extension` is empty or equal to its
// extension, dot included), or every entry below a folder root whose extension matches, folders
// included, in walk order (links to folders listed, not entered). A missing root gives nothing.
std::vector<path> glob(const path& root, const std::string& extension);

// Whether the owner-write bit of the path's permissions (links followed) is set; a missing path
// counts as writable.
bool is_writable(const std::string& p);

// Removes every symbolic link below the folder `root` (links to folders are not entered). Gives
// EINVAL (generic category) when the root is missing or no folder, else the first removal error.
std::error_code remove_symlinks_and_junctions(const path& root);

// Creates the link's missing parent folders and a symbolic link to `target`; true when made.
bool create_shortcut(const path& target, const path& link);

// `model` with every "%" replaced by a random lowercase hexadecimal digit from the operating
// system's random source; other bytes unchanged. Safe from any number of threads; throws
// std::system_error when the random source fails. The name is not checked against the disk.
path unique_path(const std::string& model);

}  // namespace kelv::filesystem
