// The analytics storage folder, the voice application's settings move and the console user's
// launch agents.
#include "installer/src/install_preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/unique_fd.h"
#include "compat/foundation/file_manager.h"
#include "dalvo/paths.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "host/users.h"
#include "installer/src/engine.h"
#include "installer/src/installation_record.h"
#include "installer/src/installer_utils.h"
#include "installer/src/service_installer.h"
#include "kelv/common_protocol/installer.pb.h"
#include "log/log.h"
#include "settings/settings.h"
#include "sql/sql.h"
#include "storage/db_storage.h"

namespace kelv::installer {

const std::set<std::string> s_voice_settings_keys = {
    "last_selected_dictation_language",
    "last_selected_punctuation_mode",
    "last_selected_translate_from_language",
    "last_selected_translate_to_language",
    "last_selected_vocabulary_type",
    "long_speech_enabled",
    "recognition_mode",
    "smooth_mode_enabled",
    "user_choose_microphone",
    "voice_search_enabled",
};

namespace {

namespace fs = kelv::filesystem;
using kelv::compat::unique_fd;
using kelv::configuration::paths;

std::mutex g_repair_hook_mutex;
std::function<void(const std::string&)> g_after_repair_hook;

void after_repair(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_repair_hook_mutex);
  if (g_after_repair_hook) g_after_repair_hook(folder);
}

// ---- The voice settings' folder, reached by descriptors ----

constexpr char kSettingsName[] = "settings.db";
constexpr char kVoiceSettingsName[] = "cantilo_settings.db";

// The user's folder as reached from the home: open, refused with the reason, or missing.
struct user_folder {
  unique_fd descriptor;
  std::string refusal;
  bool missing = false;
};

bool owned_by(const struct stat& st, uid_t user) { return st.st_uid == user || st.st_uid == 0; }

// Opens the folder `relative` (one name per element) below `home`, each element without following
// a link and owned by `user` or root.
user_folder open_below_home(const std::string& home, const std::vector<std::string>& relative,
                            uid_t user) {
  user_folder result;
  result.descriptor =
      unique_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string walked = home;
  for (std::size_t index = 0;; ++index) {
    if (!result.descriptor) {
      if (errno == ENOENT) {
        result.missing = true;
      } else {
        result.refusal = walked + " cannot be opened as a folder: " + std::strerror(errno);
      }
      return result;
    }
    struct stat st {};
    if (::fstat(result.descriptor.get(), &st) != 0 || !owned_by(st, user)) {
      result.refusal = walked + " belongs to another user";
      result.descriptor = unique_fd();
      return result;
    }
    if (index == relative.size()) return result;
    walked += "/" + relative[index];
    result.descriptor = unique_fd(::openat(result.descriptor.get(), relative[index].c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

// The entry's status without following a link; nullopt when it is absent. Sets `refusal` when it
// is there but not a regular file, or cannot be looked at.
std::optional<struct stat> regular_or_absent(int folder, const std::string& name,
                                             const std::string& path, std::string& refusal) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) refusal = path + " cannot be looked at: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) refusal = path + " is not a regular file";
  return st;
}

// The names from `home` down to `folder`; empty when `folder` does not lie below `home`.
std::vector<std::string> names_below(const std::string& home, const std::string& folder) {
  std::vector<std::string> names;
  if (home.empty() || folder.size() <= home.size() + 1 ||
      folder.compare(0, home.size(), home) != 0 || folder[home.size()] != '/') {
    return names;
  }
  std::size_t start = home.size() + 1;
  for (;;) {
    const std::size_t end = folder.find('/', start);
    const std::string name = folder.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return {};
    names.push_back(name);
    if (end == std::string::npos) return names;
    start = end + 1;
  }
}

void refuse_migration(const std::string& why) {
  KELV_LOG_ERROR("Settings migration for Cantilo refused: %s\n", why.c_str());
}

// ---- Launch agents ----

bool only_root_may_change(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the file at `path` (links not followed) is a regular file that only root can change,
// in folders that only root can change, up to the host root.
bool root_only_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !only_root_may_change(st)) {
    return false;
  }
  const std::string top = kelv::compat::host_root().empty() ? "/" : kelv::compat::host_root();
  std::string folder = path;
  do {
    folder.erase(folder.find_last_of('/'));
    if (folder.empty()) folder = "/";
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !only_root_may_change(st))
      return false;
  } while (folder != top && folder != "/");
  return true;
}

}  // namespace

void set_after_analytics_repair_hook_for_testing(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_repair_hook_mutex);
  g_after_repair_hook = std::move(hook);
}

