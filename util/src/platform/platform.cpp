/*
 * Forwards small machine and storage queries to the C library and the filesystem facade,
 * converting between strings and the facade's path type.
 */
#include "platform/platform.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <system_error>

#include "filesystem/extras.h"

namespace kelv::util::platform {

int bitness() { return static_cast<int>(sizeof(void*) * 8); }

std::string hostname() {
  static std::string s_hostname;
  static std::once_flag s_once_flag;
  std::call_once(s_once_flag, [] {
    char buffer[32] = {};
    // On ENAMETOOLONG glibc has already filled the buffer with the start of the name, so that case
    // goes on: a 40-byte name comes out as its first 31 bytes. Any other failure leaves the name
    // empty for the rest of the process, as the once flag is spent.
    if (::gethostname(buffer, sizeof buffer) != 0 && errno != ENAMETOOLONG) return;
    buffer[31] = '\0';
    s_hostname = buffer;
  });
  return s_hostname;
}

std::uint64_t get_disk_space_remaining(const std::string& path) {
  std::error_code ec;
  return kelv::filesystem::get_disk_space_remaining(kelv::filesystem::path(path), ec);
}

bool is_file_writable(const std::string& path) { return kelv::filesystem::is_writable(path); }

std::vector<std::string> glob(const std::string& path, const std::string& extension) {
  std::vector<std::string> out;
  for (const auto& p : kelv::filesystem::glob(kelv::filesystem::path(path), extension)) {
    out.push_back(p.string());
  }
  return out;
}

std::string get_custom_web_sso_url_processor() { return "com.kelv.cp-dev-mgr"; }

void secure_zero_memory(void* data, std::size_t size) { ::explicit_bzero(data, size); }

void secure_zero_memory(std::string* text) {
  if (text) ::explicit_bzero(text->data(), text->size());
}

}  // namespace kelv::util::platform
