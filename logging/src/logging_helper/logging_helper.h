#pragma once
// File operations of the logging package: merging log locations, copying files into the log
// folder, packing log folders into one ZIP file, emptying folders and removing trees.
//
// All operations are static, keep no state and take no lock. Failures of single files are logged
// and passed over; errors raised while examining or listing a path the caller named
// (kelv::filesystem::filesystem_error) reach the caller.
//
// Symbolic links: a link found while walking or listing a folder is never followed; it is not
// copied or archived. Paths the caller names itself are taken as they are, except that a named
// folder that is a link is not walked (ArchiveLogs) and a named link is removed itself, never its
// target (CleanDirectory, RemoveFSItem).

#include <string>
#include <vector>

#include "filesystem/path.h"

namespace kelv::logging {

class LoggingHelper {
 public:
  // What ArchiveLogs took from disk: the files it packed, and the empty files it left out.
  struct ArchivedFiles {
    std::vector<kelv::filesystem::path> packed;
    std::vector<kelv::filesystem::path> empty;
  };

  // The texts of `logLocations`, then `extraPaths`, in order; nothing is examined.
  static std::vector<std::string> MergePaths(
      const std::vector<kelv::filesystem::path>& logLocations,
      const std::vector<std::string>& extraPaths);

  // Copies one file, replacing the destination; a failure is logged.
  static void CopyFileTo(const kelv::filesystem::path& source,
                         const kelv::filesystem::path& destination);

  // Copies the regular files directly inside `source` (no links, no subfolders) into
  // `destination` under their own names.
  static void CopyFilesTo(const kelv::filesystem::path& source,
                          const kelv::filesystem::path& destination);

  // Packs every non-empty regular file below the listed folders into one ZIP file at `archivePath`
  // (parent folders created). Entry names are paths relative to the listed folder; names are
  // unique without regard to ASCII case and the first file wins. Plain files, missing paths and
  // links in the list add nothing. True when the archive file was written completely.
  static bool ArchiveLogs(const std::vector<std::string>& folders, const std::string& archivePath);
  static bool ArchiveLogs(const std::vector<std::string>& folders, const std::string& archivePath,
                          ArchivedFiles& archived);

  // Removes everything inside `folder`; the folder stays. A path that is itself a link to a folder
  // loses only the link. A missing path is left alone; a plain file raises filesystem_error.
  static void CleanDirectory(const std::string& folder);

  // Removes a file or a folder tree; a link is removed itself, never its target. A missing path
  // (or a dangling link) is left alone; failures are logged.
  static void RemoveFSItem(const std::string& path);
};

}  // namespace kelv::logging