bool installer::create_quellan_storage_directory(bool recreate) {
  const fs::path folder(paths::quellan_storage_directory());
  const std::string text = folder.string();
  if (!fs::exists(folder)) {
    KELV_LOG_INFO("Quellan storage folder \"%s\" does not exist, trying to create it...\n",
                  text.c_str());
    if (!fs::create_directories(folder)) {
      if (!fs::exists(folder)) {
        KELV_LOG_ERROR("Failed to create quellan storage folder\n");
        return false;
      }
      KELV_LOG_INFO(
          "Looks like quellan storage folder has been created by other process in "
          "parallel...\n");
    }
  }

  const bool was_empty = fs::is_empty(folder);
  if (!was_empty && !recreate) {
    KELV_LOG_INFO("Quellan storage folder exists and is not empty, skipping access related work\n");
    return true;
  }
  if (!fix_folder_permissions(folder, recreate)) {
    KELV_LOG_ERROR("Failed to fix the quellan storage folder\n");
    return false;
  }
  after_repair(text);
  if (!was_empty || fs::is_empty(folder)) {
    if (kelv::util::platform::make_dir_user_writable(text)) return true;
    KELV_LOG_ERROR("Failed to change the agent quellan analytics permissions: \n");
    return false;
  }
  KELV_LOG_ERROR(
      "Malware: some files have been added in between owner change and directory "
      "check\n");
  return false;
}

void installer::_migrate_voice_settings_if_needed() {
  KELV_LOG_DEBUG("Settings migration for Cantilo has started...\n");
  const std::string source_path = paths::settings_file();
  const std::string target_path = paths::cantilo_settings_file();
  const std::string folder_path = fs::path(source_path).parent_path().string();

  // The console user's folder, reached from that user's home one element at a time.
  const std::string user = kelv::util::platform::username();
  if (user.empty()) {
    // Nobody at the console: no user's settings to move.
    KELV_LOG_INFO("Settings migration for Cantilo is not required.\n");
    return;
  }
  const std::optional<std::string> home = kelv::compat::foundation::home_directory_for_user(user);
  const std::vector<std::string> names =
      home ? names_below(*home, folder_path) : std::vector<std::string>{};
  if (names.empty()) {
    refuse_migration(folder_path + " is not inside the console user's home");
    return;
  }
  const auto folder = open_below_home(*home, names, kelv::util::platform::userid(user));
  if (!folder.refusal.empty()) {
    refuse_migration(folder.refusal);
    return;
  }
  std::string refusal;
  std::optional<struct stat> source;
  std::optional<struct stat> target;
  if (!folder.missing) {
    source = regular_or_absent(folder.descriptor.get(), kSettingsName, source_path, refusal);
    if (refusal.empty()) {
      target = regular_or_absent(folder.descriptor.get(), kVoiceSettingsName, target_path, refusal);
    }
  }
  if (!refusal.empty()) {
    refuse_migration(refusal);
    return;
  }
  if (!source || target) {
    KELV_LOG_INFO("Settings migration for Cantilo is not required.\n");
    return;
  }

  using kelv::settings_storage::db_storage;
  kelv::sql::manager::Initialize();
  {
    // SQL opens by path text, refusing a link anywhere on it; what it opened is then checked
    // against the folder's descriptor before a key moves.
    auto source_store = db_storage::initialize_storage("settings_(migration)", source_path);
    auto target_store = db_storage::initialize_storage("cantilo_settings_(migration)", target_path);
    const int descriptor = folder.descriptor.get();
    const auto source_now = regular_or_absent(descriptor, kSettingsName, source_path, refusal);
    const auto target_now = regular_or_absent(descriptor, kVoiceSettingsName, target_path, refusal);
    if (refusal.empty() && (!source_now || !target_now || source_now->st_ino != source->st_ino ||
                            source_now->st_dev != source->st_dev)) {
      refusal = folder_path + " changed while its settings were opened";
    }
    if (!refusal.empty()) {
      refuse_migration(refusal);
    } else {
      if (target_now->st_uid == 0) {
        // Through the folder's descriptor: the entry changed is the one checked.
        kelv::util::platform::change_owner_and_permits_to_user(
            "/proc/self/fd/" + std::to_string(descriptor) + "/" + kVoiceSettingsName, user);
      }
      kelv::settings::move_settings_to_another_storage(source_store.get(), target_store.get(),
                                                       s_voice_settings_keys, true, true);
    }
    target_store.reset();
    source_store.reset();
  }
  kelv::sql::manager::Shutdown();
}

void installer::assert_autolaunch(bool autolaunch, bool /*unused*/) {
  // As root only a record nobody else can change is read, as the engine reads its own.
  const auto record = load_own_installation(paths::pipeline_installation_file());
  for (const auto& service : record.services()) {
    if (!service.as_console_user()) continue;
    const std::string& plist = service.service();
    if (!autolaunch) {
      KELV_LOG_INFO("Launching service as non console user: %s autolaunch: %d.\n", plist.c_str(),
                    0);
      kelv::darwin::uninstall_agent(plist);
      continue;
    }
    // launchd later starts the program by its path: only files that root alone can change keep
    // what was checked here the thing that runs.
    const std::string executable = fetch_exe_from_plist_launchable(plist);
    if (!root_only_file(kelv::compat::host_path(plist)) || !root_only_file(executable) ||
        !validate_executable(executable, true)) {
      KELV_LOG_ERROR(
          "assert_autolaunch: cannot assert service '%s' as far certificate validation is "
          "failed!\n",
          plist.c_str());
      continue;
    }
    KELV_LOG_INFO("Launching service as console user: %s autolaunch: %d.\n", plist.c_str(), 1);
    kelv::darwin::install_agent(plist);
  }
}

}  // namespace kelv::installer
