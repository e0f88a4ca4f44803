#pragma once
// Packs single files into one ZIP archive file (the crash-dump writer's archive, among others).

#include <string>
#include <vector>

namespace kelv::util::logging {

// Every listed path that is a regular file becomes one entry holding its whole content (an empty
// file an empty entry). The entry is named by the path relative to `basePath` (".." components for
// a file outside it), or by the path text as listed when `basePath` is empty. Paths that are not
// regular files, cannot be examined or read, or repeat a name already added are left out.
//
// The archive is built in memory and written to `archivePath`, created or cut to zero length; its
// folder is not created. A symbolic link at `archivePath` is not followed: nothing is written then.
// Nothing is reported and nothing is thrown.
void archive_files(const std::vector<std::string>& files, const std::string& archivePath,
                   const std::string& basePath);

}  // namespace kelv::util::logging
