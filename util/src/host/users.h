#pragma once
// Which user is meant, which folder serves a purpose, and who owns files.
//
// Nothing is cached: every call asks the system afresh (username() makes up to five console-user
// queries each time). All may run on any thread. Failures show in the result and a log line;
// none of these throws on its own account, but the status queries of
// change_owner_and_permits_to_user and remove_symlink_in_tmp and the walk of
// make_dir_admin_writable_only let kelv::filesystem::filesystem_error through.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace kelv::util::platform {

enum user_type : int {
  // Folders of the user the process runs as.
  process_user = 0,
  // For user-domain Library, Desktop and Application Support: the folder of the user logged in
  // to the process's window-server session.
  session_user = 1,
};

// The standard folder of `kind` in `domains` (the platform's search-path values: kinds 1
// Applications, 5 Library, 7 Users, 12 Desktop, 14 Application Support; domains 1 user, 2 local,
// 65535 all); "" when there is none.
std::string query_directory(unsigned long kind, unsigned long domains, user_type type);

std::string get_home_directory();
// The system temporary folder ("/tmp" of the host).
std::string get_os_temp_directory();
// The folders that hold home folders.
std::vector<std::string> get_users_directories();
// "<local Application Support>/Kelv/logging.json".
std::string get_logging_configuration();

// The session user, else the console user; "" when nobody is logged in or the login window shows.
std::string username();
// The user id of a name; 0 when the password database has no such name.
std::uint32_t userid(const std::string& name);
// The two-letter country of the user's locale (the session user's when running as root); "" on
// failure.
std::string country_region();

// chmod: 0 on success, -1 on failure.
int change_mode(const std::string& path, std::uint16_t mode);
// Whether the path's owner (links followed) is root.
bool is_root_owned(const std::string& path);
// Hands the file or folder (never a link, never what a link points to) to the user: owner only,
// group unchanged, then 0755 for a folder or 0644 for a regular file.
void change_owner_and_permits_to_user(const std::string& path, const std::string& user);
// Creates the last element of the path with mode 0755; `ec`, when given, gets the system error.
bool create_dir_admin_writable_only(const std::string& path, std::error_code* ec = nullptr);
// root:wheel and 0755 on the path and everything below it; links are changed themselves, never
// followed. False when any entry failed (the others are still changed).
bool make_dir_admin_writable_only(const std::string& path);
// 01777 on the path itself without following a link.
bool make_dir_user_writable(const std::string& path);
// Nothing to do on this platform.
void remove_later(const std::string& path);
bool make_link(const std::string& source, const std::string& target, const std::string& name);
// As root: removes a leftover updater log link in the temporary folder, or a hard-linked file
// there; never the target of a link.
void remove_symlink_in_tmp();

}  // namespace kelv::util::platform
