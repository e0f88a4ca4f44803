#pragma once
// Whole-descriptor reads for the client's own files.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace kelv::compat::crashclient::detail {

// Reads `fd` to its end (at most `limit` bytes) and closes it; nothing on a read error.
std::optional<std::string> read_and_close(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace kelv::compat::crashclient::detail
