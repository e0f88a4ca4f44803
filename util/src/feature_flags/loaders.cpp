#include "feature_flags/loaders.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <system_error>

#include "feature_flags/features.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "log/log.h"
#include "platform/file_io.h"
#include "process/current_process.h"

namespace kelv::util::feature_flags {

const std::string kDefaultListFile = "features.cfg";

namespace {

const char kLinePattern[] =
    "([a-z0-9]+[a-z0-9 ._]*[a-z0-9]+)\\s*=\\s*(0|1|false|true|off|on|yes|no)\\s*";

// The matcher recurses once per character; a longer line cannot be a definition worth keeping
// and could exhaust the stack.
constexpr std::size_t kMaxLineLength = 1024;

void define(const std::string& name, bool value) {
  if (features* registry = features::s_instance.get()) {
    registry->add_feature_definition(name, value);
  }
}

// Nobody but root can have changed this folder: root-owned and not writable by group or others,
// unless sticky (others may add entries there but not replace root's).
bool is_trusted_folder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// For a root process: whether the list file `name` in `folder` may be applied. On success `file`
// is its path through the canonical folder, the path that was examined and is to be read; on
// refusal `why` gives the reason.
bool is_trusted_list_file(const std::string& folder, const std::string& name, std::string& file,
                          std::string& why) {
  char resolved[PATH_MAX];
  if (!::realpath(folder.c_str(), resolved)) {
    why = "its folder cannot be resolved";
    return false;
  }
  const std::string canonical = resolved;
  file = (kelv::filesystem::path(canonical) / name).string();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    why = "it cannot be examined";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return false;
  }
  if (st.st_uid != 0) {
    why = "it is not owned by root";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "it is writable by group or others";
    return false;
  }
  // A canonical path holds no links, so each of its folders is examined as it is.
  std::string current = canonical;
  while (true) {
    struct stat dir {};
    if (::lstat(current.c_str(), &dir) != 0 || !is_trusted_folder(dir)) {
      why = "the folder '" + current + "' is not root-owned or is writable by others";
      return false;
    }
    if (current == "/") return true;
    const std::size_t slash = current.find_last_of('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

}  // namespace

list_loader::list_loader(const std::string& file_name) : m_file_name(file_name) {}

void list_loader::load() {
  std::string folder;
  try {
    folder = kelv::util::process::executable_directory();
  } catch (const kelv::filesystem::filesystem_error&) {
    // The executable's folder is gone: there is nothing to read beside it.
    return;
  }
  load_path(folder, true);
}

void list_loader::load_path(const std::string& folder, bool walk_upward) {
  kelv::filesystem::path current(folder);
  if (!current.is_absolute()) return;
  while (true) {
    load_file(current.string());
    if (!walk_upward) return;
    // The root folder is read last, once.
    if (current == current.root_path()) return;
    current = current.parent_path();
  }
}

void list_loader::load_file(const std::string& folder) {
  std::string file = (kelv::filesystem::path(folder) / m_file_name).string();
  std::error_code ec;
  if (!kelv::filesystem::exists(kelv::filesystem::path(file), ec) || ec) return;
  if (::geteuid() == 0) {
    std::string why;
    std::string examined;
    if (!is_trusted_list_file(folder, m_file_name, examined, why)) {
      KELV_LOG_WARN("Feature list '%s' is not applied: %s.\n", file.c_str(), why.c_str());
      return;
    }
    file = examined;
  }
  load_string(kelv::util::platform::bin_read(file));
}

void list_loader::load_string(const std::string& text) {
  std::istringstream stream(text);
  load_stream(stream);
}

void list_loader::load_stream(std::istringstream& stream) {
  const std::regex pattern(kLinePattern, std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  for (std::string line; std::getline(stream, line);) {
    if (line.size() > kMaxLineLength) continue;
    if (!std::regex_match(line, match, pattern)) continue;
    define(match[1].str(), to_bool(match[2].str()));
  }
}

bool list_loader::to_bool(const std::string& value) {
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

void json_loader::load(const std::string& path) {
  std::error_code ec;
  if (!kelv::filesystem::exists(kelv::filesystem::path(path), ec) || ec) {
    KELV_LOG_ERROR("Cannot load json features flags! '%s' does not exist!\n", path.c_str());
    return;
  }
  const std::string text = kelv::util::platform::bin_read(path);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    KELV_LOG_ERROR("Error occurred while parsing json:\n%s\nError: %s\n", text.c_str(),
                   error.what());
    return;
  }
  if (!document.is_object()) return;
  const auto flags = document.find("featureFlags");
  if (flags == document.end() || !flags->is_array()) return;
  for (const auto& element : *flags) {
    if (element.is_string()) define(element.get<std::string>(), true);
  }
}

}  // namespace kelv::util::feature_flags
