#pragma once
// Static facts about the machine and the running program.
//
// Optional results are empty when the underlying query fails; nothing is logged and nothing is
// thrown, except getDiskFreeSpace, which lets the file-system error through. No state; any
// thread may call at any time.

#include <cstdint>
#include <optional>
#include <string>

namespace kelv::platform {

class SystemInfo {
 public:
  SystemInfo() = delete;

  // SHA-256 of the platform UUID as 64 lowercase hexadecimal digits.
  static std::optional<std::string> getHostId();
  // Physical memory in bytes.
  static std::optional<std::uint64_t> getSystemMemory();
  // Processors (hardware threads) the system reports.
  static std::optional<std::int32_t> getLogicalProcessorCount();
  // "Darwin".
  static std::optional<std::string> getOsName();
  // The running program's physical footprint in bytes.
  static std::optional<std::uint64_t> getApplicationMemoryUsage();
  // Bytes available to an unprivileged program on the volume holding "/"; throws
  // std::filesystem::filesystem_error when the volume cannot be queried.
  static std::optional<std::uint64_t> getDiskFreeSpace();
  // "osx".
  static std::string OSShortName();
  // "major.minor.patch", e.g. "12.6.1".
  static std::string OSVersion();
  // The serial number, or "".
  static std::string GetMachineSerial();
};

}  // namespace kelv::platform
