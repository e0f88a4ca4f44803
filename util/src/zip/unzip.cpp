#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "compat/core/unique_fd.h"
#include "filesystem/write_below.h"
#include "zip/detail/error.h"
#include "zip/detail/reader_impl.h"
#include "zip/zip.h"

namespace kelv::zip {
namespace {

using detail::error;

using compat::unique_fd;

// The archive file opened for reading in windows, with its central directory read. Fails when
// the path does not name a readable regular file (a link in its last element is not followed)
// and when the archive is refused as a whole (see ZipReaderImpl::FindAndReadCentralHeader): such
// an archive is not extracted at all. The size is taken once: a file that shrinks afterwards
// gives read errors. Gives null and the reason in `failure` when it fails.
std::unique_ptr<ZipReader::ZipReaderImpl> open_archive(const std::string& path, Error& failure) {
  failure = error("Failed to read zip archive: " + path);
  unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return nullptr;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    return nullptr;
  }
  auto reader = std::make_unique<ZipReader::ZipReaderImpl>(std::move(file),
                                                           static_cast<uint64_t>(status.st_size));
  auto read = reader->FindAndReadCentralHeader();
  if (reader->Refused()) {
    failure = error("Refused zip archive " + path + ": " + read.GetError().message);
    return nullptr;
  }
  return reader;
}

std::string destination(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

bool is_folder_entry(const std::string& name) { return !name.empty() && name.back() == '/'; }

// Writes the entry below the folder straight from the archive, as write_below does. A folder
// entry makes its folder. Gives the extraction's error when the content was damaged, false in
// `written` with no error when the name or the file system refused it.
Expected<bool, Error> write_entry(ZipReader::ZipReaderImpl& reader, const std::string& name,
                                  const std::string& folder, bool& written) {
  std::error_code ec;
  if (is_folder_entry(name)) {
    written = filesystem::make_folder_below(folder, name, ec);
    return true;
  }
  Expected<bool, Error> extracted = true;
  written = filesystem::write_below(
      folder, name,
      [&](const filesystem::chunk_sink& sink) {
        extracted = reader.ExtractTo(name, sink);
        return extracted.HasValue();
      },
      ec);
  // Cancelled means the content failed; any other error is the name's or the file system's.
  if (!written && ec == std::errc::operation_canceled && extracted.HasError()) return extracted;
  return true;
}

}  // namespace

Expected<bool, Error> UnzipFileToBuffer(const std::string& archive_path, const std::string& entry,
                                        std::string& output) {
  output.clear();
  Error failure;
  const auto reader = open_archive(archive_path, failure);
  if (!reader) return failure;
  auto contains = reader->Contains(entry);
  if (contains.HasError()) return contains;
  return reader->Extract(entry, output);
}

Expected<std::string, Error> UnzipFileToBuffer(const std::string& archive_path,
                                               const std::string& entry) {
  std::string content;
  auto extracted = UnzipFileToBuffer(archive_path, entry, content);
  if (extracted.HasError()) return extracted.GetError();
  return content;
}

Expected<std::string, Error> UnzipFileToBuffer(const std::string& archive_path,
                                               const std::string& entry, uint64_t limit) {
  Error failure;
  const auto reader = open_archive(archive_path, failure);
  if (!reader) return failure;
  auto contains = reader->Contains(entry);
  if (contains.HasError()) return contains.GetError();
  const auto over = [&] {
    return error("Refused zip entry " + entry + " of " + archive_path + ": it is larger than " +
                 std::to_string(limit) + " bytes");
  };
  const auto declared = reader->DeclaredSize(entry);
  if (declared.HasError()) return declared.GetError();
  if (declared.Value() > limit) return over();
  std::string content;
  bool too_large = false;
  auto extracted = reader->ExtractTo(entry, [&](std::string_view chunk) {
    if (chunk.size() > limit - content.size()) {
      too_large = true;
      return false;
    }
    content.append(chunk);
    return true;
  });
  if (too_large) return over();
  if (extracted.HasError()) return extracted.GetError();
  return content;
}

Expected<bool, Error> UnzipFilesToFolder(const std::string& archive_path,
                                         const std::string& folder_path) {
  Error failure;
  const auto reader = open_archive(archive_path, failure);
  if (!reader) return failure;
  auto names = reader->Filenames();
  if (names.HasError()) return names.GetError();
  for (const auto& name : names.Value()) {
    const auto failed = [&] {
      return error("Failed to extract " + name + "to " + destination(folder_path, name));
    };
    if (!is_folder_entry(name) && !filesystem::is_safe_relative_name(name)) return failed();
    bool written = false;
    auto extracted = write_entry(*reader, name, folder_path, written);
    if (extracted.HasError()) return extracted;
    if (!written) return failed();
  }
  return true;
}

Expected<bool, Error> UnzipFileToFolder(const std::string& archive_path, const std::string& entry,
                                        const std::string& folder_path) {
  Error failure;
  const auto reader = open_archive(archive_path, failure);
  if (!reader) return failure;
  auto contains = reader->Contains(entry);
  if (contains.HasError()) return contains;
  if (!contains.Value()) return error("Cannot extract unknown file!");
  bool written = false;
  auto extracted = write_entry(*reader, entry, folder_path, written);
  if (extracted.HasError()) return extracted;
  if (!written) {
    return error("Failed to extract" + entry + " to " + destination(folder_path, entry));
  }
  return true;
}

}  // namespace kelv::zip
