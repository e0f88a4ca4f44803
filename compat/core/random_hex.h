#pragma once
// Random bytes from the OS, and the same as lower-case hexadecimal text: the one way the suite
// makes unguessable names (temporary files, socket names, handler and event ids).
//
//   const std::string suffix = kelv::compat::random_hex(8);  // 16 hex digits
//
// The bytes come from getrandom(2), retried when a signal interrupts it or it returns fewer bytes
// than asked. When the source fails, both calls throw std::system_error with the source's errno
// and "getrandom" in its text, and never fall back to a guessable value nor wait for the source
// to recover; callers that may not throw catch it and report a failure of their own. Any thread
// may call.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kelv::compat {

// A source with the form of getrandom(2): fills up to `size` bytes, returns how many, or -1 with
// errno set. Tests hand in a failing one; everybody else keeps the default.
using random_source = ssize_t (*)(void* buffer, std::size_t size, unsigned int flags);

// Fills `size` bytes at `buffer`; throws std::system_error when the source fails.
void random_bytes(void* buffer, std::size_t size, random_source source = nullptr);

// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal digits; throws as random_bytes.
std::string random_hex(std::size_t bytes, random_source source = nullptr);

// `size` bytes as 2 * `size` lower-case hexadecimal digits.
std::string hex_text(const void* bytes, std::size_t size);

}  // namespace kelv::compat
