/*
 * Works out which user to act for, finds that user's folders and country, and sets owners and
 * modes on files. The window-server session is asked first and the console user second; the name
 * found leads to a home folder, and from there to a folder path or a locale setting. Changes of
 * owner go through an open descriptor or through calls that do not follow a link at the end of the
 * path, so a process running as root changes the entry named and not what it points to. Changing
 * owners to root or to another user needs root rights.
 */
#include "host/users.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "compat/core/host.h"
#include "compat/core/unique_fd.h"
#include "compat/foundation/file_manager.h"
#include "compat/foundation/locale.h"
#include "compat/foundation/user_defaults.h"
#include "compat/systemconfiguration/console.h"
#include "filesystem/directory.h"
#include "filesystem/path.h"
#include "log/log.h"
#include "utils/string.h"

namespace kelv::util::platform {
namespace {

namespace foundation = kelv::compat::foundation;
namespace sc = kelv::compat::systemconfiguration;

constexpr unsigned long kUserDomain = 1;
constexpr const char* kUpdaterLogLink = "/tmp/kelv.pilvex.updater.log";

// getpwnam_r puts the entry's strings in the caller's buffer, so only the number may leave this
// function. sysconf may give -1 for "no fixed limit", hence the 65536. An unknown name is a return
// of 0 with found still null, so both are tested.
std::optional<uid_t> lookup_uid(const std::string& name) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 65536);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// The mode of the path itself. This system keeps no modes on links, so a link counts as done.
bool set_mode_no_follow(const std::string& path, mode_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
  struct stat st {};
  // errno is tested first because lstat may overwrite it.
  return errno == EOPNOTSUPP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool make_admin_owned(const std::string& path) {
  // The owner goes first: until then the old owner could set the mode back. If that step fails,
  // the mode is left alone.
  return ::lchown(path.c_str(), 0, 0) == 0 && set_mode_no_follow(path, 0755);
}

}  // namespace

std::string query_directory(unsigned long kind, unsigned long domains, user_type type) {
  const std::vector<std::string> urls = foundation::urls_for_directory(kind, domains);
  if (urls.empty()) return {};
  const std::string& candidate = urls.front();
  // Library, Desktop and Application Support: the kinds whose user-domain folder is moved from the
  // process's home to the session user's.
  const bool below_home = kind == 5 || kind == 12 || kind == 14;
  if (domains != kUserDomain || !below_home || type != session_user) return candidate;

  const std::string home = foundation::home_directory_for_current_user();
  std::string replacement;
  if (const auto session = sc::copy_current_session_dictionary()) {
    const auto session_home = foundation::home_directory_for_user(session->user_name);
    if (!session_home) return candidate;
    replacement = *session_home;
  } else {
    KELV_LOG_WARN("'%s': Unable to get session dictionary.\n", "query_directory");
    // username() also tries the console user, so a name can still be found when the session gives
    // none.
    const std::string user = username();
    // Nobody to act for: the process's own folder rather than a path below "/Users/".
    if (user.empty()) return candidate;
    replacement = kelv::compat::host_path("/Users/") + user;
  }
  // Swaps the process's home for the other user's. With the homes "/var/root" and "/Users/user1",
  // "/var/root/Library" becomes "/Users/user1/Library". Each occurrence of the home text is
  // replaced, not just the one at the start.
  return utils::string::ReplaceAll(candidate, home.c_str(), replacement.c_str());
}

std::string get_home_directory() { return foundation::home_directory_for_current_user(); }

std::string get_os_temp_directory() { return kelv::compat::host_path("/tmp"); }

std::vector<std::string> get_users_directories() {
  return foundation::urls_for_directory(foundation::kUserDirectory, foundation::kAllDomainsMask);
}

std::string get_logging_configuration() {
  // Domain 2 is not the user domain, so query_directory returns its first folder as it is and the
  // user type plays no part.
  return (kelv::filesystem::path(query_directory(14, 2, process_user)) / "Kelv" / "logging.json")
      .string();
}

std::string username() {
  std::string name;
  if (const auto session = sc::copy_current_session_dictionary()) {
    name = session->user_name;
    KELV_LOG_INFO("username: username is '%s'\n", name.c_str());
    KELV_LOG_INFO("username: UID is %d\n", session->user_id.value_or(0));
    KELV_LOG_INFO("username: isActive is %d\n", session->on_console ? 1 : 0);
    KELV_LOG_INFO("username: loginCompleted is %d\n", session->login_done ? 1 : 0);
  } else {
    KELV_LOG_WARN("Unable to get session dictionary.\n");
  }
  // Also reached when a session exists but carries an empty name. The attempts follow one another
  // without a pause, and the first one that returns a name ends them.
  if (name.empty()) {
    constexpr int kAttempts = 5;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      if (const auto console_user = sc::copy_console_user()) {
        name = *console_user;
        KELV_LOG_INFO("username is '%s'\n", name.c_str());
        break;
      }
      KELV_LOG_INFO("username query, SCDynamicStoreCopyConsoleUser() returned null on attempt %d\n",
                    attempt);
      if (attempt == kAttempts) {
        KELV_LOG_INFO("username query, stopping after %d attempts\n", kAttempts);
      }
    }
  }
  // This name, from either source, means that the login window is showing. Callers get "" and
  // treat it as nobody being logged in.
  if (name == "loginwindow") {
    KELV_LOG_INFO("username query, ignoring username loginwindow\n");
    return {};
  }
  return name;
}

