#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "compat/core/unique_fd.h"
#include "zip/detail/reader_impl.h"
#include "zip/zip.h"

namespace kelv::zip {
namespace {

Error error(std::string message) { return Error{std::move(message), 0}; }

using compat::unique_fd;

// The whole archive file, read into storage that is not cleared first (it is filled at once);
// empty when the file cannot be read.
class ArchiveBytes {
 public:
  explicit ArchiveBytes(const std::string& path) {
    unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    const size_t size = static_cast<size_t>(status.st_size);
    m_bytes.reset(new (std::nothrow) char[size == 0 ? 1 : size]);
    if (!m_bytes) return;
    while (m_size < size) {
      const ssize_t got = ::read(file.get(), m_bytes.get() + m_size, size - m_size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        m_size = 0;
        return;
      }
      if (got == 0) break;  // the file shrank while it was read
      m_size += static_cast<size_t>(got);
    }
  }

  bool empty() const { return m_size == 0; }
  std::string_view view() const { return {m_bytes.get(), m_size}; }

 private:
  std::unique_ptr<char[]> m_bytes;
  size_t m_size = 0;
};

// The components of an entry name below the target folder, or nothing when the name is absolute,
// holds a NUL byte, names no file or leaves the folder after lexical normalisation.
std::vector<std::string> safe_components(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  const std::filesystem::path path(name);
  if (path.has_root_path()) return {};
  std::vector<std::string> components;
  for (const auto& part : path.lexically_normal()) components.push_back(part.string());
  if (components.empty() || components.front() == ".." || components.back().empty() ||
      components.back() == "." || components.back() == "..") {
    return {};
  }
  return components;
}

// Writes `content` to the file `name` below `folder`, creating the folder and the missing folders
// on the way. Refuses names that leave the folder and never follows a symbolic link below it: each
// component is opened relative to its parent with O_NOFOLLOW.
bool write_below(const std::string& folder, const std::string& name, const std::string& content) {
  const std::vector<std::string> components = safe_components(name);
  if (components.empty()) return false;

  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  unique_fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return false;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const char* part = components[i].c_str();
    if (::mkdirat(directory.get(), part, 0755) != 0 && errno != EEXIST) return false;
    unique_fd next(
        ::openat(directory.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return false;
    directory = std::move(next);
  }
  unique_fd file(::openat(directory.get(), components.back().c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t put = ::write(file.get(), content.data() + written, content.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<size_t>(put);
  }
  return ::close(file.release()) == 0;
}

std::string destination(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

}  // namespace

Expected<bool, Error> UnzipFileToBuffer(const std::string& archive_path, const std::string& entry,
                                        std::string& output) {
  output.clear();
  const ArchiveBytes bytes(archive_path);
  if (bytes.empty()) return error("Failed to read zip archive: " + archive_path);
  ZipReader::ZipReaderImpl reader(bytes.view());
  (void)reader.FindAndReadCentralHeader();
  auto contains = reader.Contains(entry);
  if (contains.HasError()) return contains;
  return reader.Extract(entry, output);
}

Expected<std::string, Error> UnzipFileToBuffer(const std::string& archive_path,
                                               const std::string& entry) {
  std::string content;
  auto extracted = UnzipFileToBuffer(archive_path, entry, content);
  if (extracted.HasError()) return extracted.GetError();
  return content;
}

Expected<bool, Error> UnzipFilesToFolder(const std::string& archive_path,
                                         const std::string& folder_path) {
  const ArchiveBytes bytes(archive_path);
  if (bytes.empty()) return error("Failed to read zip archive: " + archive_path);
  ZipReader::ZipReaderImpl reader(bytes.view());
  (void)reader.FindAndReadCentralHeader();
  auto names = reader.Filenames();
  if (names.HasError()) return names.GetError();
  std::string content;
  for (const auto& name : names.Value()) {
    const auto failed = [&] {
      return error("Failed to extract " + name + "to " + destination(folder_path, name));
    };
    if (safe_components(name).empty()) return failed();
    auto extracted = reader.Extract(name, content);
    if (extracted.HasError()) return extracted;
    if (!write_below(folder_path, name, content)) return failed();
  }
  return true;
}

Expected<bool, Error> UnzipFileToFolder(const std::string& archive_path, const std::string& entry,
                                        const std::string& folder_path) {
  std::string content;
  auto extracted = UnzipFileToBuffer(archive_path, entry, content);
  if (extracted.HasError()) return extracted;
  if (!write_below(folder_path, entry, content)) {
    return error("Failed to extract" + entry + " to " + destination(folder_path, entry));
  }
  return true;
}

}  // namespace kelv::zip
