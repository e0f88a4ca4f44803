#pragma once
// Creation, access and modification times of a file as UTC texts "2024-01-31T23:59:59.123Z"
// (milliseconds truncated).

#include <string>

namespace kelv::util::file_time {

// Reads the status of `path` (following links). On success writes the three texts and returns
// true; on failure returns false and leaves them untouched. Where the filesystem keeps no birth
// time, creation is the earlier of the modification and status-change times.
bool get_file_time(const std::string& path, std::string& creation, std::string& access,
                   std::string& modification);

}  // namespace kelv::util::file_time
