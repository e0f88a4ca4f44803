/*
 * Copies, archives and deletes log files on behalf of callers that pass in paths. Archiving walks
 * the folders recursively, collects the contents in a ZIP writer and writes the archive to disk in
 * one step at the end, while copying looks at one folder level only. Cleaning a folder lists its
 * entries first and then hands them one by one to the same removal routine that callers can use
 * directly.
 */
#include "logging_helper/logging_helper.h"

#include <system_error>
#include <unordered_set>

#include "filesystem/directory.h"
#include "filesystem/file_io.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "utils/string.h"
#include "zip/zip.h"

namespace fs = kelv::filesystem;

namespace kelv::logging {
namespace {

// A regular file that is not reached through a symbolic link.
bool isPlainFile(const fs::directory_entry& entry) {
  // symlink_status describes the link itself, where a plain status call would report the type of
  // its target and let linked files through.
  return fs::symlink_status(entry.get_path()).type == fs::file_type::regular;
}

}  // namespace

std::vector<std::string> LoggingHelper::MergePaths(const std::vector<fs::path>& logLocations,
                                                   const std::vector<std::string>& extraPaths) {
  std::vector<std::string> merged;
  merged.reserve(logLocations.size() + extraPaths.size());
  for (const auto& location : logLocations) merged.push_back(location.string());
  merged.insert(merged.end(), extraPaths.begin(), extraPaths.end());
  return merged;
}

void LoggingHelper::CopyFileTo(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    KELV_LOG_ERROR("Failed to copy file! Error code: (%d) %s", ec.value(), ec.message().c_str());
  }
}

void LoggingHelper::CopyFilesTo(const fs::path& source, const fs::path& destination) {
  if (!fs::exists(source) || !fs::is_directory(source)) {
    KELV_LOG_ERROR("Source directory %s does not exist or is not a directory",
                   source.string().c_str());
    return;
  }
  if (!fs::exists(destination) || !fs::is_directory(destination)) {
    KELV_LOG_ERROR("Destination directory %s does not exist or is not a directory",
                   destination.string().c_str());
    return;
  }
  for (fs::directory_iterator it(source), end; it != end; ++it) {
    const fs::directory_entry entry = *it;
    if (!isPlainFile(entry)) continue;
    CopyFileTo(entry.get_path(), destination / entry.get_path().filename());
  }
}

bool LoggingHelper::ArchiveLogs(const std::vector<std::string>& folders,
                                const std::string& archivePath) {
  ArchivedFiles ignored;
  return ArchiveLogs(folders, archivePath, ignored);
}

bool LoggingHelper::ArchiveLogs(const std::vector<std::string>& folders,
                                const std::string& archivePath, ArchivedFiles& archived) {
  // Lists left over from an earlier call are cleared first, so the result describes this call
  // alone.
  archived = {};
  kelv::zip::ZipWriter writer;
  std::unordered_set<std::string> names;
  for (const auto& folderText : folders) {
    const fs::path folder(folderText);
    if (!fs::exists(folder) || !fs::is_directory(folder) || fs::is_symlink(folder) ||
        fs::is_junction(folder)) {
      continue;
    }
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      const fs::directory_entry entry = *it;
      if (!isPlainFile(entry)) continue;
      const fs::path file = entry.get_path();
      // A file that cannot be read is passed over and appears in neither list of `archived`.
      std::optional<std::string> content = fs::bin_read(file);
      if (!content) continue;
      if (content->empty()) {
        archived.empty.push_back(file);
        continue;
      }
      const std::string name = file.lexically_relative(folder).string();
      // The set spans all the folders. With App.log in the first folder and app.log in the second,
      // both become "app.log" here; the second insertion fails, and that file is neither packed
      // nor listed as packed.
      if (!names.insert(utils::string::ToLowerCopy(name)).second) continue;
      auto added = writer.AddFile(name, std::move(*content));
      if (added.HasError()) {
        KELV_LOG_ERROR("Failed to add file '%s' to zip archive: %s", name.c_str(),
                       added.GetError().message.c_str());
        continue;
      }
      // Recorded only after the writer took the content, so a file that was skipped or failed to
      // be added is missing from `packed`.
      archived.packed.push_back(file);
    }
  }
  // From here on a failure returns false although `archived` is already filled. A caller must
  // check the result before it treats the listed files as archived.
  auto zipped = writer.Zipped();
  if (zipped.HasError()) {
    KELV_LOG_ERROR("Failed to create zip archive: %s", zipped.GetError().message.c_str());
    return false;
  }
  return fs::bin_write(fs::path(archivePath), zipped.Value());
}

void LoggingHelper::CleanDirectory(const std::string& folderText) {
  const fs::path folder(folderText);
  // A link in place of the folder loses only the link, whoever runs this: emptying its target
  // would delete files outside the log folder.
  if (fs::exists(folder) && fs::is_symlink(folder)) {
    RemoveFSItem(folderText);
    return;
  }
  if (!fs::exists(folder)) return;
  std::vector<fs::path> entries;
  // The entries are collected before the first removal, because deleting from a directory while
  // iterating over it leaves open which entries the iterator still delivers.
  for (fs::directory_iterator it(folder), end; it != end; ++it) entries.push_back(it->get_path());
  for (const auto& entry : entries) RemoveFSItem(entry.string());
}

void LoggingHelper::RemoveFSItem(const std::string& pathText) {
  const fs::path target(pathText);
  if (!fs::exists(target)) return;
  std::error_code ec;
  // Only a real file or folder is removed with its contents. For a link or junction the
  // single-item remove takes away the link and leaves the target's contents alone.
  if (!fs::is_symlink(target) && !fs::is_junction(target)) {
    fs::remove_all(target, ec);
  } else {
    fs::remove(target, ec);
  }
  if (ec) {
    KELV_LOG_WARN("Unable to remove file. Error description: '%s'", ec.message().c_str());
  }
}

}  // namespace kelv::logging
