#pragma once
// The reader behind ZipReader, also used directly by the unzip functions so that an entry's
// content moves to its destination without extra copies. Not for use outside this folder.

#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kelv::zip::detail

namespace kelv::zip {

class ZipReader::ZipReaderImpl {
 public:
  // Holds the archive's bytes.
  explicit ZipReaderImpl(std::string archive);
  // Reads bytes the caller keeps alive and unchanged for the reader's lifetime (a mapped file).
  explicit ZipReaderImpl(std::string_view archive);
  ZipReaderImpl(const ZipReaderImpl&) = delete;
  ZipReaderImpl& operator=(const ZipReaderImpl&) = delete;

  Expected<bool, Error> FindAndReadCentralHeader();
  Expected<std::vector<std::string>, Error> Filenames() const;
  Expected<bool, Error> Contains(const std::string& name) const;
  Expected<std::string, Error> FileData(const std::string& name);
  // FileData into `content` (replaced), without copying the result.
  Expected<bool, Error> Extract(const std::string& name, std::string& content);

 private:
  std::string m_bytes;
  detail::ViewBuffer m_buffer;
  std::istream m_stream;
  size_t m_size;
  std::map<std::string, ZipFileHeader> m_headers;
};

}  // namespace kelv::zip
