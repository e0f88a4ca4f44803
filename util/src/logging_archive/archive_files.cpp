/*
 * Reads each listed regular file whole into memory, adds it to a ZIP writer under its entry name,
 * and then writes the finished archive to disk. A file that cannot be read is skipped and the rest
 * go on. The output is opened only after the last input is read, so an older archive listed among
 * the inputs is read before it is cut to zero length.
 */
#include "logging_archive/archive_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "zip/zip.h"

namespace kelv::util::logging {
namespace {

constexpr std::size_t kReadBufferSize = 1024 * 1024;

// The whole file, read in pieces of kReadBufferSize; nothing when it cannot be opened or read.
std::optional<std::string> readWhole(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  std::string buffer(kReadBufferSize, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal that arrives before any data is no failure; the same read is made again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // write may take fewer bytes than offered: if it takes 4 of 10, done becomes 4 and the next call
  // offers the other 6.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

void archive_files(const std::vector<std::string>& files, const std::string& archivePath,
                   const std::string& basePath) {
  kelv::zip::ZipWriter writer;
  for (const auto& file : files) {
    std::error_code ec;
    if (!kelv::filesystem::is_regular_file(kelv::filesystem::path(file), ec) || ec) continue;
    std::optional<std::string> content = readWhole(file);
    if (!content) continue;
    // With the base /var, the file /var/log/a.txt is stored as log/a.txt.
    const std::string name = basePath.empty()
                                 ? file
                                 : kelv::filesystem::path(file)
                                       .lexically_relative(kelv::filesystem::path(basePath))
                                       .string();
    (void)writer.AddFile(name, std::move(*content));
  }
  const int fd =
      ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  auto zipped = writer.Zipped();
  if (zipped.HasValue()) writeAll(fd, zipped.Value());
  ::close(fd);
}

}  // namespace kelv::util::logging
