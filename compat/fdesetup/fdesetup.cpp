/*
 * Decides whether the root filesystem lies on an encrypted device. root_device() reduces the mount
 * table to a "major:minor" pair, which names an entry in /sys/dev/block. From there encrypted()
 * walks down through partitions and mappings until it meets a dm-crypt uuid or runs out of
 * devices.
 */
#include "compat/fdesetup/fdesetup.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compat/core/host.h"

namespace kelv::compat::fdesetup {
namespace {

namespace fs = std::filesystem;

// "major:minor" of the block device mounted at "/" by the last mount there, or "".
std::string root_device() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mount_point;
    if (!(fields >> id >> parent >> numbers >> root >> mount_point) || mount_point != "/") continue;
    // This is the fallback: some filesystems, such as btrfs, report anonymous numbers here that
    // name no block device, so the source's own numbers replace them when it is one.
    found = numbers;
    // After the optional fields and " - ": the filesystem type and the mount's source.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    struct stat info {};
    if (tail >> type >> source && ::stat(source.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
      found = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    }
  }
  return found;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool encrypted(const fs::path& device, std::set<fs::path>& seen) {
  std::error_code error;
  const fs::path real = fs::canonical(device, error);
  // Canonical paths make a device reached through different links count as one, so each is
  // examined once and the recursion ends.
  if (error || !seen.insert(real).second) return false;
  if (first_line(real / "dm" / "uuid").rfind("CRYPT-", 0) == 0) return true;
  // A partition lies on its disk.
  if (fs::exists(real / "partition", error) && encrypted(real.parent_path(), seen)) return true;
  // On an error the iterator equals the end, so a device without this folder has nothing below it.
  for (const auto& below : fs::directory_iterator(real / "slaves", error)) {
    if (encrypted(below.path(), seen)) return true;
  }
  return false;
}

}  // namespace

void register_tool(std::string_view program) { kelv::compat::register_tool(tool, program); }

bool root_on_encrypted_mapping() {
  const std::string device = root_device();
  if (device.empty()) return false;
  std::set<fs::path> seen;
  return encrypted(fs::path("/sys/dev/block") / device, seen);
}

}  // namespace kelv::compat::fdesetup
