/*
 * Finds an archive's end record, loads the central directory into a map of headers by name, and
 * unpacks single entries on request. A string or a file descriptor is first wrapped in a stream
 * buffer, so parsing and extraction both run on one seekable stream. FindAndReadCentralHeader has
 * to come before the queries and extraction, which look names up in the map it fills. Extraction
 * moves the shared stream's position, so two extractions on one reader must not overlap.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zip/detail/error.h"
#include "zip/detail/format.h"
#include "zip/detail/reader_impl.h"

namespace kelv::zip {
namespace {

using detail::error;

// The end record plus the longest comment it may carry.
constexpr size_t kSearchWindow = detail::kEndRecordSize + 0xFFFF;

}  // namespace

namespace detail {

// Keeps a pointer, not a copy: the viewed bytes must stay alive and in place as long as the buffer
// is used.
ViewBuffer::ViewBuffer(std::string_view bytes) {
  char* begin = const_cast<char*>(bytes.data());  // the get area is never written through
  setg(begin, begin, begin + bytes.size());
}

// Moves the read pointer within the view. With 100 bytes and the pointer at 40, an offset of -10
// from the current position lands on 30. Position 100, the end itself, is accepted; 101 or -1
// fails and leaves the pointer where it was.
ViewBuffer::pos_type ViewBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                         std::ios_base::openmode which) {
  const off_type failed = -1;
  if (!(which & std::ios_base::in)) return pos_type(failed);
  const off_type size = egptr() - eback();
  off_type target = offset;
  if (direction == std::ios_base::cur) target += gptr() - eback();
  if (direction == std::ios_base::end) target += size;
  if (target < 0 || target > size) return pos_type(failed);
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

ViewBuffer::pos_type ViewBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

FileBuffer::FileBuffer(compat::unique_fd file, uint64_t size)
    : m_file(std::move(file)), m_size(size), m_window(new char[kWindow]) {
  setg(m_window.get(), m_window.get(), m_window.get());
}

// An empty get area says nothing about where the reader stands, so m_position holds the place
// then. Otherwise it follows from the window: one that starts at 1000 and has its pointer 24 bytes
// in gives 1024. A window read to its end gives the offset just past it, where underflow carries
// on.
uint64_t FileBuffer::position() const {
  return eback() == egptr() ? m_position : m_window_start + static_cast<uint64_t>(gptr() - eback());
}

FileBuffer::int_type FileBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const uint64_t start = position();
  if (start >= m_size) return traits_type::eof();
  // A seek empties the get area but leaves the window's bytes, so a position still inside them
  // needs no new read. Small jumps back and forth, as in signature_at, stay cheap this way.
  if (start < m_window_start || start >= m_window_start + m_window_size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, m_size - start));
    ssize_t got = 0;
    do {
      // pread takes its own offset and leaves the descriptor's alone. It may return fewer bytes
      // than wanted; the window is then just shorter, and the next call continues from its end.
      got = ::pread(m_file.get(), m_window.get(), want, static_cast<off_t>(start));
    } while (got < 0 && errno == EINTR);
    m_window_start = start;
    m_window_size = got > 0 ? static_cast<size_t>(got) : 0;
    // With the get area empty, position() falls back on m_position, so that is set to the failed
    // offset. The window size of 0 makes a later attempt read the file again.
    if (got <= 0) {  // a read error, or the file shrank
      m_position = start;
      setg(m_window.get(), m_window.get(), m_window.get());
      return traits_type::eof();
    }
  }
  char* const begin = m_window.get();
  // The get area begins at the window's start, not at the read position, because position() counts
  // from eback(). For a window at 4096 and a read at 5000, the pointer goes 904 bytes in.
  setg(begin, begin + (start - m_window_start), begin + m_window_size);
  return traits_type::to_int_type(*gptr());
}

FileBuffer::pos_type FileBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                         std::ios_base::openmode which) {
  const off_type failed = -1;
  if (!(which & std::ios_base::in)) return pos_type(failed);
  off_type target = offset;
  // tellg() also arrives here, with offset 0 from the current position, so this must be worked out
  // before the get area is emptied below.
  if (direction == std::ios_base::cur) target += static_cast<off_type>(position());
  if (direction == std::ios_base::end) target += static_cast<off_type>(m_size);
  if (target < 0 || static_cast<uint64_t>(target) > m_size) return pos_type(failed);
  // The window keeps its bytes; the next read takes them when the position is inside it.
  m_position = static_cast<uint64_t>(target);
  setg(m_window.get(), m_window.get(), m_window.get());
  return pos_type(target);
}

FileBuffer::pos_type FileBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace detail

// The view points into m_bytes and the stream into the buffer. Members are initialised in
// declaration order, so the class must declare them in that sequence, and m_bytes must not change
// afterwards.
ZipReader::ZipReaderImpl::ZipReaderImpl(std::string archive)
    : m_bytes(std::move(archive)),
      m_buffer(std::make_unique<detail::ViewBuffer>(m_bytes)),
      m_stream(m_buffer.get()),
      m_size(m_bytes.size()) {}

ZipReader::ZipReaderImpl::ZipReaderImpl(compat::unique_fd file, uint64_t size)
    : m_buffer(std::make_unique<detail::FileBuffer>(std::move(file), size)),
      m_stream(m_buffer.get()),
      m_size(size) {}

// Works from the archive's tail: end record, its checks, then the directory it points to. Failures
// before the ZIP64 check return a plain error; from there on they go through refuse, which also
// drops headers already held.
Expected<bool, Error> ZipReader::ZipReaderImpl::FindAndReadCentralHeader() {
  const size_t window = static_cast<size_t>(std::min<uint64_t>(m_size, kSearchWindow));
  if (window == 0) return error("FindAndReadCentralHeader: Invalid read buffer size");
  std::string tail(window, '\0');
  m_stream.clear();
  m_stream.seekg(static_cast<std::streamoff>(m_size - window));
  if (!m_stream.read(tail.data(), static_cast<std::streamsize>(window))) {
    return error("FindAndReadCentralHeader: Failed to find zip header");
  }

  // The last end record whose comment fits before the archive's end: a stored inner archive or
  // chance bytes earlier in the window must not be taken for it.
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  const unsigned char* record = nullptr;
  // The first position tried is the last one where a whole record fits: in a window of 100 with a
  // 22-byte record, pos starts at 79 and the test lowers it to 78. A window shorter than the
  // record starts at 0 and skips the loop.
  for (size_t pos = window >= detail::kEndRecordSize ? window - detail::kEndRecordSize + 1 : 0;
       pos-- > 0;) {
    if (detail::load32(bytes + pos) == detail::kEndRecordSignature &&
        pos + detail::kEndRecordSize + detail::load16(bytes + pos + 20) <= window) {
      record = bytes + pos;
      break;
    }
  }
  if (record == nullptr) return error("FindAndReadCentralHeader: Failed to find zip header");

  if (detail::load16(record + 4) != 0 || detail::load16(record + 6) != 0) {
    return error("FindAndReadCentralHeader: Multiple disk zip files are not supported");
  }
  const uint16_t entries = detail::load16(record + 8);
  if (entries != detail::load16(record + 10)) {
    return error("FindAndReadCentralHeader: Multi disk zip files are not supported");
  }
  const uint32_t directory_size = detail::load32(record + 12);
  const uint32_t directory_offset = detail::load32(record + 16);
  // Added in 64 bits, since two 32-bit fields could wrap round to a small sum and pass.
  if (static_cast<uint64_t>(directory_offset) + directory_size > m_size) {
    return error("FindAndReadCentralHeader: The central directory lies past the archive's end");
  }
  // A ZIP64 locator sits right before the end record; its counts and offsets then stand in the
  // ZIP64 records, and the end record's are only markers or low bits.
  const uint64_t record_offset = m_size - window + static_cast<uint64_t>(record - bytes);
  // The first test keeps the subtraction from wrapping when the end record stands too near the
  // archive's start to have a locator before it.
  if (record_offset >= detail::kZip64LocatorSize &&
      signature_at(record_offset - detail::kZip64LocatorSize) == detail::kZip64LocatorSignature) {
    return refuse("FindAndReadCentralHeader: ZIP64 archives are not supported");
  }
  m_stream.clear();
  m_stream.seekg(directory_offset);
  for (uint32_t i = 0; i < entries; ++i) {
    const auto position = m_stream.tellg();
    // signature_at moves the stream, hence the saved position and the seek back to it before the
    // header is read.
    const uint32_t signature = m_stream ? signature_at(static_cast<uint64_t>(position)) : 0;
    if (signature == detail::kEndRecordSignature || signature == detail::kZip64EndRecordSignature) {
      return refuse(
          "FindAndReadCentralHeader: The central directory holds fewer entries than the end "
          "record counts");
    }
    m_stream.clear();
    m_stream.seekg(position);
    ZipFileHeader header;
    auto read = header.ReadFromStream(m_stream, true);
    // Copied out because the header itself is moved into the map. When a name occurs twice, the
    // later record replaces the earlier one.
    std::string name = header.file_name;
    // A damaged header damns the whole directory: no entry of it is extracted.
    if (read.HasError()) return refuse(read.GetError().message);
    m_headers.insert_or_assign(std::move(name), std::move(header));
  }
  const auto end = m_stream.tellg();
  // The count has 16 bits, so a directory of 65537 headers could be recorded as 1; a further
  // header after the last counted one reveals that.
  if (m_stream && signature_at(static_cast<uint64_t>(end)) == detail::kCentralHeaderSignature) {
    return refuse(
        "FindAndReadCentralHeader: The central directory holds more entries than the end record "
        "counts");
  }
  return true;
}

// Gives 0, which is no ZIP signature, when four bytes cannot be read, and clears the stream so
// that the failure does not stick. The position is not restored: callers that read on must seek
// first.
uint32_t ZipReader::ZipReaderImpl::signature_at(uint64_t offset) {
  unsigned char bytes[4] = {};
  m_stream.clear();
  m_stream.seekg(static_cast<std::streamoff>(offset));
  if (!m_stream.read(reinterpret_cast<char*>(bytes), 4)) {
    m_stream.clear();
    return 0;
  }
  return detail::load32(bytes);
}

// The flag tells a rejected archive from one whose directory is simply empty, since both leave no
// headers.
Error ZipReader::ZipReaderImpl::refuse(std::string message) {
  m_headers.clear();
  m_refused = true;
  return error(std::move(message));
}

Expected<std::vector<std::string>, Error> ZipReader::ZipReaderImpl::Filenames() const {
  if (m_headers.empty()) return error("No files found in the zip archive.");
  std::vector<std::string> names;
  names.reserve(m_headers.size());
  for (const auto& [name, header] : m_headers) names.push_back(name);
  return names;
}

Expected<bool, Error> ZipReader::ZipReaderImpl::Contains(const std::string& name) const {
  if (m_headers.empty()) return error("No files found in the ZIP archive.");
  return m_headers.count(name) != 0;
}

// This is the central directory's figure, given without unpacking anything; extraction goes by the
// local header's fields.
Expected<uint64_t, Error> ZipReader::ZipReaderImpl::DeclaredSize(const std::string& name) const {
  const auto found = m_headers.find(name);
  if (found == m_headers.end()) return error("Cannot extract unknown file!");
  return static_cast<uint64_t>(found->second.uncompressed_size);
}

// An unknown name leaves content untouched. After a failed extraction its old value is gone,
// because the storage was moved into the header copy and comes back only on success.
Expected<bool, Error> ZipReader::ZipReaderImpl::Extract(const std::string& name,
                                                        std::string& content) {
  const auto found = m_headers.find(name);
  if (found == m_headers.end()) return error("Cannot extract unknown file!");
  // Work on a copy so that the held header keeps no content and each call extracts afresh.
  ZipFileHeader header = found->second;
  header.data = std::move(content);  // reuse the caller's storage across entries
  auto extracted = header.UncompressData(m_stream);
  if (extracted.HasError()) return extracted;
  content = std::move(header.data);
  return true;
}

// The sink gets content piece by piece, before the total size and CRC-32 are compared at the end.
// What it received counts only once this returns success; a sink that returns false ends the
// extraction with an error.
Expected<bool, Error> ZipReader::ZipReaderImpl::ExtractTo(const std::string& name,
                                                          const detail::content_sink& sink) {
  const auto found = m_headers.find(name);
  if (found == m_headers.end()) return error("Cannot extract unknown file!");
  ZipFileHeader header = found->second;
  return detail::uncompress_entry(header, m_stream, sink);
}

Expected<std::string, Error> ZipReader::ZipReaderImpl::FileData(const std::string& name) {
  std::string content;
  auto extracted = Extract(name, content);
  if (extracted.HasError()) return extracted.GetError();
  return content;
}

// The error itself is dropped here. After a refusal the map is empty, so Filenames and Contains
// answer with their "No files found" errors.
ZipReader::ZipReader(std::string archive)
    : m_impl(std::make_unique<ZipReaderImpl>(std::move(archive))) {
  // A damaged archive leaves the entries read so far; the queries report what is there.
  (void)m_impl->FindAndReadCentralHeader();
}

ZipReader::~ZipReader() = default;

Expected<std::vector<std::string>, Error> ZipReader::Filenames() { return m_impl->Filenames(); }

Expected<bool, Error> ZipReader::Contains(const std::string& name) {
  return m_impl->Contains(name);
}

Expected<std::string, Error> ZipReader::FileData(const std::string& name) {
  return m_impl->FileData(name);
}

}  // namespace kelv::zip
