/*
 * Copies a depot's files to their destinations and tracks what it put there. For each file entry,
 * _install_files checks the source with depot_path, fills the tags into the destination and
 * expands the source into matches; for each match open_parent walks to the target's folder and
 * replace_with_copy puts the file in it. The open folder descriptor passes from one to the other,
 * so the copy lands in the folder that was checked. Refused entries and failed copies are logged
 * and the loop goes on, while a folder that cannot be made or opened throws and ends the phase.
 * The names of the groups met go back to the caller through installed_groups.
 */
#include "installer/src/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "compat/core/host.h"
#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "filesystem/extras.h"
#include "filesystem/operations.h"
#include "installer/src/companions.h"
#include "installer/src/installer.h"
#include "installer/src/resolve_tags.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "platform/platform.h"
#include "workspace/launch_services.h"

namespace kelv::installer {

namespace fs = kelv::filesystem;
using kelv::compat::unique_fd;

// Checks the text first and then, with links resolved, where the folder really lies. The path
// returned is the plain joined one, not the resolved one, so later prefix arithmetic on the depot
// folder still fits.
std::optional<fs::path> depot_path(const fs::path& depot_folder, const std::string& relative,
                                   std::string& why) {
  const fs::path given(relative);
  if (given.is_absolute()) {
    why = "the path is absolute";
    return std::nullopt;
  }
  for (const auto& element : given) {
    // Compares whole elements, so "a..b" passes, while "x/../y" is refused even though it would
    // end up inside the depot.
    if (element.string() == "..") {
      why = "the path leaves its folder";
      return std::nullopt;
    }
  }
  fs::path joined = depot_folder / given;
  std::error_code error;
  const fs::path depot = fs::canonical(depot_folder, error);
  if (error) return joined;
  // Resolves the parent and not the last element, which may be a pattern for glob or a link that
  // is to be copied as a link.
  const fs::path folder = fs::canonical(joined.parent_path(), error);
  if (error) return joined;
  // The closing slash makes the prefix end at a folder boundary: for depot "/d/one" the folder
  // "/d/one/sub" passes and "/d/one2" does not. A depot at "/" is handled apart, because "//"
  // would match nothing.
  const std::string inside = depot.string() == "/" ? "/" : depot.string() + "/";
  if (folder != depot && folder.string().rfind(inside, 0) != 0) {
    why = "its folder " + folder.string() + " lies outside the depot";
    return std::nullopt;
  }
  return joined;
}

namespace {

// Reads errno, so it must be called right after the failed call, before another one can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Names the temporary link in replace_with_copy; regular files get theirs from file_replacement.
std::string temporary_name() { return fs::unique_path(".kelv-install-%%%%%%%%%%%%%%%%").string(); }

// A link in `folder` (an open descriptor) may be followed when root set it where only root
// could.
bool trusted_link(int folder, const struct stat& link) {
  struct stat holder {};
  if (fstat(folder, &holder) != 0) return false;
  // Write permission for group or others on the holding folder rules the link out even if root
  // owns both: a folder of mode 1777 fails, one of mode 0755 passes.
  return link.st_uid == 0 && holder.st_uid == 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The descriptor of the target's folder, owned by this value, and whether the walk had to make at
// least one folder on the way.
struct opened_parent {
  unique_fd folder;
  bool created = false;
};

// Opens the folder that holds `target`, making the missing ones (0755, each reported to
// `made`). Nothing when the way is refused (`why` says why); throws when a folder cannot be
// made or opened.
std::optional<opened_parent> open_parent(const fs::path& target,
                                         const std::function<void(const std::string&)>& made,
                                         std::string& why) {
  const std::string text = target.string();
  const std::string root = kelv::compat::host_root();
  std::string current = "/";
  // Drops the leading slash, so `target` has to be absolute; _install_files checks that before
  // calling.
  std::string rest = text.substr(1);
  // Under a host root the walk starts there, so the root's own elements are neither examined nor
  // made. With root "/h" and target "/h/Library/a/f", current becomes "/h" and rest "Library/a/f",
  // which leaves Library and a to walk.
  if (!root.empty() && text.rfind(root + "/", 0) == 0) {
    current = root;
    rest = text.substr(root.size() + 1);
  }
  std::vector<std::string> elements;
  for (const auto& element : fs::path(rest)) {
    const std::string name = element.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      why = "the path has a \"..\" element";
      return std::nullopt;
    }
    elements.push_back(name);
  }
  if (elements.empty()) {
    why = "the path names no file";
    return std::nullopt;
  }
  opened_parent result;
  // The last element is the file itself, which is replaced and never opened here. The check for an
  // empty list has to come first, as pop_back needs an element.
  elements.pop_back();
  result.folder = unique_fd(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!result.folder) throw fs::filesystem_error("open", fs::path(current), last_error());
  for (const auto& name : elements) {
    current = current == "/" ? "/" + name : current + "/" + name;
    // Each element is looked up relative to the folder opened just before, so renaming or
    // relinking an earlier element during the walk does not divert it.
    const int at = result.folder.get();
    struct stat status {};
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    bool make = false;
    // Looks at the element itself and not at what a link points to. ENOENT means the folder is to
    // be made; after another error the openat below decides, and throws if it fails too.
    if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        make = true;
      } else {
        const std::error_code error = last_error();
        KELV_LOG_WARN("Path exist check failed. Error code: (%d) %s\n", error.value(),
                      error.message().c_str());
      }
    } else if (S_ISLNK(status.st_mode)) {
      if (!trusted_link(at, status)) {
        why = current + " is a link that another user could have set";
        return std::nullopt;
      }
      // Lifted for this one element; flags is set afresh on each round, so the next element is
      // again refused if it turns out to be a link.
      flags &= ~O_NOFOLLOW;
    }
    // EEXIST is accepted because another process may have made the folder since the lookup.
    // O_NOFOLLOW is still set in that case, so a link that appeared there makes openat fail.
    if (make && mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("create_directories", fs::path(current), last_error());
    }
    unique_fd next(openat(at, name.c_str(), flags));
    if (!next) throw fs::filesystem_error("create_directories", fs::path(current), last_error());
    if (make) {
      // Sets the mode on the open folder because mkdirat's mode is cut by the umask: with umask
      // 077, 0755 would come out as 0700. A failure is logged and the walk goes on with the
      // narrower mode.
      if (fchmod(next.get(), 0755) != 0) {
        const std::error_code error = last_error();
        KELV_LOG_ERROR("Failed to check or create ui config folder! Error code: (%d) %s\n",
                       error.value(), error.message().c_str());
      }
      made(current);
      result.created = true;
    }
    // The move closes the previous folder's descriptor, so `at` must not be used past this point.
    result.folder = std::move(next);
  }
  return result;
}

