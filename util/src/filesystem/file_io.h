#pragma once
// Whole-file reads and writes of the filesystem facade, on the C library's file functions.
//
// None of these throws for file errors. A write that fails part way leaves the partly written
// file in place; the caller removes it if it must. For a write that must never leave a partial
// file, use kelv::util::file::synchronized_file_writer.

#include <cstdio>
#include <iosfwd>
#include <optional>
#include <string>

#include "filesystem/path.h"

namespace kelv::filesystem {

// The file's bytes; nothing when it cannot be opened or reads short. A file whose size cannot be
// found by seeking (a pipe, a character device) reads as present and empty.
std::optional<std::string> bin_read(const path& p);

// The C library's fopen of the path text; no folders are created. The caller closes the stream.
std::FILE* fopen(const path& p, const std::string& mode);

// Creates the missing parent folders, creates or truncates the file and writes every byte. True
// only when all bytes were written and the file was closed without error (a full disk or quota
// can surface only at close). A bare file name without a folder part gives false.
bool bin_write(const path& p, const std::string& bytes);

// The same for the whole content of `in`, copied in pieces of 128 KiB: true when the input
// reached its end and nothing failed on the output side, its close included. An input stream
// already in a failed state leaves an empty file and gives false.
bool bin_write(const path& p, std::istream& in);

}  // namespace kelv::filesystem