std::uint32_t userid(const std::string& name) { return lookup_uid(name).value_or(0); }

std::string country_region() {
  std::optional<std::string> locale;
  // For root the current locale would be that of the root account, so the session user's own
  // preferences file is read instead.
  if (::getuid() == 0) {
    const std::string user = username();
    if (const auto home = foundation::home_directory_for_user(user)) {
      locale = foundation::copy_string_value(
          "AppleLocale", *home + "/Library/Preferences/.GlobalPreferences.plist");
    }
    // Covers both a user without a home folder and a preferences file without the key.
    if (!locale) {
      KELV_LOG_WARN(
          "[country_region] Cannot fetch user's locale being root. Falling back to system "
          "locale...\n");
    }
  }
  if (!locale) locale = foundation::current_locale_identifier();
  const std::optional<std::string> country = foundation::locale_country_code(*locale);
  if (!country) {
    KELV_LOG_ERROR("[country_region] Cannot fetch country code!\n");
    return {};
  }
  KELV_LOG_INFO("[country_region] Resulting country code is '%s'\n", country->c_str());
  return *country;
}

int change_mode(const std::string& path, std::uint16_t mode) {
  // chmod follows links, unlike set_mode_no_follow, so on a link this changes the mode of its
  // target.
  return ::chmod(path.c_str(), mode) == 0 ? 0 : -1;
}

bool is_root_owned(const std::string& path) {
  struct stat st {};
  // st starts zeroed and 0 is root's id, so the result of stat must be tested first; otherwise a
  // missing path would pass as root-owned.
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

void change_owner_and_permits_to_user(const std::string& path, const std::string& user) {
  if (path.empty() || user.empty()) {
    KELV_LOG_ERROR("Path or username must not be empty.\n");
    return;
  }
  // One descriptor for every step, so the entry checked is the entry changed; a link (planted
  // in a folder being handed over) is refused rather than followed.
  kelv::compat::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // A link makes the open fail, so it ends here with owner and mode untouched. fstat has to
  // succeed as well, because the type in st picks the mode at the end.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    KELV_LOG_WARN("Failed to change ownership for %s\n", path.c_str());
    return;
  }
  // lookup_uid and not userid, which turns an unknown name into 0 and would hand the file to root.
  // The group value of -1 tells fchown to leave the group alone.
  const std::optional<uid_t> uid = lookup_uid(user);
  if (!uid || ::fchown(fd.get(), *uid, static_cast<gid_t>(-1)) != 0) {
    KELV_LOG_WARN("Failed to change ownership for %s\n", path.c_str());
  }
  // A folder needs the execute bits to be entered; a regular file gets none. Pipes, sockets and
  // devices keep their mode.
  if (S_ISDIR(st.st_mode)) {
    ::fchmod(fd.get(), 0755);
  } else if (S_ISREG(st.st_mode)) {
    ::fchmod(fd.get(), 0644);
  }
}

bool create_dir_admin_writable_only(const std::string& path, std::error_code* ec) {
  // The umask may take bits away from 0755. Parents are not made, and a folder already there
  // counts as a failure with EEXIST. The new folder belongs to the process's effective user, so it
  // is root's only when the process runs as root.
  if (::mkdir(path.c_str(), 0755) != 0) {
    if (ec) *ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (ec) ec->clear();
  return true;
}

bool make_dir_admin_writable_only(const std::string& path) {
  // The top folder goes first: once it is root's with 0755, its mode no longer lets other users
  // add, remove or rename entries directly in it during the walk. If this step fails, nothing
  // below is touched.
  if (!make_admin_owned(path)) {
    KELV_LOG_ERROR(
        "make_dir_admin_writable_only - Failed to set owner or permission for root '%s'\n",
        path.c_str());
    return false;
  }
  bool all_done = true;
  const kelv::filesystem::recursive_directory_iterator end;
  for (kelv::filesystem::recursive_directory_iterator it{kelv::filesystem::path(path)}; it != end;
       ++it) {
    const std::string entry = it->get_path().string();
    if (!make_admin_owned(entry)) {
      KELV_LOG_ERROR("make_dir_admin_writable_only - Failed to set owner or permission for '%s'\n",
                     entry.c_str());
      all_done = false;
    }
  }
  return all_done;
}

// The leading 1 is the sticky bit: everyone may create entries in the folder, but only an entry's
// owner, the folder's owner or root may remove or rename them.
bool make_dir_user_writable(const std::string& path) { return set_mode_no_follow(path, 01777); }

void remove_later(const std::string&) {}

bool make_link(const std::string&, const std::string&, const std::string&) { return true; }

void remove_symlink_in_tmp() {
  if (::geteuid() != 0) return;
  const std::string entry = kelv::compat::host_path(kUpdaterLogLink);
  struct stat st {};
  // lstat, because stat would follow a link and fail on a dangling one, which would then stay. In
  // the test below a link count of 2 or more means that the file has another name elsewhere, so
  // writing here would change that file too. Folders are left out because their count is commonly
  // 2 or more anyway.
  if (::lstat(entry.c_str(), &st) != 0) return;
  // Any link goes, dangling or not: a root process would otherwise write its log through it.
  // unlink never follows a link, so only the entry itself is removed.
  if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink >= 2)) {
    ::unlink(entry.c_str());
  }
}

}  // namespace kelv::util::platform
