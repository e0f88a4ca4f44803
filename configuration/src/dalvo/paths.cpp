#include "dalvo/paths.h"

#include <unistd.h>

#include <algorithm>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "host/users.h"

namespace kelv::configuration {

namespace {

using kelv::filesystem::path;
using kelv::util::platform::process_user;
using kelv::util::platform::query_directory;

constexpr unsigned long kApplicationsFolder = 1;
constexpr unsigned long kUsersFolder = 7;
constexpr unsigned long kLocalDomain = 2;

std::string local_applications_folder() {
  return query_directory(kApplicationsFolder, kLocalDomain, process_user);
}

// The reason as one file-name element.
std::string reason_word(const std::string& reason) {
  std::string word = reason;
  std::replace(word.begin(), word.end(), '/', '_');
  return word;
}

// "kelvpilvex_<pid><middle><reason><ending>" in the dump folder.
std::string dump_file(const std::string& middle, const std::string& reason,
                      const std::string& ending) {
  const std::string name =
      "kelvpilvex_" + std::to_string(::getpid()) + middle + reason_word(reason) + ending;
  return (path(paths::dump_folder()) / name).string();
}

}  // namespace

std::string paths::product_bundle_prefix() { return "com.kelv.pilvex."; }

std::string paths::updater_storage_directory() {
  return (path(query_directory(kUsersFolder, kLocalDomain, process_user)) / "Shared" / "KelvPilvex")
      .string();
}

std::string paths::features_cache() {
  return (path(updater_storage_directory()) / "features_cache.json").string();
}

std::string paths::tessov_application_path() {
  return (path(local_applications_folder()) / "Kelv Tessov.app").string();
}

std::string paths::frontend_application_path() {
  return (path(local_applications_folder()) / "kelvpilvex.app").string();
}

std::string paths::dump_folder() {
  return (kelv::filesystem::temp_directory_path() / "com.kelv.xlog.temp").string();
}

std::string paths::dump_agent_sample_file(const std::string& reason) {
  return dump_file("_agent_", reason, "_sample.txt");
}
std::string paths::dump_agent_sample_meta_file(const std::string& reason) {
  return dump_file("_agent_", reason, "_sample_meta.txt");
}
std::string paths::dump_updater_sample_file(const std::string& reason) {
  return dump_file("_updater_", reason, "_sample.txt");
}
std::string paths::dump_updater_sample_meta_file(const std::string& reason) {
  return dump_file("_updater_", reason, "_sample_meta.txt");
}
std::string paths::dump_voice_sample_file(const std::string& reason) {
  return dump_file("_voice_", reason, "_sample.txt");
}
std::string paths::dump_voice_sample_meta_file(const std::string& reason) {
  return dump_file("_voice_", reason, "_sample_meta.txt");
}
std::string paths::dump_zip_file(const std::string& reason) {
  return dump_file("_", reason, "_log.zip");
}

std::string paths::dump_process_logs_archive_path(const std::string& reason) {
  return (path(dump_folder()) / ("KelvPilvex_" + reason_word(reason) + "-logs.zip")).string();
}

}  // namespace kelv::configuration
