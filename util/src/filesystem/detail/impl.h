#pragma once
// The platform objects behind the facade's types. Only the facade's sources include this.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "filesystem/directory.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace kelv::filesystem {

struct path::impl {
  std::filesystem::path value;
};

struct path_iterator::impl {
  std::filesystem::path::iterator it;
  const std::filesystem::path* owner = nullptr;
};

struct directory_entry::impl {
  std::filesystem::directory_entry value;
};

struct directory_iterator::impl {
  std::filesystem::directory_iterator it;
};

struct recursive_directory_iterator::impl {
  std::filesystem::recursive_directory_iterator it;
};

namespace details {

inline const std::filesystem::path& std_path(const path& p) { return p.get_impl().value; }

inline path from_std_path(std::filesystem::path p) {
  return path(std::make_unique<path::impl>(path::impl{std::move(p)}));
}

// The facade error carrying the platform error's text, paths and code unchanged.
filesystem_error from_std(const std::filesystem::filesystem_error& e);

// Runs one throwing platform call; a platform filesystem error leaves as the facade's type.
template <typename F>
decltype(auto) wrap(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (const std::filesystem::filesystem_error& e) {
    throw from_std(e);
  }
}

std::filesystem::file_time_type to_file_time(file_time_type t);
file_time_type from_file_time(std::filesystem::file_time_type t);

}  // namespace details
}  // namespace kelv::filesystem
