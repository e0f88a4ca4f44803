/*
 * Fills buffers from a random source and turns bytes into hexadecimal text. random_hex draws its
 * raw bytes with random_bytes and passes them to hex_text, so a source failure leaves as an
 * exception before any text exists.
 */
#include "compat/core/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kelv::compat {

void random_bytes(void* buffer, std::size_t size, random_source source) {
  if (source == nullptr) source = ::getrandom;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = source(bytes + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // A source that answers nothing without an error would be asked forever.
    if (got <= 0) {
      // An answer of 0 sets no errno, so EIO is reported in its place.
      throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string random_hex(std::size_t bytes, random_source source) {
  std::vector<unsigned char> random(bytes);
  random_bytes(random.data(), random.size(), source);
  return hex_text(random.data(), random.size());
}

std::string hex_text(const void* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first: 0xa7 gives "a7". Reading through unsigned char keeps both indexes
    // within 0 to 15.
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 0x0f];
  }
  return text;
}

}  // namespace kelv::compat
