#pragma once
// The graphics devices Metal lists.
//
// Linux has no source for them, so they come from the host facts' "graphics_devices" member, an
// array of {"name": "Maker GPU", "recommended_max_working_set_size": 8589934592} (either member
// may be left out: no name, 0); without it there is none. A device of another form is left out
// with a warning. Safe from any thread; nothing throws except for exhausted memory.

#include <cstdint>
#include <string>
#include <vector>

namespace kelv::compat::metal {

struct Device {
  std::string name;
  std::uint64_t recommendedMaxWorkingSetSize = 0;  // bytes
};

// Every device, in the order the host facts list them.
std::vector<Device> MTLCopyAllDevices();

}  // namespace kelv::compat::metal
