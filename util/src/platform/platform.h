#pragma once
// One-line answers about the machine and its storage. None of these keeps state apart from the
// host name, read once; failures show in the result (all-ones free space, an empty host name),
// except glob, which lets the filesystem facade's errors through
// (kelv::filesystem::filesystem_error). bin_read lives in "platform/file_io.h".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelv::util::platform {

// 64 in every 64-bit build.
int bitness();

// The host name, at most 31 bytes, read once per process; "" when the system cannot give it.
std::string hostname();

// Bytes available to the caller on the volume holding `path`; 18446744073709551615 when it
// cannot be measured.
std::uint64_t get_disk_space_remaining(const std::string& path);

// Whether the owner may write the file (links followed); true for a missing path.
bool is_file_writable(const std::string& path);

// `path` itself when it is a file or link and `extension` (with its dot, case-sensitive) is empty
// or matches; else every path below the folder whose extension matches, folders included.
std::vector<std::string> glob(const std::string& path, const std::string& extension);

std::string get_custom_web_sso_url_processor();

// Sets the bytes to zero with a store the compiler may not drop.
void secure_zero_memory(void* data, std::size_t size);
// Zeroes the string's characters, keeping its length.
void secure_zero_memory(std::string* text);

}  // namespace kelv::util::platform
