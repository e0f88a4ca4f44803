#pragma once
// Whole-file access for the suite's one-line readers and writers.
//
//   std::string text = kelv::util::platform::bin_read(path);           // "" when unreadable
//   bool ok = kelv::filesystem::bin_write(kelv::filesystem::path(p), bytes);
//
// bin_read never throws for file errors: an empty, missing or unreadable file all give "".
// The writers are the filesystem facade's (filesystem/file_io.h), included here for callers that
// read and write whole files.

#include <string>

#include "filesystem/file_io.h"

namespace kelv::util::platform {

// The complete content of the file as raw bytes; empty when there is none to give.
std::string bin_read(const std::string& path);

}  // namespace kelv::util::platform
