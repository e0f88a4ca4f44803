#pragma once
// The file phase of a depot installation: see installer::_install_files in engine.h.
//
// Paths: a destination that begins with "/" names a macOS location and is mapped under the host
// root (kelv::compat::host_path) before its tags are replaced; tag values are used as they are.
// A path given relative to the depot folder is refused when it is absolute, has a ".." element or
// its folder (links resolved) lies outside the depot folder.
//
// Targets are reached from the host root one folder at a time by descriptors: an element is never
// a link unless the link and the folder holding it belong to root and that folder is writable by
// nobody else. Missing folders are made with mode 0755 whatever the umask. A file or link is
// written under a fresh random name in the target's folder and renamed over the target, so an
// existing file or link is replaced whole and a reader sees the old content or the new; a folder
// at the target stays and the copy fails.

#include <optional>
#include <string>

#include "filesystem/path.h"
#include "installer/src/engine.h"

namespace kelv::installer {

// `relative` joined to `depot_folder` when it is acceptable as a path inside the depot; otherwise
// nothing, and `why` says what is wrong. A folder that does not exist (yet) passes the check of
// where it lies. Throws nothing but allocation failures.
std::optional<kelv::filesystem::path> depot_path(const kelv::filesystem::path& depot_folder,
                                                 const std::string& relative, std::string& why);

}  // namespace kelv::installer
