#pragma once
// The suite's logging defaults, and the process-wide switch of the firmware-update configuration
// that the path table reads.

namespace kelv::configuration::dfu {

// Whether the firmware-update tool's newer bundle is used; false when the process starts. Reads
// and writes are sequentially consistent and may come from any thread.
void set_use_version_34(bool value);
bool get_use_version_34();

}  // namespace kelv::configuration::dfu
