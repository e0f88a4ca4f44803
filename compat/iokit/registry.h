#pragma once
// The two I/O registry properties the suite reads, answered from the host facts.
//
// "IOPlatformUUID" of the registry root and "IOPlatformSerialNumber" of the platform expert
// device. Nothing when the host facts hold no value (an empty text), as when a Mac's registry
// lacks the property.

#include <optional>
#include <string>

namespace kelv::compat::iokit {

std::optional<std::string> platform_uuid();
std::optional<std::string> platform_serial_number();

}  // namespace kelv::compat::iokit
