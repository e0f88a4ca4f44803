#pragma once
// What a full uninstall removes although no record lists it (see installer::_uninstall_untracked
// in engine.h).

#include <vector>

#include "filesystem/path.h"

namespace kelv::installer {

// For each path in order: an info line "About to remove_all from: <path>", then the item and
// everything below it go (removal.h's remove_tree_any_case: below the host root, never through a
// link, the last element matched ignoring ASCII letter case). A missing path is no error; a
// failure is one warning "Failed to remove all untracked files: <the system's text>" and the next
// path follows. Never throws but allocation failures.
void _remove_all(const std::vector<kelv::filesystem::path>& paths);

}  // namespace kelv::installer
