/*
 * Builds composite file operations from the facade's own calls and iterators, without keeping
 * state between calls. The two recursive functions handle a folder's children by calling
 * themselves and set the folder's own permissions last. They test for a link first, because
 * is_directory follows links and could lead the walk out of the tree. The glob and link removal
 * functions leave the descent to recursive_directory_iterator.
 */
#include "filesystem/extras.h"

#include <cerrno>
#include <map>

#include "compat/core/random_hex.h"
#include "filesystem/directory.h"

namespace kelv::filesystem {

std::string guess_mime_type(const path& p) {
  static const std::map<std::string, std::string> table = {
      {".png", "image/png"}, {".html", "text/html"}, {".gif", "image/gif"},
      {".jpg", "image/jpg"}, {".json", "text/json"},
  };
  const auto it = table.find(p.extension().string());
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::error_code recursive_copy(const path& source, const path& target, bool keep_links) {
  std::error_code ec;
  const bool is_link = is_symlink(source, ec);
  if (ec) return ec;
  const bool is_folder = is_directory(source, ec);

  if (is_link && keep_links) {
    const path link_target = read_symlink(source, ec);
    if (ec) return ec;
    create_symlink(link_target, target, ec);
  } else if (is_folder) {
    create_directories(target, ec);
    if (ec) return ec;
    // If the folder cannot be opened, `it` equals `end`, the loop is skipped and the test of `ec`
    // below reports the failure.
    for (directory_iterator it(source, ec), end; it != end; ++it) {
      const path child = it->get_path();
      if (auto child_ec = recursive_copy(child, target / child.filename(), keep_links)) {
        return child_ec;
      }
    }
  } else if (!is_link && is_regular_file(source, ec)) {
    copy_file(source, target, ec);
  }

  if (ec) return ec;
  // exists follows links, so a recreated link whose target is missing is found only by is_symlink.
  // With neither, nothing was made and there is no mode to set.
  if (!exists(target) && !is_symlink(target)) return ec;
  // Comes after the content: the bits of a read-only folder, set earlier, would stop its children
  // from being created.
  permissions(target, status(source).permissions, perm_options::replace | perm_options::nofollow,
              ec);
  return ec;
}

std::error_code recursive_permissions(const path& p, const perms& prms) {
  std::error_code result;
  const bool is_link = is_symlink(p, result);
  if (result) return result;
  if (!is_link && is_directory(p, result)) {
    for (directory_iterator it(p, result), end; it != end; ++it) {
      const auto child_ec = recursive_permissions(it->get_path(), prms);
      if (child_ec && !result) result = child_ec;
    }
  }
  if (result) return result;
  // Last, because taking the search bit from a folder first would make its children unreachable.
  permissions(p, prms, perm_options::replace | perm_options::nofollow, result);
  return result;
}

std::vector<path> glob(const path& root, const std::string& extension) {
  std::vector<path> found;
  const path wanted(extension);
  auto matches = [&](const path& p) { return extension.empty() || p.extension() == wanted; };
  if (!exists(root)) return found;
  // A link to a folder stops here too, so its content is not listed.
  if (is_regular_file(root) || is_symlink(root)) {
    if (matches(root)) found.push_back(root);
    return found;
  }
  for (recursive_directory_iterator it(root), end; it != end; ++it) {
    path entry = it->get_path();
    if (matches(entry)) found.push_back(std::move(entry));
  }
  return found;
}

bool is_writable(const std::string& p) {
  const perms permissions = status(path(p)).permissions;
  return (permissions & perms::owner_write) != perms::none;
}

std::error_code remove_symlinks_and_junctions(const path& root) {
  if (!exists(root) || !is_directory(root)) return {EINVAL, std::generic_category()};
  std::error_code result;
  for (recursive_directory_iterator it(root), end; it != end; ++it) {
    const path entry = it->get_path();
    if (!is_symlink(entry)) continue;
    std::error_code ec;
    remove(entry, ec);
    if (ec && !result) result = ec;
  }
  return result;
}

bool create_shortcut(const path& target, const path& link) {
  std::error_code ec;
  create_directories(link.parent_path(), ec);
  // A failure above is dropped: a link without a folder part has an empty parent path, which
  // cannot be created but is no obstacle. A parent that is really missing makes create_symlink
  // fail.
  ec.clear();
  create_symlink(target, link, ec);
  return !ec;
}

path unique_path(const std::string& model) {
  std::string name = model;
  std::size_t wanted = 0;
  for (char c : name) wanted += c == '%';
  // Rounds up, as two digits come from one unit: 3 marks ask for 2 and leave one of 4 digits
  // unused.
  const std::string digits = kelv::compat::random_hex((wanted + 1) / 2);
  std::size_t next = 0;
  for (char& c : name) {
    if (c == '%') c = digits[next++];
  }
  return path(name);
}

}  // namespace kelv::filesystem
