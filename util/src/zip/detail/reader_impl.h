#pragma once
// The reader behind ZipReader, also used directly by the unzip functions so that an entry's
// content moves to its destination without extra copies. Not for use outside this folder.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zip/zip.h"

namespace kelv::zip {

class ZipReader::ZipReaderImpl {
 public:
  explicit ZipReaderImpl(std::string archive);

  Expected<bool, Error> FindAndReadCentralHeader();
  Expected<std::vector<std::string>, Error> Filenames() const;
  Expected<bool, Error> Contains(const std::string& name) const;
  Expected<std::string, Error> FileData(const std::string& name);
  // FileData into `content` (replaced), without copying the result.
  Expected<bool, Error> Extract(const std::string& name, std::string& content);

 private:
  std::istringstream m_stream;
  size_t m_size;
  std::map<std::string, ZipFileHeader> m_headers;
};

}  // namespace kelv::zip
