#pragma once
// The disk-encryption tool that stands in for "/usr/bin/fdesetup".
//
//   kelv-fdesetup status
//
// prints "FileVault is On.\n" when the filesystem holding "/" lies on a dm-crypt mapping, else
// "FileVault is Off.\n", and exits 0. Any other command line prints the usage on standard error
// and exits 1.

#include <string_view>

namespace kelv::compat::fdesetup {

// The tool path the suite starts.
inline constexpr char tool[] = "/usr/bin/fdesetup";

// Makes `program` (a built kelv-fdesetup, or any program taking the same arguments) the tool that
// kelv::compat::tool_path(tool) resolves to.
void register_tool(std::string_view program);

// Whether the block device under "/" (the source of its mount, else the mount's device numbers)
// is, or sits on, a device-mapper device whose uuid begins "CRYPT-", following the partition's
// disk and the devices each mapping is built on in /sys/dev/block. False when "/" is not on a
// block device or /sys cannot be read.
bool root_on_encrypted_mapping();

}  // namespace kelv::compat::fdesetup
