#pragma once
// ZIP archives in memory: a writer for log archives and a reader for depot archives.
//
// The codec covers one subset of the PKZIP format: a single disk, entries stored or raw-deflated,
// no ZIP64 records, no encryption, no data descriptors; nothing writes comments or extra fields.
// The writer stamps every entry with the time of Zipped() and marks names that are not ASCII as
// UTF-8. The writer keeps every entry's content until Zipped(); ZipReader holds a copy of the
// whole archive. The free functions read the archive file a window at a time and write entries
// in pieces, so their memory does not grow with the archive or its entries (UnzipFileToBuffer's
// result aside); the file must not change while they run, and one that shrinks gives an error.
// Every failure is a returned Error with code 0 and a message for the log; nothing is thrown and
// nothing is logged for damaged input.
//
// One writer or reader is used by one thread at a time (a reader's stream position is state). The
// free functions build their own reader and may run on several threads at once.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "utils/expected.h"

namespace kelv::zip {

using utils::error_handling::Error;
using utils::error_handling::Expected;

// One entry: its header fields and, after UncompressData or before CompressData, its content.
struct ZipFileHeader {
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t compression_method = 8;  // 0 stored, 8 deflated
  uint16_t last_modification_time = 0;
  uint16_t last_modification_date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  std::string file_name;
  uint32_t local_header_offset = 0;
  std::string data;

  ZipFileHeader() = default;
  ZipFileHeader(std::string name, std::string content);

  // Reads a central (central == true) or local header at the stream's position.
  Expected<bool, Error> ReadFromStream(std::istream& stream, bool central);
  // Writes the central or local form of this header at the stream's position.
  void WriteTo(std::ostream& stream, bool central) const;
  // Writes the local header and the raw-deflated content at the stream's position and fills in
  // the offset, CRC-32 and sizes.
  Expected<bool, Error> CompressData(std::ostream& stream);
  // Reads the entry's local header and content into `data`, checking its size and CRC-32.
  Expected<bool, Error> UncompressData(std::istream& stream);
};

class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds an entry; nothing is compressed yet. Fails for a name already added, after Zipped(), and
  // for what the format cannot hold (a 65,536th entry, a name of 64 KiB or more, content of
  // 4 GiB or more).
  Expected<bool, Error> AddFile(std::string name, std::string content);
  // The archive's bytes. The writer is spent afterwards, whatever the outcome.
  Expected<std::string, Error> Zipped();

  class ZipWriterImpl;

 private:
  std::unique_ptr<ZipWriterImpl> m_impl;
};

class ZipReader {
 public:
  // Takes the archive's bytes and reads its central directory. A damaged archive gives a reader
  // that holds the entries read before the damage, usually none.
  explicit ZipReader(std::string archive);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Entry names in ascending byte order.
  Expected<std::vector<std::string>, Error> Filenames();
  Expected<bool, Error> Contains(const std::string& name);
  // The entry's content, extracted afresh on every call.
  Expected<std::string, Error> FileData(const std::string& name);

  class ZipReaderImpl;

 private:
  std::unique_ptr<ZipReaderImpl> m_impl;
};

// One entry of the archive file as bytes.
Expected<std::string, Error> UnzipFileToBuffer(const std::string& archive_path,
                                               const std::string& entry);
// The same into `output` (emptied first).
Expected<bool, Error> UnzipFileToBuffer(const std::string& archive_path, const std::string& entry,
                                        std::string& output);
// The same for an entry of at most `limit` bytes: one whose central directory gives a larger size
// is refused before any of it is read, and so is content that grows past `limit` as it is read
// (a local header may claim more than the directory). The error names the archive, the entry and
// the bound.
Expected<std::string, Error> UnzipFileToBuffer(const std::string& archive_path,
                                               const std::string& entry, uint64_t limit);

// Every entry into `folder_path` (created when missing), in ascending name order, each written as
// kelv::filesystem::write_below does: an existing file is replaced whole, an entry that fails
// leaves nothing under its name. An entry whose name ends in "/" makes that folder instead, as
// kelv::filesystem::make_folder_below does. The first failure ends the run and files written
// before it stay. An entry whose name is absolute, leaves the folder or would be written through
// a symbolic link below the folder is refused and ends the run.
Expected<bool, Error> UnzipFilesToFolder(const std::string& archive_path,
                                         const std::string& folder_path);
// One entry into `folder_path`, with the same name checks (a folder entry makes its folder).
Expected<bool, Error> UnzipFileToFolder(const std::string& archive_path, const std::string& entry,
                                        const std::string& folder_path);

}  // namespace kelv::zip
