/*
 * Writes new content to a randomly named file and renames it into place. A file_replacement is
 * used in the order create, write as often as needed, commit; replace_file_at runs that sequence
 * once, and replace_file first opens the target's folder for it. m_name carries the state: it is
 * set once the new file exists and cleared once the rename succeeded, so the destructor removes a
 * file that was not committed. `ec` is written only on failure.
 */
#include "compat/core/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "compat/core/random_hex.h"

namespace kelv::compat {
namespace {

std::error_code error_now() { return {errno, std::generic_category()}; }

// Renames `from` to `to` in `folder` as `existing` says; errno set when it fails.
bool rename_in(int folder, const char* from, const char* to, existing_rule existing) {
  if (existing == existing_rule::replaced) return ::renameat(folder, from, folder, to) == 0;
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
  // EEXIST and other errors are final. EINVAL can mean that the file system lacks the flag, ENOSYS
  // that the kernel lacks the call; only these two lead on to the hard link.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link refuses an existing name as well.
  if (::linkat(folder, from, folder, to, 0) != 0) return false;
  ::unlinkat(folder, from, 0);
  return true;
}

}  // namespace

file_replacement::~file_replacement() {
  if (m_name.empty()) return;
  m_fd.reset();
  ::unlinkat(m_folder, m_name.c_str(), 0);
}

bool file_replacement::create(const std::string& prefix, unsigned mode, std::error_code& ec) {
  // A clash with an existing name is all but impossible; a few fresh names settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name;
    try {
      name = prefix + random_hex(8);
    } catch (const std::system_error& error) {
      ec = error.code();
      return false;
    }
    m_fd.reset(::openat(m_folder, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (m_fd) {
      m_name = std::move(name);
      return true;
    }
    // Only a name clash is worth another random name; any other error ends the attempts at once.
    if (errno != EEXIST) break;
  }
  ec = error_now();
  return false;
}

bool file_replacement::write(std::string_view bytes, std::error_code& ec) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(m_fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ec = put < 0 ? error_now() : std::make_error_code(std::errc::io_error);
      return false;
    }
    // A write may take only part of the bytes: if 60 of 100 are taken, the next round offers the
    // remaining 40.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool file_replacement::commit(const std::string& leaf, sync_rule rule, std::error_code& ec,
                              existing_rule existing) {
  const bool durable = rule == sync_rule::durable;
  // The steps stop at the first failure, and m_name then stays set for the destructor. release()
  // gives up the descriptor before close sees it, so it is not closed a second time even when
  // close reports an error.
  if ((durable && ::fsync(m_fd.get()) != 0) || ::close(m_fd.release()) != 0 ||
      !rename_in(m_folder, m_name.c_str(), leaf.c_str(), existing)) {
    ec = error_now();
    return false;
  }
  m_name.clear();
  if (durable) ::fsync(m_folder);
  return true;
}

bool replace_file_at(int folder, const std::string& leaf, std::string_view bytes, unsigned mode,
                     sync_rule rule, std::error_code& ec, const std::string& prefix) {
  file_replacement file(folder);
  return file.create(prefix, mode, ec) && file.write(bytes, ec) && file.commit(leaf, rule, ec);
}

bool replace_file(const std::string& path, std::string_view bytes, unsigned mode, sync_rule rule,
                  std::error_code& ec) {
  // "data/a.txt" splits into folder "data" and leaf "a.txt"; "/a.txt" uses the folder "/", and a
  // bare "a.txt" the current folder.
  const auto slash = path.find_last_of('/');
  const std::string folder_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const unique_fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    ec = error_now();
    return false;
  }
  return replace_file_at(folder.get(), leaf, bytes, mode, rule, ec, "." + leaf + ".");
}

}  // namespace kelv::compat
