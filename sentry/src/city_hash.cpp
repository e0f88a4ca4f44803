/*
 * Computes a 64-bit hash of a byte range, with a separate path for lengths 0 to 16, 17 to 32, 33
 * to 64 and above. Short inputs are covered by a few loads from both ends that may overlap, so no
 * padding is needed. Longer ones run through a block loop whose state is folded into one value at
 * the end. All arithmetic wraps modulo 2^64, and any change to a constant, a rotation or the order
 * of steps changes the results.
 */
#include "sentry/src/city_hash.h"

#include <cstring>
#include <utility>

namespace kelv::crash_reporting {
namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

// All four constants are odd, so multiplying by one modulo 2^64 keeps different values different.
constexpr u64 k0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 k1 = 0xb492b66fbe98f273ULL;
constexpr u64 k2 = 0x9ae16a3b2f90404fULL;
constexpr u64 k3 = 0xc949d7c7509e6557ULL;

// Loads as a little-endian machine does (the published values are little-endian ones).
u64 fetch64(const char* p) {
  u64 value;
  // A copy, because p may have any alignment; the caller makes sure that 8 bytes can be read.
  std::memcpy(&value, p, sizeof value);
  return value;
}

u32 fetch32(const char* p) {
  u32 value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

u64 rotate(u64 value, int shift) {
  // Shift 0 is handled apart because shifting a 64-bit value by 64 is undefined.
  return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
}

// `shift` must be between 1 and 63.
u64 rotate_by_at_least_1(u64 value, int shift) {
  return (value >> shift) | (value << (64 - shift));
}

// Folds the top 17 bits into the lowest 17; multiplication only carries upwards, so high bits
// would otherwise not reach the low ones.
u64 shift_mix(u64 value) { return value ^ (value >> 47); }

// Not symmetric, as high enters a second time: swapping the arguments gives another hash.
u64 hash128_to_64(u64 low, u64 high) {
  constexpr u64 kMul = 0x9ddfea08eb382d69ULL;
  u64 a = (low ^ high) * kMul;
  a ^= (a >> 47);
  u64 b = (high ^ a) * kMul;
  b ^= (b >> 47);
  return b * kMul;
}

u64 hash_len16(u64 u, u64 v) { return hash128_to_64(u, v); }

u64 hash_len0to16(const char* s, std::size_t len) {
  // Lengths 9 to 16: for 9 the loads cover bytes 0 to 7 and 1 to 8. The length is also the
  // rotation, within the 1 to 63 it requires.
  if (len > 8) {
    const u64 a = fetch64(s);
    const u64 b = fetch64(s + len - 8);
    return hash_len16(a, rotate_by_at_least_1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    const u64 a = fetch32(s);
    return hash_len16(len + (a << 3), fetch32(s + len - 4));
  }
  if (len > 0) {
    // For length 1 all three reads hit s[0]; for 2 they hit s[0], s[1], s[1]. The unsigned casts
    // keep bytes from 0x80 up from being sign-extended.
    const auto a = static_cast<unsigned char>(s[0]);
    const auto b = static_cast<unsigned char>(s[len >> 1]);
    const auto c = static_cast<unsigned char>(s[len - 1]);
    const u32 y = static_cast<u32>(a) + (static_cast<u32>(b) << 8);
    const u32 z = static_cast<u32>(len) + (static_cast<u32>(c) << 2);
    return shift_mix(y * k2 ^ z * k3) * k2;
  }
  // Empty input never touches s, so a null pointer with length 0 is fine.
  return k2;
}

u64 hash_len17to32(const char* s, std::size_t len) {
  const u64 a = fetch64(s) * k1;
  const u64 b = fetch64(s + 8);
  const u64 c = fetch64(s + len - 8) * k2;
  const u64 d = fetch64(s + len - 16) * k0;
  return hash_len16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
}

// Mixes 32 bytes into two seeds with additions and rotations only; the multiplications are left to
// the callers.
std::pair<u64, u64> weak_hash_len32_with_seeds(u64 w, u64 x, u64 y, u64 z, u64 a, u64 b) {
  a += w;
  b = rotate(b + a + z, 21);
  const u64 c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

std::pair<u64, u64> weak_hash_len32_with_seeds(const char* s, u64 a, u64 b) {
  return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a,
                                    b);
}

// Mixes the first 32 bytes and the last 32 separately, then combines them; at length 33 the two
// halves share 31 bytes.
u64 hash_len33to64(const char* s, std::size_t len) {
  u64 z = fetch64(s + 24);
  u64 a = fetch64(s) + (len + fetch64(s + len - 16)) * k0;
  u64 b = rotate(a + z, 52);
  u64 c = rotate(a, 37);
  a += fetch64(s + 8);
  c += rotate(a, 7);
  a += fetch64(s + 16);
  const u64 vf = a + z;
  const u64 vs = b + rotate(a, 31) + c;
  a = fetch64(s + 16) + fetch64(s + len - 32);
  z = fetch64(s + len - 8);
  b = rotate(a + z, 52);
  c = rotate(a, 37);
  a += fetch64(s + len - 24);
  c += rotate(a, 7);
  a += fetch64(s + len - 16);
  const u64 wf = a + z;
  const u64 ws = b + rotate(a, 31) + c;
  const u64 r = shift_mix((vf + ws) * k2 + (wf + vs) * k0);
  return shift_mix(r * k0 + vs) * k2;
}

}  // namespace

std::uint64_t city_hash64(const char* s, std::size_t len) {
  if (len <= 32) return len <= 16 ? hash_len0to16(s, len) : hash_len17to32(s, len);
  if (len <= 64) return hash_len33to64(s, len);

  // Longer inputs: the end first, then 64-byte blocks from the start, keeping 56 bytes of state
  // (v, w, x, y, z).
  u64 x = fetch64(s);
  u64 y = fetch64(s + len - 16) ^ k1;
  u64 z = fetch64(s + len - 56) ^ k0;
  auto v = weak_hash_len32_with_seeds(s + len - 64, len, y);
  auto w = weak_hash_len32_with_seeds(s + len - 32, len * k1, k0);
  z += shift_mix(v.second) * k1;
  x = rotate(z + x, 39) * k1;
  y = rotate(y, 33) * k1;

  // Rounds down to a multiple of 64 below len: 65 and 128 give 64, 129 gives 128. The 1 to 64
  // bytes left over are already in the state through the loads from the end.
  len = (len - 1) & ~static_cast<std::size_t>(63);
  do {
    x = rotate(x + y + v.first + fetch64(s + 16), 37) * k1;
    y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y ^= v.first;
    z = rotate(z ^ w.first, 33);
    v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
    w = weak_hash_len32_with_seeds(s + 32, z + w.second, y);
    // Must follow the updates of v and w, which use x and z as they were before the swap.
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z,
                    hash_len16(v.second, w.second) + x);
}

}  // namespace kelv::crash_reporting
