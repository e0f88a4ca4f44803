#include "file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "filesystem/extras.h"
#include "log/log.h"
#include "platform/file_io.h"
#include "platform/platform.h"

namespace kelv::util::file {
namespace {

namespace fs = kelv::filesystem;

constexpr std::uint64_t kMinimumFreeSpace = 1024 * 1024;
// A temporary file this old belongs to a writer that died: writes take far less.
constexpr std::time_t kStaleTemporaryAge = 10 * 60;
constexpr std::size_t kTemporarySuffixDigits = 16;

// Messages of this module name it and the operation, whatever file the code sits in.
template <typename... Args>
void log_error(const char* format, Args... args) {
  if (auto logger = kelv::log::logger_for(kelv::log::level::error)) {
    kelv::log::write(*logger, kelv::log::level::error, "util/src/file", __LINE__, "write",
                     utils::string::Format(format, args...));
  }
}

// The content of `p` when it resolves to a regular file; nothing otherwise.
bool read_regular(const fs::path& p, std::string& content) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(resolved, ec) || ec) return false;
  content = kelv::util::platform::bin_read(resolved.string());
  return true;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Whether `name` is "<prefix>.<16 lowercase hex digits>".
bool is_temporary_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 1 + kTemporarySuffixDigits) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '.') return false;
  for (std::size_t i = prefix.size() + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes temporary files of `target` left by writers that were killed: regular files (links are
// never followed) of the effective user, untouched for longer than any write takes.
void remove_stale_temporaries(const fs::path& target) {
  fs::path base = target;
  base.replace_extension(".temp");
  const std::string prefix = base.filename().string();
  const fs::path parent = target.parent_path();
  const int dirfd =
      ::open(parent.empty() ? "." : parent.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    ::close(dirfd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  const std::time_t now = std::time(nullptr);
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!is_temporary_name(name, prefix)) continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me || now - st.st_mtime <= kStaleTemporaryAge)
      continue;
    ::unlinkat(dirfd, name.c_str(), 0);
  }
}

// ".backup" becomes a second name of the current target, replaced in one step, so the target
// never goes missing. Where the file system has no hard links, the target itself is moved there
// (the rename of the new content follows at once).
void keep_backup_of(const fs::path& target) {
  fs::path backup = target;
  backup.replace_extension(".backup");
  const std::string staged = backup.string() + fs::unique_path(".%%%%%%%%%%%%%%%%").string();
  // ENOENT while the target exists: another writer replaced it during the link; link the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!fs::exists(target)) return;
    if (::link(target.native().c_str(), staged.c_str()) == 0) {
      const bool renamed = ::rename(staged.c_str(), backup.native().c_str()) == 0;
      const int saved = errno;
      // When ".backup" already names the same file, rename succeeds and leaves `staged` behind.
      ::unlink(staged.c_str());
      errno = saved;
      if (!renamed) throw_errno("rename " + staged + " to " + backup.string());
      return;
    }
    if (errno != ENOENT) {
      fs::rename(target, backup);
      return;
    }
  }
  throw_errno("link " + target.string() + " to " + staged);
}

}  // namespace

std::string read(const std::string& path, const bool& try_backup, validator_type validator,
                 std::function<void()> on_backup_used) {
  const fs::path target(path);
  std::string content;
  if (read_regular(target, content)) {
    if (!validator || validator(std::string(content))) return content;
  }
  if (try_backup) {
    fs::path backup = target;
    backup.replace_extension(".backup");
    if (read_regular(backup, content)) {
      if (validator && !validator(std::string(content))) return std::string();
      if (on_backup_used) on_backup_used();
      return content;
    }
  }
  return std::string();
}

synchronized_file_writer::synchronized_file_writer(const std::string& path) : m_path(path) {}

synchronized_file_writer::synchronized_file_writer(const std::string& path, unsigned mode)
    : m_path(path), m_mode(static_cast<int>(mode & 07777)) {}

unsigned synchronized_file_writer::write(const std::string& content, const bool& keep_backup,
                                         validator_type validator) {
  if (validator && !validator(content)) {
    log_error("Failed to util::file::write, content validation failed for file: '%s'.\n",
              m_path.c_str());
    return kNotWritten;
  }
  writer_lock_guard guard(m_lock);
  const fs::path target(m_path);
  const auto not_written = [&] {
    const auto free_bytes =
        kelv::util::platform::get_disk_space_remaining(target.parent_path().string());
    return free_bytes < kMinimumFreeSpace ? kDiskFull : kNotWritten;
  };
  try {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    remove_stale_temporaries(target);
    const fs::path parent = target.parent_path();
    const kelv::compat::unique_fd folder(
        ::open(parent.empty() ? "." : parent.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path base = target;
    base.replace_extension(".temp");
    bool written = false;
    {
      // Gone before the free space is measured: the new file must not count against it.
      kelv::compat::file_replacement file(folder.get());
      ec.clear();
      if (folder && file.create(base.filename().string() + ".", 0666, ec) &&
          (m_mode < 0 || ::fchmod(file.descriptor(), static_cast<mode_t>(m_mode)) == 0) &&
          file.write(content, ec)) {
        if (keep_backup) keep_backup_of(target);
        written = file.commit(target.filename().string(), kelv::compat::sync_rule::durable, ec);
        if (!written) {
          log_error("Failed to util::file::write '%s'. Error: %s\n", m_path.c_str(),
                    ec.message().c_str());
        }
      }
    }
    return written ? kWritten : not_written();
  } catch (const std::exception& e) {
    log_error("Failed to util::file::write '%s'. Error: %s\n", m_path.c_str(), e.what());
    return kNotWritten;
  }
}

}  // namespace kelv::util::file
