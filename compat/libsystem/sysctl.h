#pragma once
// The system-control values and task figures the suite asks the C library for, from Linux.
//
// sysctlbyname knows three text values and one integer:
//   "hw.model"                  the host facts' `model`, else the firmware's product name
//                               (/sys/class/dmi/id/product_name)
//   "machdep.cpu.vendor"        `vendor_id` of the first processor in /proc/cpuinfo
//   "machdep.cpu.brand_string"  `model name` of the first processor in /proc/cpuinfo
//   "machdep.cpu.core_count"    4 bytes: the physical cores /proc/cpuinfo lists
// A name it does not know, or whose source gives nothing here, fails with ENOENT: so do
// "machdep.tsc.frequency" and "hw.cpufamily", which have no source on Linux. Memory,
// processor counts and the footprint come from Linux. Everything may run on any thread.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelv::compat::libsystem {

// As on the Mac: with `oldp` null, *oldlenp becomes the value's size (a text's counts its
// terminating zero). Otherwise up to *oldlenp bytes of the value are copied and *oldlenp becomes
// the count copied; a buffer too small takes what fits and fails with ENOMEM. Returns 0, or -1
// with errno set (ENOENT, ENOMEM, EINVAL for a null name or size).
int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp);

// Physical memory in bytes (hw.memsize).
std::optional<std::uint64_t> hw_memsize();
// Processors the system reports (hw.ncpu).
std::optional<std::int32_t> hw_ncpu();
// Whether a tracer (a debugger) is attached to `pid`: "TracerPid:" of /proc/<pid>/status is not
// 0. An unreadable record counts as not traced.
bool process_is_traced(pid_t pid);

// The resident set of the calling process in bytes (VmRSS), standing in for its footprint.
std::optional<std::uint64_t> task_phys_footprint();

}  // namespace kelv::compat::libsystem
