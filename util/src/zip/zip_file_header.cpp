#include <zlib.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <ostream>

#include "zip/detail/error.h"
#include "zip/detail/format.h"
#include "zip/detail/reader_impl.h"
#include "zip/zip.h"

namespace kelv::zip {
namespace {

// The compressor writes through a small buffer. The inflater reads and writes through larger
// ones (with 512 bytes, unpacking a few hundred megabytes took twice as long as `unzip`), on the
// heap, and hands content on in pieces of this size.
constexpr size_t kBufferSize = 512;
constexpr size_t kChunkSize = 256 * 1024;

// "Version made by": Unix, format 2.0; and the mode of a regular file, rw-r--r--.
constexpr uint16_t kMadeOnUnix = (3 << 8) | 20;
constexpr uint32_t kRegularFile0644 = 0100644;

using detail::error;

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
  // Made on Unix, so that tools take the external attributes as a file mode and the UTF-8 flag at
  // its word (some take the names of archives made on MS-DOS to be in an OEM code page).
  if (central) detail::put16(stream, kMadeOnUnix);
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
    detail::put16(stream, 0);                       // file comment length
    detail::put16(stream, 0);                       // disk number start
    detail::put16(stream, 0);                       // internal attributes
    detail::put32(stream, kRegularFile0644 << 16);  // external attributes: the Unix mode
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
  data.clear();
  return detail::uncompress_entry(
      *this, stream,
      [this](std::string_view chunk) {
        data.append(chunk);
        return true;
      },
      [this](uint64_t bound) { data.reserve(static_cast<size_t>(bound)); });
}

namespace detail {

Expected<bool, Error> uncompress_entry(ZipFileHeader& header, std::istream& stream,
                                       const content_sink& sink,
                                       const std::function<void(uint64_t)>& expected_size) {
  stream.clear();
  stream.seekg(header.local_header_offset);
  // The local header's fields replace the central ones; should it be damaged, the checks below
  // catch what follows from it.
  (void)header.ReadFromStream(stream, false);

  const Error short_data = error("UncompressData : Failed to read compressed data!");
  const Error size_mismatch = error("UncompressData : Size mismatch!");
  const Error refused = error("UncompressData : Failed to write the content!");
  const uint64_t available = bytes_left(stream);
  const uint32_t expected = header.uncompressed_size;
  uint64_t produced_total = 0;
  uLong crc = crc32_z(0, Z_NULL, 0);
  const auto give = [&](const unsigned char* bytes, size_t size) {
    crc = crc32_z(crc, bytes, size);
    produced_total += size;
    return size == 0 || sink({reinterpret_cast<const char*>(bytes), size});
  };
  // Buffers no larger than the entry needs: most entries of an archive are small.
  const size_t out_size = static_cast<size_t>(std::min<uint64_t>(kChunkSize, expected + 1));
  std::unique_ptr<unsigned char[]> out(new unsigned char[out_size]);

  if (header.compression_method == 0) {
    if (available < expected) return short_data;
    if (expected_size) expected_size(expected);
    uint64_t remaining = expected;
    while (remaining != 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, out_size));
      stream.read(reinterpret_cast<char*>(out.get()), static_cast<std::streamsize>(want));
      if (static_cast<size_t>(stream.gcount()) < want) return short_data;
      remaining -= want;
      if (!give(out.get(), want)) return refused;
    }
  } else if (header.compression_method != 8) {
    return error("UncompressData : Unrecognized compression type!");
  } else {
    Inflater inflater;
    z_stream& z = inflater.stream;
    const int init = inflateInit2(&z, -15);
    if (init != Z_OK) return error("UncompressData: " + zlib_message(z, init));
    inflater.ready = true;

    // Deflate expands at most about 1032-fold, so a damaged size field cannot make a caller
    // reserve far more than the archive could hold.
    const uint64_t input = std::min<uint64_t>(header.compressed_size, available);
    if (expected_size) expected_size(std::min<uint64_t>(expected, input * 1032 + 1024));

    uint64_t remaining = header.compressed_size;
    const size_t in_size =
        static_cast<size_t>(std::min<uint64_t>(kChunkSize, header.compressed_size + 1));
    std::unique_ptr<unsigned char[]> in(new unsigned char[in_size]);
    for (;;) {
      if (z.avail_in == 0 && remaining != 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, in_size));
        stream.read(reinterpret_cast<char*>(in.get()), static_cast<std::streamsize>(want));
        if (static_cast<size_t>(stream.gcount()) < want) return short_data;
        remaining -= want;
        z.next_in = in.get();
        z.avail_in = static_cast<uInt>(want);
      }
      z.next_out = out.get();
      z.avail_out = static_cast<uInt>(out_size);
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
      const size_t produced = out_size - z.avail_out;
      if (produced_total + produced > expected) return size_mismatch;
      if (!give(out.get(), produced)) return refused;
      if (result == Z_STREAM_END) break;
    }
  }

  if (produced_total != expected) return size_mismatch;
  if (crc != header.crc32) return error("UncompressData : CRC-32 mismatch!");
  return true;
}

}  // namespace detail

}  // namespace kelv::zip
