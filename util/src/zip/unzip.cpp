#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>

#include "compat/core/unique_fd.h"
#include "filesystem/write_below.h"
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

// Writes an entry's bytes below the folder; names that leave it and links below it are refused.
bool write_below(const std::string& folder, const std::string& name, const std::string& content) {
  std::error_code ignored;
  return filesystem::write_below(folder, name, content, ignored);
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
    if (!filesystem::is_safe_relative_name(name)) return failed();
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