// Lets the kernel copy and falls back to read and write where it cannot. Both ways use the
// descriptors' own offsets, so a switch partway continues where the kernel copy stopped.
std::error_code copy_bytes(int from, int to) {
  bool plain = false;
  for (;;) {
    if (!plain) {
      const ssize_t moved = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (moved == 0) return {};
      if (moved > 0) continue;
      if (errno == EINTR) continue;
      // These errors mean that this pair of files or this kernel does not support the call, so the
      // plain loop takes over for the rest; others, such as a full disk, are returned.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return last_error();
      }
      plain = true;
    }
    char buffer[1 << 16];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take less than it was given: of 65536 bytes a first call may take 40000, and the
    // next then starts at offset 40000 with the remaining 25536.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += put;
    }
  }
}

// Writes the file or link `source` under a new name in `folder` and renames it over `leaf`.
std::error_code replace_with_copy(const fs::path& source, int folder, const std::string& leaf) {
  struct stat status {};
  if (lstat(source.string().c_str(), &status) != 0) return last_error();
  const std::string temporary = temporary_name();
  if (S_ISLNK(status.st_mode)) {
    // One byte more than the link's size, so that a filled buffer reveals a text that grew since
    // lstat and may be cut off. For a size of 10 the buffer has 11 bytes, and a length of 11 is an
    // error.
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = readlink(source.string().c_str(), text.data(), text.size());
    if (length < 0) return last_error();
    if (static_cast<std::size_t>(length) >= text.size()) {
      return std::make_error_code(std::errc::file_too_large);
    }
    text.resize(static_cast<std::size_t>(length));
    // The link's text is copied unchanged, so a relative link resolves from its new folder.
    if (symlinkat(text.c_str(), folder, temporary.c_str()) != 0) return last_error();
  } else if (S_ISREG(status.st_mode)) {
    unique_fd in(::open(source.string().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return last_error();
    // Replaces the lstat result with the status of the file actually opened, so the mode applied
    // below belongs to the bytes being copied.
    if (fstat(in.get(), &status) != 0) return last_error();
    kelv::compat::file_replacement out(folder);
    std::error_code error;
    if (!out.create(".kelv-install-", 0600, error)) return error;
    error = copy_bytes(in.get(), out.descriptor());
    // The copy starts as 0600 and gets the source's permissions once its content is complete,
    // before it takes the final name. The mask drops the setuid, setgid and sticky bits: 04755
    // becomes 0755.
    if (!error && fchmod(out.descriptor(), status.st_mode & 0777) != 0) error = last_error();
    // Not synced: a flush per installed file would slow every install; the install's outcome
    // persists in the installation record, which is written durably.
    if (!error) out.commit(leaf, kelv::compat::sync_rule::not_synced, error);
    return error;
  } else {
    return std::make_error_code(std::errc::not_supported);
  }
  // Only links get here, as the regular file branch has returned after its commit. The error is
  // saved before unlinkat, which could overwrite errno.
  if (renameat(folder, temporary.c_str(), folder, leaf.c_str()) != 0) {
    const std::error_code error = last_error();
    unlinkat(folder, temporary.c_str(), 0);
    return error;
  }
  return {};
}

}  // namespace

void installer::_install_files(const kelv::protocol::updates::Depot& depot,
                               const kelv::protocol::installer::Installer& installer,
                               const std::vector<std::string>& groups, const tag_map& tags,
                               std::set<std::string>& installed_groups) {
  const std::string& depot_folder = depot.local_folder();
  for (const auto& file : installer.files()) {
    if (file.source().empty() || file.destination().empty()) {
      KELV_LOG_ERROR("A file has no source and/or install destination\n");
      continue;
    }
    if (!file.file_group().empty()) {
      // An empty group list selects everything, and a file without a group is installed whatever
      // the list says.
      if (!groups.empty() &&
          std::find(groups.begin(), groups.end(), file.file_group()) == groups.end()) {
        continue;
      }
      // Noted before the remaining checks, so the set names the groups that were selected, even if
      // a file of theirs is then skipped or refused.
      installed_groups.insert(file.file_group());
    }
    if (const auto placeholder = last_placeholder(file.destination())) {
      const auto found = tags.find(std::string(*placeholder));
      // A placeholder without a value means that the destination does not apply here; the entry is
      // passed over without a log line.
      if (found == tags.end() || found->second.empty()) continue;
    }
    std::string why;
    const auto src = depot_path(fs::path(depot_folder), file.source(), why);
    if (!src) {
      KELV_LOG_ERROR("The file source '%s' of depot %s is refused: %s\n", file.source().c_str(),
                     depot.name().c_str(), why.c_str());
      continue;
    }
    const std::string& destination = file.destination();
    const fs::path dst = format_path(
        fs::path(destination.front() == '/' ? kelv::compat::host_path(destination) : destination),
        fs::path(depot_folder), tags);
    if (!dst.is_absolute()) {
      KELV_LOG_ERROR("The install destination '%s' of depot %s is refused: '%s' is not absolute\n",
                     destination.c_str(), depot.name().c_str(), dst.string().c_str());
      continue;
    }
    const bool track_folders = !file.disable_folder_tracking();
    // Follows the entry's flag for folders alone; files are tracked either way.
    const auto track = [&](const std::string& folder) {
      if (track_folders) _track_folder(fs::path(folder));
    };
    bool refused = false;
    std::optional<opened_parent> parent;
    std::string parent_path;
    for (const auto& match_text : kelv::util::platform::glob(src->string(), "")) {
      const fs::path match(match_text);
      KELV_LOG_INFO("Checking... %s\n", match_text.c_str());
      // Folders are not copied themselves: open_parent makes them when a file inside is installed,
      // so an empty one does not appear at the target. is_directory follows links, hence the
      // second test, which lets a link to a folder through to be copied as a link.
      if (fs::is_directory(match) && !fs::is_symlink(match)) continue;
      KELV_LOG_INFO("Installing %s\n", match_text.c_str());
      // The match's path below the depot folder, the 1 being for the slash: with "/d/p" and
      // "/d/p/A.app/Contents/x" it is "A.app/Contents/x". This relies on a local folder without a
      // trailing slash.
      const std::string rel = match_text.size() > depot_folder.size()
                                  ? match_text.substr(depot_folder.size() + 1)
                                  : std::string();
      // A destination with an extension other than the app bundle's is taken as the file's full
      // name, so "/L/a.plist" is used as it is. Otherwise the depot layout is kept below it:
      // "/Applications" gives "/Applications/A.app/Contents/x".
      const fs::path target =
          dst.has_extension() && dst.extension().string() != s_app_bundle_extension ? dst
                                                                                    : dst / rel;
      KELV_LOG_INFO("Creating the directory tree required for: %s\n", target.string().c_str());
      // Files of one folder follow each other: the folder opened for the previous file serves
      // (every folder on its way exists then, as a new walk would find).
      const std::string parent_text = target.parent_path().string();
      bool created = false;
      if (!parent || parent_text != parent_path) {
        parent = open_parent(target, track, why);
        if (!parent) {
          KELV_LOG_ERROR("The install target '%s' is refused: %s\n", target.string().c_str(),
                         why.c_str());
          // A refusal gives up the entry's remaining matches and its app registration; files
          // already copied stay in place.
          refused = true;
          break;
        }
        parent_path = parent_text;
        created = parent->created;
      }
      KELV_LOG_INFO("Copying %s => %s\n", match_text.c_str(), target.string().c_str());
      const std::error_code error =
          replace_with_copy(match, parent->folder.get(), target.filename().string());
      if (error) KELV_LOG_ERROR("Copy error %s", error.message().c_str());
      _track_file(target, file.register_library());
      // If the walk made folders, the callback has already reported them, including this parent,
      // since whatever lies below a newly made folder was missing as well. Otherwise the existing
      // parent is tracked here.
      if (!created) track(parent_text);
    }
    if (refused) continue;
    // Done once per entry after its matches were handled, because the bundle is registered as a
    // whole and its contents have to be there first.
    if (src->extension().string() == s_app_bundle_extension) {
      const fs::path app = dst / src->filename();
      kelv::util::platform::register_app(app.string(), false);
      poke_finder_for_path(app.string());
    }
  }
}

}  // namespace kelv::installer
