/*
 * Answers each question about the machine through a compat call, the standard library or a fixed
 * macOS name. Nothing is kept here between calls.
 */
#include "system_info/system_info.h"

#include <filesystem>

#include "compat/foundation/process_info.h"
#include "compat/iokit/registry.h"
#include "compat/libsystem/sysctl.h"
#include "digest/crypto.h"
#include "utils/string.h"

namespace kelv::platform {

std::optional<std::string> SystemInfo::getHostId() {
  const std::optional<std::string> uuid = kelv::compat::iokit::platform_uuid();
  // Stops before hashing: the digest of an empty text would be the same id on every machine
  // without a UUID.
  if (!uuid) return std::nullopt;
  return kelv::util::crypto::sha256(*uuid);
}

std::optional<std::uint64_t> SystemInfo::getSystemMemory() {
  return kelv::compat::libsystem::hw_memsize();
}

std::optional<std::int32_t> SystemInfo::getLogicalProcessorCount() {
  return kelv::compat::libsystem::hw_ncpu();
}

std::optional<std::string> SystemInfo::getOsName() { return std::string("Darwin"); }

std::optional<std::uint64_t> SystemInfo::getApplicationMemoryUsage() {
  return kelv::compat::libsystem::task_phys_footprint();
}

std::optional<std::uint64_t> SystemInfo::getDiskFreeSpace() {
  // This overload of space throws on failure, so the optional returned here always holds a value.
  return std::filesystem::space("/").available;
}

std::string SystemInfo::OSShortName() { return "osx"; }

std::string SystemInfo::OSVersion() {
  const auto v = kelv::compat::foundation::operating_system_version();
  // Each version field has to be a long to match %ld.
  return utils::string::Format("%ld.%ld.%ld", v.major, v.minor, v.patch);
}

std::string SystemInfo::GetMachineSerial() {
  // A caller cannot tell a failed query from an empty serial number.
  return kelv::compat::iokit::platform_serial_number().value_or("");
}

}  // namespace kelv::platform
