#pragma once
// The platform package's text digests: the same results as kelv::util::crypto's.
//
// Digests are lowercase hexadecimal. None throws; any thread may call at any time.

#include <string>

namespace kelv::platform::crypto {

// SHA-256 of the file's bytes (read in 2 KiB blocks); "" when the
// file cannot be opened. A read error ends the digest with what was read.
std::string Sha256FromFile(const std::string& path);

// SHA-256 of the text's bytes.
std::string Sha256(const std::string& text);

// The 64-bit djb2-xor hash (h = h * 33 ^ signed byte, from 5381) without leading zeros; the
// all-ones value is written "0".
std::string ToHash(const std::string& text);

}  // namespace kelv::platform::crypto
