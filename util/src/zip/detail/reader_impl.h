#pragma once
// The reader behind ZipReader, also used directly by the unzip functions so that an entry's
// content moves to its destination in bounded pieces, without holding the archive or the entry.
// Not for use outside this folder.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "compat/core/unique_fd.h"
#include "zip/zip.h"

namespace kelv::zip::detail {

// A read-only, seekable stream buffer over bytes it does not own.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view bytes = {});

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
};

// A read-only, seekable stream buffer over the first `size` bytes of an open file, read with
// pread() a window at a time. Bytes past `size` are never read; a file that shrinks below it
// makes reads end early (the stream fails), so a file changed under the reader gives a short
// read and never a signal.
class FileBuffer : public std::streambuf {
 public:
  static constexpr size_t kWindow = 256 * 1024;

  FileBuffer(compat::unique_fd file, uint64_t size);

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  // The offset in the file: the get area's when it holds bytes, m_position when it is empty.
  uint64_t position() const;

  compat::unique_fd m_file;
  uint64_t m_size;
  uint64_t m_position = 0;
  uint64_t m_window_start = 0;  // the window holds the file's bytes from here
  size_t m_window_size = 0;
  std::unique_ptr<char[]> m_window;
};

// Takes the next piece of an entry's content; false stops the extraction.
using content_sink = std::function<bool(std::string_view chunk)>;

// Reads the entry's local header at its offset and gives its content to `sink` in pieces of at
// most 256 KiB, checking the size and CRC-32 at the end: the content is right only when this
// returns true. `expected_size`, when given, learns an upper bound of the content's size first.
Expected<bool, Error> uncompress_entry(ZipFileHeader& header, std::istream& stream,
                                       const content_sink& sink,
                                       const std::function<void(uint64_t)>& expected_size = {});

}  // namespace kelv::zip::detail

namespace kelv::zip {

class ZipReader::ZipReaderImpl {
 public:
  // Holds the archive's bytes.
  explicit ZipReaderImpl(std::string archive);
  // Reads the first `size` bytes of an open archive file a window at a time.
  ZipReaderImpl(compat::unique_fd file, uint64_t size);
  ZipReaderImpl(const ZipReaderImpl&) = delete;
  ZipReaderImpl& operator=(const ZipReaderImpl&) = delete;

  // Reads the end record and the central directory. An archive outside the codec's subset that
  // a partial reading would misrepresent (ZIP64 records, a directory holding more or fewer
  // entries than the end record counts, or a directory header that cannot be read) is refused:
  // the reader then holds no entries and Refused() is true.
  Expected<bool, Error> FindAndReadCentralHeader();
  bool Refused() const { return m_refused; }
  Expected<std::vector<std::string>, Error> Filenames() const;
  Expected<bool, Error> Contains(const std::string& name) const;
  // The entry's content size as the central directory gives it.
  Expected<uint64_t, Error> DeclaredSize(const std::string& name) const;
  Expected<std::string, Error> FileData(const std::string& name);
  // FileData into `content` (replaced), without copying the result.
  Expected<bool, Error> Extract(const std::string& name, std::string& content);
  // The entry's content to `sink` in pieces; see detail::uncompress_entry.
  Expected<bool, Error> ExtractTo(const std::string& name, const detail::content_sink& sink);

 private:
  // The four bytes at `offset` as a little-endian number, 0 past the end; moves the stream.
  uint32_t signature_at(uint64_t offset);
  // Drops the entries read and marks the archive refused.
  Error refuse(std::string message);

  std::string m_bytes;
  std::unique_ptr<std::streambuf> m_buffer;
  std::istream m_stream;
  uint64_t m_size;
  std::map<std::string, ZipFileHeader> m_headers;
  bool m_refused = false;
};

}  // namespace kelv::zip
