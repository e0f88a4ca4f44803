#include "installer/src/installation_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "compat/core/unique_fd.h"
#include "file/file.h"
#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"
#include "log/log.h"
#include "platform/file_io.h"
#include "protobuf/protobuf.h"

namespace kelv::installer {
namespace {

namespace fs = kelv::filesystem;
using kelv::protocol::installer::Installation;

// The record in `contents`, read from `file` (named in the log lines).
Installation parse_installation(const std::string& contents, const std::string& file) {
  Installation record;
  if (contents.empty()) return record;
  try {
    // Strict JSON first: a syntax error or a comment throws; a repeated member keeps its last
    // value. The protobuf reader then sees one compact document.
    const std::string compact = nlohmann::json::parse(contents).dump();
    google::protobuf::util::Status status;
    if (!kelv::util::protobuf::proto_from_json_string(compact, &record, true, false, &status)) {
      KELV_LOG_ERROR("Error occured while parsing installation! Error code: '%s'\n",
                     status.ToString().c_str());
    }
    KELV_LOG_DEBUG("loaded installation:\n%s\n",
                   kelv::util::protobuf::to_string(record, true, true).c_str());
  } catch (const std::exception& error) {
    KELV_LOG_WARN("Failed to load depository from '%s': %s\n", file.c_str(), error.what());
  }
  return record;
}

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The file's bytes when root may trust them; otherwise false and the reason.
bool read_root_owned(const fs::path& file, std::string& contents, std::string& why) {
  const std::string folder = file.parent_path().empty() ? "." : file.parent_path().string();
  const kelv::compat::unique_fd dir(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) {
    why = "its folder cannot be opened: " + std::string(std::strerror(errno));
    return false;
  }
  if (st.st_uid != 0 || writable_by_others(st)) {
    why = "its folder is not owned by root or is writable by others";
    return false;
  }
  // O_NONBLOCK: a FIFO planted under the name must not hold the engine here.
  const kelv::compat::unique_fd fd(::openat(dir.get(), file.filename().string().c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    why = "it cannot be opened without following a link: " + std::string(std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return false;
  }
  if (st.st_uid != 0 || writable_by_others(st)) {
    why = "it is not owned by root or is writable by others";
    return false;
  }
  contents.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = "it cannot be read: " + std::string(std::strerror(errno));
      return false;
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Installation installer::load_installation(const fs::path& file) {
  KELV_LOG_TRACE("loading installation from '%s'\n", file.string().c_str());
  return parse_installation(kelv::util::platform::bin_read(file.string()), file.string());
}

void installer::save_installation(const Installation& record, const fs::path& file) {
  KELV_LOG_TRACE("writing installation to '%s'\n", file.string().c_str());
  // The record's folder sits in a folder every user may write to: root never writes the record
  // through a link planted under the folder's name.
  struct stat folder {};
  const std::string folder_path = file.parent_path().string();
  if (::geteuid() == 0 && !folder_path.empty() && ::lstat(folder_path.c_str(), &folder) == 0 &&
      S_ISLNK(folder.st_mode)) {
    KELV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", file.string().c_str());
    KELV_LOG_ERROR("The installation record '%s' is not written: its folder is a link\n",
                   file.string().c_str());
    return;
  }
  unsigned result = kelv::util::file::kNotWritten;
  try {
    // nlohmann keeps object members sorted by name, which is the file's layout at every level.
    const std::string text = kelv::util::protobuf::to_json(record, true).dump(2, ' ', false);
    result = kelv::util::file::synchronized_file_writer(file.string(), 0644).write(text, false, {});
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Cannot print the installation record: %s\n", error.what());
  }
  if (result != kelv::util::file::kWritten) {
    KELV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", file.string().c_str());
  }
}

Installation load_own_installation(const fs::path& file) {
  if (::geteuid() != 0) return installer::load_installation(file);
  KELV_LOG_TRACE("loading installation from '%s'\n", file.string().c_str());
  std::string contents;
  std::string why;
  if (!read_root_owned(file, contents, why)) {
    KELV_LOG_ERROR("The installation record '%s' is not read: %s\n", file.string().c_str(),
                   why.c_str());
    return Installation();
  }
  return parse_installation(contents, file.string());
}

}  // namespace kelv::installer
