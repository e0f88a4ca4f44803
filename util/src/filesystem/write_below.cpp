#include "filesystem/write_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"

namespace kelv::filesystem {
namespace {

using compat::unique_fd;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The elements of `name` below the folder, or nothing when write_below refuses the name.
std::vector<std::string> elements_of(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  const std::filesystem::path path(name);
  if (path.has_root_path()) return {};
  std::vector<std::string> elements;
  for (const auto& part : path.lexically_normal()) elements.push_back(part.string());
  if (elements.empty() || elements.front() == ".." || elements.back().empty() ||
      elements.back() == "." || elements.back() == "..") {
    return {};
  }
  return elements;
}

// Notes where a write stopped, when the caller asked.
void stopped(below_stop* stop, below_stop::step at, const std::string& element = {}) {
  if (stop == nullptr) return;
  stop->at = at;
  stop->element = element;
}

// Refuses what must not be replaced by a file: a link, a folder, a socket, a pipe or a device.
bool replaceable(int folder, const char* leaf, std::error_code& ec) {
  struct stat st {};
  if (::fstatat(folder, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    ec = last_error();
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  ec = std::make_error_code(S_ISLNK(st.st_mode)   ? std::errc::too_many_symbolic_link_levels
                            : S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                  : std::errc::file_exists);
  return false;
}

// Opens the folder, made with its parents when missing, then the first `count` elements below it
// in turn, each made when missing and never followed when a link.
unique_fd open_folders(const path& folder, const std::vector<std::string>& elements,
                       std::size_t count, std::error_code& ec, below_stop* stop = nullptr) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.native(), ignored);
  unique_fd directory(::open(folder.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    ec = last_error();
    stopped(stop, below_stop::step::open_folder);
    return {};
  }
  for (std::size_t i = 0; i < count; ++i) {
    const char* element = elements[i].c_str();
    if (::mkdirat(directory.get(), element, 0755) != 0 && errno != EEXIST) {
      ec = last_error();
      stopped(stop, below_stop::step::make_folder, elements[i]);
      return {};
    }
    directory.reset(
        ::openat(directory.get(), element, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
      ec = last_error();
      stopped(stop, below_stop::step::open_folder, elements[i]);
      return {};
    }
  }
  return directory;
}

// The elements of `name`, or nothing with `ec` set when the name is refused.
std::vector<std::string> checked_elements(std::string_view name, std::error_code& ec,
                                          below_stop* stop) {
  ec.clear();
  std::vector<std::string> elements = elements_of(name);
  if (elements.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    stopped(stop, below_stop::step::name);
  }
  return elements;
}

}  // namespace

bool is_safe_relative_name(std::string_view name) { return !elements_of(name).empty(); }

bool write_below(const path& folder, std::string_view name, std::string_view bytes,
                 std::error_code& ec, unsigned mode) {
  return write_below(
      folder, name, [bytes](const chunk_sink& sink) { return sink(bytes); }, ec, mode);
}

bool write_below(const path& folder, std::string_view name, const chunk_source& source,
                 std::error_code& ec, unsigned mode, mode_rule rule, below_stop* stop) {
  const std::vector<std::string> elements = checked_elements(name, ec, stop);
  if (elements.empty()) return false;

  unique_fd directory = open_folders(folder, elements, elements.size() - 1, ec, stop);
  if (!directory) return false;

  const char* leaf = elements.back().c_str();
  if (!replaceable(directory.get(), leaf, ec)) {
    stopped(stop, below_stop::step::in_place);
    return false;
  }
  stopped(stop, below_stop::step::write);
  compat::file_replacement file(directory.get());
  if (!file.create(".partial-", mode, ec)) return false;
  if (rule == mode_rule::exact) (void)::fchmod(file.descriptor(), mode & 0777);
  bool sink_failed = false;
  const bool given = source([&](std::string_view chunk) {
    if (sink_failed || !file.write(chunk, ec)) sink_failed = true;
    return !sink_failed;
  });
  if (sink_failed) return false;
  if (!given) {
    ec = std::make_error_code(std::errc::operation_canceled);
    return false;
  }
  // Not synced, as the contract promises: unpacking many small files would pay a flush for each.
  if (!file.commit(leaf, compat::sync_rule::not_synced, ec)) return false;
  stopped(stop, below_stop::step::none);
  return true;
}

bool link_below(const path& folder, std::string_view name, const std::string& target,
                std::error_code& ec, below_stop* stop) {
  const std::vector<std::string> elements = checked_elements(name, ec, stop);
  if (elements.empty()) return false;

  unique_fd directory = open_folders(folder, elements, elements.size() - 1, ec, stop);
  if (!directory) return false;

  const char* leaf = elements.back().c_str();
  if (::symlinkat(target.c_str(), directory.get(), leaf) == 0) return true;
  ec = last_error();
  if (ec == std::errc::file_exists) {
    // Kept when it is the same link; a longer target reads back one byte longer than asked.
    std::string there(target.size() + 1, '\0');
    const ssize_t n = ::readlinkat(directory.get(), leaf, there.data(), there.size());
    if (n >= 0) there.resize(static_cast<std::size_t>(n));
    if (n >= 0 && there == target) {
      ec.clear();
      return true;
    }
  }
  stopped(stop, below_stop::step::write);
  return false;
}

bool make_folder_below(const path& folder, std::string_view name, std::error_code& ec) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const std::vector<std::string> elements = checked_elements(name, ec, nullptr);
  if (elements.empty()) return false;
  return static_cast<bool>(open_folders(folder, elements, elements.size(), ec));
}

}  // namespace kelv::filesystem
