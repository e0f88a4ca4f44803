#include <zlib.h>

#include <algorithm>
#include <istream>
#include <ostream>

#include "zip/detail/format.h"
#include "zip/zip.h"

namespace kelv::zip {
namespace {

// The compressor writes through a small buffer. The inflater reads and writes through larger
// ones: with 512 bytes, unpacking a few hundred megabytes took twice as long as `unzip`.
constexpr size_t kBufferSize = 512;
constexpr size_t kInflateBufferSize = 32 * 1024;

Error error(std::string message) { return Error{std::move(message), 0}; }

std::string zlib_message(const z_stream& stream, int code) {
  return stream.msg != nullptr ? stream.msg : zError(code);
}

// Skips `count` bytes; false when the stream ends first.
bool skip(std::istream& stream, size_t count) {
  if (count == 0) return static_cast<bool>(stream);
  stream.ignore(static_cast<std::streamsize>(count));
  return stream && static_cast<size_t>(stream.gcount()) == count;
}

// Bytes left between the stream's position and its end (0 when the stream has failed).
uint64_t bytes_left(std::istream& stream) {
  if (!stream) return 0;
  const auto here = stream.tellg();
  stream.seekg(0, std::ios::end);
  const auto end = stream.tellg();
  stream.seekg(here);
  if (here < 0 || end < here) return 0;
  return static_cast<uint64_t>(end - here);
}

struct Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

struct Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

}  // namespace

ZipFileHeader::ZipFileHeader(std::string name, std::string content)
    : file_name(std::move(name)), data(std::move(content)) {}

Expected<bool, Error> ZipFileHeader::ReadFromStream(std::istream& stream, bool central) {
  const Error truncated = error("ReadFromStream : Unexpected end of the archive!");
  uint32_t signature = 0;
  if (!detail::get32(stream, signature) ||
      signature != (central ? detail::kCentralHeaderSignature : detail::kLocalHeaderSignature)) {
    return error(central ? "ReadFromStream : Did not find global header signature"
                         : "ReadFromStream : Did not find local header signature");
  }
  uint16_t ignored16 = 0;
  if (central && !detail::get16(stream, ignored16)) return truncated;  // version made by
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  uint16_t comment_length = 0;
  if (!detail::get16(stream, ignored16) || !detail::get16(stream, ignored16) ||
      !detail::get16(stream, compression_method) ||
      !detail::get16(stream, last_modification_time) ||
      !detail::get16(stream, last_modification_date) || !detail::get32(stream, crc32) ||
      !detail::get32(stream, compressed_size) || !detail::get32(stream, uncompressed_size) ||
      !detail::get16(stream, name_length) || !detail::get16(stream, extra_length)) {
    return truncated;
  }
  if (central) {
    uint32_t ignored32 = 0;
    if (!detail::get16(stream, comment_length) || !detail::get16(stream, ignored16) ||
        !detail::get16(stream, ignored16) || !detail::get32(stream, ignored32) ||
        !detail::get32(stream, local_header_offset)) {
      return truncated;
    }
  }
  std::string name(name_length, '\0');
  if (name_length != 0 && !stream.read(name.data(), name_length)) return truncated;
  file_name = std::move(name);
  if (!skip(stream, extra_length) || (central && !skip(stream, comment_length))) return truncated;
  return true;
}

void ZipFileHeader::WriteTo(std::ostream& stream, bool central) const {
  detail::put32(stream, central ? detail::kCentralHeaderSignature : detail::kLocalHeaderSignature);
  if (central) detail::put16(stream, 0);  // version made by
  detail::put16(stream, version_needed);
  detail::put16(stream, flags);
  detail::put16(stream, compression_method);
  detail::put16(stream, last_modification_time);
  detail::put16(stream, last_modification_date);
  detail::put32(stream, crc32);
  detail::put32(stream, compressed_size);
  detail::put32(stream, uncompressed_size);
  detail::put16(stream, static_cast<uint16_t>(file_name.size()));
  detail::put16(stream, 0);  // extra field length
  if (central) {
    detail::put16(stream, 0);  // file comment length
    detail::put16(stream, 0);  // disk number start
    detail::put16(stream, 0);  // internal attributes
    detail::put32(stream, 0);  // external attributes
    detail::put32(stream, local_header_offset);
  }
  stream.write(file_name.data(), static_cast<std::streamsize>(file_name.size()));
}

Expected<bool, Error> ZipFileHeader::CompressData(std::ostream& stream) {
  if (file_name.size() > detail::kMaxNameSize) {
    return error("CompressData: entry name of 65536 bytes or more: " + file_name.substr(0, 64) +
                 "...");
  }
  if (data.size() > detail::kMax32) {
    return error("CompressData: entry of 4 GiB or more: " + file_name);
  }
  Deflater deflater;
  if (deflateInit2(&deflater.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return error("CompressData: Failed to deflateInit2()!");
  }
  deflater.ready = true;

  const auto offset = stream.tellp();
  if (offset < 0 || static_cast<uint64_t>(offset) > detail::kMax32) {
    return error("CompressData: the archive reaches 4 GiB before " + file_name);
  }
  local_header_offset = static_cast<uint32_t>(offset);
  WriteTo(stream, false);

  crc32 =
      static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  uncompressed_size = static_cast<uint32_t>(data.size());
  uint64_t written = 0;

  z_stream& z = deflater.stream;
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  unsigned char buffer[kBufferSize];
  int result = Z_OK;
  do {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = deflate(&z, z.avail_in != 0 ? Z_NO_FLUSH : Z_FINISH);
    if (result == Z_STREAM_ERROR || result == Z_BUF_ERROR) {
      return error("CompressData: " + zlib_message(z, result));
    }
    const size_t produced = sizeof buffer - z.avail_out;
    stream.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(produced));
    written += produced;
  } while (result != Z_STREAM_END);
  if (written > detail::kMax32) {
    return error("CompressData: compressed entry of 4 GiB or more: " + file_name);
  }
  compressed_size = static_cast<uint32_t>(written);

  const auto end = stream.tellp();
  stream.seekp(offset);
  WriteTo(stream, false);
  stream.seekp(end);
  if (!stream) return error("CompressData: Failed to write the archive!");
  return true;
}

Expected<bool, Error> ZipFileHeader::UncompressData(std::istream& stream) {
  stream.clear();
  stream.seekg(local_header_offset);
  // The local header's fields replace the central ones; should it be damaged, the checks below
  // catch what follows from it.
  (void)ReadFromStream(stream, false);

  const Error short_data = error("UncompressData : Failed to read compressed data!");
  const Error size_mismatch = error("UncompressData : Size mismatch!");
  const uint64_t available = bytes_left(stream);
  data.clear();

  if (compression_method == 0) {
    if (available < uncompressed_size) return short_data;
    data.resize(uncompressed_size);
    if (uncompressed_size != 0 && !stream.read(data.data(), uncompressed_size)) return short_data;
  } else if (compression_method != 8) {
    return error("UncompressData : Unrecognized compression type!");
  } else {
    Inflater inflater;
    z_stream& z = inflater.stream;
    const int init = inflateInit2(&z, -15);
    if (init != Z_OK) return error("UncompressData: " + zlib_message(z, init));
    inflater.ready = true;

    // Deflate expands at most about 1032-fold, so a damaged size field cannot make us reserve
    // far more than the archive could hold.
    const uint64_t input = std::min<uint64_t>(compressed_size, available);
    data.reserve(std::min<uint64_t>(uncompressed_size, input * 1032 + 1024));

    uint64_t remaining = compressed_size;
    unsigned char in[kInflateBufferSize];
    unsigned char out[kInflateBufferSize];
    for (;;) {
      if (z.avail_in == 0 && remaining != 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, sizeof in));
        stream.read(reinterpret_cast<char*>(in), static_cast<std::streamsize>(want));
        if (static_cast<size_t>(stream.gcount()) < want) return short_data;
        remaining -= want;
        z.next_in = in;
        z.avail_in = static_cast<uInt>(want);
      }
      z.next_out = out;
      z.avail_out = sizeof out;
      const int result = inflate(&z, z.avail_in != 0 ? Z_NO_FLUSH : Z_FULL_FLUSH);
      switch (result) {
        case Z_OK:
        case Z_STREAM_END:
          break;
        case Z_BUF_ERROR:
          // No progress is possible, and input was refilled above whenever any was left: the
          // entry's data ends before its deflate stream (truncation, or a data descriptor).
          return short_data;
        case Z_STREAM_ERROR:
          return error("UncompressData : Stream error!");
        default:  // Z_DATA_ERROR, Z_MEM_ERROR, Z_NEED_DICT
          return error("UncompressData: " + zlib_message(z, result));
      }
      const size_t produced = sizeof out - z.avail_out;
      if (data.size() + produced > uncompressed_size) return size_mismatch;
      data.append(reinterpret_cast<const char*>(out), produced);
      if (result == Z_STREAM_END) break;
    }
  }

  if (data.size() != uncompressed_size) return size_mismatch;
  if (crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()) != crc32) {
    return error("UncompressData : CRC-32 mismatch!");
  }
  return true;
}

}  // namespace kelv::zip
