/*
 * Converts numbers to and from little-endian bytes with shifts, so the result does not depend on
 * the host's byte order or alignment. The put and get functions work at the stream's position and
 * advance it, so the order of calls is the order of fields in a record; the load functions decode
 * bytes already in memory.
 */
#pragma once
// Little-endian field access on streams and the record signatures of the archive format.

#include <cstdint>
#include <istream>
#include <ostream>

namespace kelv::zip::detail {

// Stored low byte first: put32 writes this value as the bytes 50 4b 03 04.
inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr size_t kEndRecordSize = 22;
// Records of ZIP64 archives, recognised only to refuse them.
inline constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr size_t kZip64LocatorSize = 20;
// Values of 0xFFFF / 0xFFFFFFFF mark ZIP64 records, which this codec neither writes nor reads.
inline constexpr uint64_t kMaxEntries = 0xFFFF;
inline constexpr uint64_t kMaxNameSize = 0xFFFF;
// One below the marker 0xFFFFFFFF, so a value at this limit cannot be mistaken for it.
inline constexpr uint64_t kMax32 = 0xFFFFFFFE;

// For example, 0x1234 is written as 34 12.
inline void put16(std::ostream& stream, uint16_t value) {
  const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  stream.write(bytes, 2);
}

inline void put32(std::ostream& stream, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                         static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
  stream.write(bytes, 4);
}

// On a short read the value is left unchanged and the stream is in a failed state, so later reads
// fail too until it is cleared.
inline bool get16(std::istream& stream, uint16_t& value) {
  unsigned char bytes[2];
  if (!stream.read(reinterpret_cast<char*>(bytes), 2)) return false;
  value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

inline bool get32(std::istream& stream, uint32_t& value) {
  unsigned char bytes[4];
  if (!stream.read(reinterpret_cast<char*>(bytes), 4)) return false;
  // Each byte is widened first, because 0x80 shifted left by 24 does not fit a signed 32-bit int.
  value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// The caller must supply four readable bytes; no length is checked here.
inline uint32_t load32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline uint16_t load16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace kelv::zip::detail
