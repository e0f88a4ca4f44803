#pragma once
// Digest texts: SHA-256 of a file or a text, MD5 of bytes, and a fast 64-bit text hash.
//
// Digest texts are lowercase hexadecimal, first byte first (64 characters for SHA-256, 32 for
// MD5). None of these functions throws; all may run on any thread at once.

#include <string>
#include <string_view>

namespace kelv::util::crypto {

// SHA-256 of the file's bytes. Empty when the file cannot be opened; a read error ends the digest
// early and the digest of what was read comes back.
std::string sha256FromFile(std::string path);

// SHA-256 of the text's bytes.
std::string sha256(const std::string& text);

// MD5 of the bytes.
std::string md5(std::string_view bytes);

// The 64-bit djb2-xor hash of the text (h = h * 33 ^ signed byte, from 5381) in lowercase
// hexadecimal without leading zeros. The all-ones value is written "0".
std::string to_hash(const std::string& text);

}  // namespace kelv::util::crypto
