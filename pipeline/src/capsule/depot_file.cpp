/*
 * Resolves a pipeline URI to a file under the depot folder and reads it, unpacking it when it is
 * packed. The public operations start from locate(), which throws on a bad URI or path; exists()
 * and is_readable() turn a throw into a warning and false, while the unpacking methods let it out.
 * The size is looked at before the content: an empty file counts as readable but is refused for
 * unpacking, and one below magic_size is taken as plain without building an iceberg_file.
 */
#include "capsule/depot_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "capsule/file_io.h"
#include "capsule/iceberg_capsule.h"
#include "capsule/io_exception.h"
#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "log/log.h"

namespace kelv::pipeline {

namespace {

constexpr std::size_t copy_chunk = 1048576;
// Files shorter than a magic number cannot be packed.
constexpr std::uint64_t magic_size = 4;

// Judges the text of the path only and does not follow links. Parts are compared whole, so "a..b"
// passes, while "a/../b" is refused even though it would end up inside.
bool leaves_folder(const std::filesystem::path& relative) {
  if (relative.is_absolute() || relative.has_root_path()) {
    return true;
  }
  for (const auto& part : relative) {
    if (part == "..") {
      return true;
    }
  }
  return false;
}

// The error_code overload keeps a std::filesystem exception from escaping, so a failure has the
// same type and text as a missing file.
std::uint64_t file_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    throw capsule_exception("File not found in depot");
  }
  return size;
}

// Compares part by part, because a plain string prefix would place "/depot/ab" below "/depot/a".
// Both paths must be canonical already, as nothing is resolved here.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) {
      return false;
    }
  }
  // Parts must be left over: the folder is not below itself.
  return p != path.end();
}

}  // namespace

depot_file::depot_file(const kelv::util::pipeline_uri& uri,
                       std::shared_ptr<pipeline_read_only_storage> storage,
                       const kelv::filesystem::path& depot_folder)
    : m_uri(uri), m_storage(std::move(storage)), m_depot_folder(depot_folder) {}

std::string depot_file::locate() const {
  if (!m_uri.is_valid()) {
    throw capsule_exception("Pipeline URI is not valid");
  }
  const std::filesystem::path folder(m_depot_folder.string());
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    throw capsule_exception("Depot folder not found");
  }
  const std::filesystem::path relative(m_uri.filepath());
  // The path is judged before it is joined, since joining an absolute path would discard `folder`
  // and look elsewhere on the disk.
  if (leaves_folder(relative) || !std::filesystem::exists(folder / relative, ec)) {
    throw capsule_exception("File not found in depot");
  }
  return (folder / relative).string();
}

bool depot_file::exists() {
  try {
    locate();
    return true;
  } catch (const std::exception&) {
    KELV_LOG_WARN("Uri does not exist %s", m_uri.full_uri().c_str());
    return false;
  }
}

bool depot_file::is_readable() {
  try {
    const std::string path = locate();
    const std::uint64_t size = file_size(path);
    if (size == 0) {
      return true;
    }
    // A file too short for a magic number is plain.
    if (size < magic_size) {
      // Nothing is read here; the file counts as readable unless constructing the reader throws.
      file_reader check(path, 0);
      return true;
    }
    iceberg_file file(path, m_storage);
    return file.is_file_packed() ? file.is_readable() : true;
  } catch (const std::exception&) {
    KELV_LOG_WARN("Can't read uri %s", m_uri.full_uri().c_str());
    return false;
  }
}

// Returns true when the content was unpacked and false when a plain file was copied as it stands.
bool depot_file::unpack_file(std::ostream& out) {
  const std::string path = locate();
  const std::uint64_t size = file_size(path);
  if (size == 0) {
    throw capsule_exception("File is empty " + m_uri.filepath());
  }
  if (size >= magic_size) {
    iceberg_file file(path, m_storage);
    if (file.is_file_packed()) {
      file.unpack_file(out);
      return true;
    }
  }
  file_reader reader(path, copy_chunk);
  while (reader.read(copy_chunk) && reader.next()) {
    out.write(reinterpret_cast<const char*>(reader.buffer().data()),
              static_cast<std::streamsize>(reader.buffer().size()));
    // Checked after each chunk, so a failed output stops the copy at once.
    if (!out) {
      throw io_exception("Failed to write to the output stream");
    }
  }
  return false;
}

// Plain files, including those too short for a magic number, are left untouched without an error.
void depot_file::unpack_and_replace_if_packed() {
  const std::string path = locate();
  const std::uint64_t size = file_size(path);
  if (size == 0) {
    throw capsule_exception("File is empty " + m_uri.filepath());
  }
  if (size < magic_size) {
    return;
  }
  iceberg_file file(path, m_storage);
  if (!file.is_file_packed()) {
    return;
  }
  // The file may be reached through links inside the depot, but what is replaced must lie below
  // the depot folder itself.
  std::error_code ec;
  // Both sides are resolved, as the depot folder may itself be reached through a link: with /depot
  // linked to /data/depot, a resolved file would never appear below the unresolved folder.
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  std::error_code folder_ec;
  const std::filesystem::path real_folder =
      std::filesystem::canonical(m_depot_folder.string(), folder_ec);
  if (ec || folder_ec || !is_below(real, real_folder)) {
    throw capsule_exception("Can't replace the file " + m_uri.filepath());
  }
  // The content goes to a new name beside the packed file first: an empty, refused or failed
  // unpacking leaves the packed file in place, and the replacement, dropped, removes its file.
  const std::string leaf = real.filename().string();
  const kelv::compat::unique_fd folder(
      ::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kelv::compat::file_replacement replacement(folder.get());
  if (!folder) ec.assign(errno, std::generic_category());
  if (!folder || !replacement.create("." + leaf + ".", 0666, ec)) {
    const std::string shown = (real.parent_path() / ("." + leaf + ".")).string();
    KELV_LOG_ERROR("Failed to write data to '%s'!", shown.c_str());
    throw capsule_exception("Failed to write data to '" + shown + "' (" + ec.message() + ")");
  }
  struct stat status {};
  // The new file takes over the permission bits of the packed one. The mask drops the set-id and
  // sticky bits, so 04755 becomes 0755; if the status cannot be read, the mode from creation
  // stays.
  if (::fstatat(folder.get(), leaf.c_str(), &status, 0) == 0) {
    ::fchmod(replacement.descriptor(), status.st_mode & 0777);
  }
  const std::string shown = (real.parent_path() / replacement.name()).string();
  // A count of zero must be caught before the commit, which would otherwise put an empty file in
  // place of the packed one.
  if (file.unpack_file(replacement, shown) == 0) {
    throw capsule_exception(
        "Invalid buffer, probably resource unpacking is failed. Can't replace the file " +
        m_uri.filepath());
  }
  // Not synced, as the depot's other files, which the capsule reader unpacked, are not.
  if (!replacement.commit(leaf, kelv::compat::sync_rule::not_synced, ec)) {
    throw capsule_exception("Can't replace the file " + m_uri.filepath());
  }
}

}  // namespace kelv::pipeline
