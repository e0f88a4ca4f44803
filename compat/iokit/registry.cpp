/*
 * Copies the platform UUID and serial number from the host facts on each call, turning an empty
 * text into nothing.
 */
#include "compat/iokit/registry.h"

#include "compat/core/host_facts.h"

namespace kelv::compat::iokit {

std::optional<std::string> platform_uuid() {
  std::string uuid = host_facts().platform_uuid;
  if (uuid.empty()) return std::nullopt;
  return uuid;
}

std::optional<std::string> platform_serial_number() {
  std::string serial = host_facts().serial_number;
  if (serial.empty()) return std::nullopt;
  return serial;
}

}  // namespace kelv::compat::iokit
