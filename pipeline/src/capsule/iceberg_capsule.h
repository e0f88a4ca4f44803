#pragma once
// The capsule reader: a depot's folder tree in one file, and the packed file, one file in the
// same encrypted or compressed form.
//
//   iceberg_capsule(capsule, storage).unpack_archive(depot_folder, size);   // the entries, in
//   order iceberg_file f(path, storage); if (f.is_file_packed()) f.unpack_file(target);
//
// Every number of the container is a little-endian 32-bit length; a capsule is the magic, the
// filter header (not in the older form), the header listing the entries, then one record per
// entry. The filter header names the access key (looked up in `storage`, which may be null when
// no capsule needs a key) and the compression of every further record.
//
// Entries are written only below the destination folder: an entry name that is absolute, has a
// ".." component or passes through a link (one unpacked earlier or one already there) is refused
// with capsule_exception, and nothing outside the folder is created or changed. So is an entry
// deeper than 128 folders or with a name of 4,096 bytes or more. Each file is
// streamed into a new temporary file beside its name, given its mode (permission bits only) and
// renamed onto the name, so a failure leaves no partial file under the name. Links are created
// as written; a link already there with the same target is kept.
//
// Sizes read from the capsule are bounded before memory or disk is spent on them: a header record
// that expands past 16 MiB is refused, as is a packed file whose content expands past 16 MiB,
// whether it is read into a stream or unpacked to a file, and a depot's content past the bound its
// document gives (see unpack_archive); the file being written is then removed. These refusals
// name the file and the bound.
//
// Objects read the file once, forward; after an exception an object is not used again, and the
// entries written before the failure stay on disk. Throws io_exception and its family
// (capsule_exception, evp_exception, xz_exception), the storage's key_not_found, and the JSON
// library's type errors for ill-typed header members. One object, one thread.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/path.h"

namespace kelv::compat {
class file_replacement;
}

namespace kelv::pipeline {

class growing_file;
class pipeline_read_only_storage;
class iceberg_unpacker_impl;

// One entry of a capsule's header.
struct file_entry {
  std::string name;
  std::int32_t mode = 0;
  std::string link;  // empty for a file
  std::string sha;   // text of the record's initialisation vector; empty when absent
};

class iceberg_capsule {
 public:
  // Throws io_exception "Failed to open file".
  iceberg_capsule(const kelv::filesystem::path& capsule,
                  std::shared_ptr<pipeline_read_only_storage> storage);
  // A capsule still being written, followed as it grows (see file_reader); `size` bounds it as
  // the size of a whole file does.
  iceberg_capsule(const kelv::filesystem::path& capsule,
                  std::shared_ptr<pipeline_read_only_storage> storage,
                  std::shared_ptr<growing_file> growth, std::uint64_t size);
  ~iceberg_capsule();
  iceberg_capsule(const iceberg_capsule&) = delete;
  iceberg_capsule& operator=(const iceberg_capsule&) = delete;

  // Creates `destination` with its parents and writes every entry below it. `declared_size` is
  // the capsule's size as its document gives it: the entries' content together may not pass it,
  // or 64 times it when the records are xz-compressed.
  std::vector<file_entry> unpack_archive(const kelv::filesystem::path& destination,
                                         std::uint64_t declared_size);

 private:
  std::unique_ptr<iceberg_unpacker_impl> m_impl;
};

class iceberg_file {
 public:
  // Throws io_exception "Failed to open file".
  iceberg_file(const kelv::filesystem::path& file,
               std::shared_ptr<pipeline_read_only_storage> storage);
  ~iceberg_file();
  iceberg_file(const iceberg_file&) = delete;
  iceberg_file& operator=(const iceberg_file&) = delete;

  // True for a packed file, false for a file that opens with no known magic; a capsule throws
  // capsule_exception "Is a capsule, not an individual file". May be called repeatedly.
  bool is_file_packed();
  // Reads the filter header and looks its key up; true, or the failure is thrown.
  bool is_readable();
  // Each form refuses content past 16 MiB with capsule_exception "Refusing packed file
  // '<packed file>': its content expands past 16777216 bytes", before the piece that passes it
  // is written.
  //
  // Writes the content to `target` (its folders made; created, or replaced whole keeping its
  // permission bits). Returns the number of bytes written. A failure or refusal leaves `target` as
  // it was and no temporary file beside it.
  std::uint64_t unpack_file(const kelv::filesystem::path& target);
  // Writes the content into `file`, a replacement the caller made and commits, or drops after a
  // throw (which removes its file); `shown` names it in the failure "Failed to write data to
  // '<shown>' (<reason>)". Returns the number of bytes written.
  std::uint64_t unpack_file(kelv::compat::file_replacement& file, const std::string& shown);
  // Writes the content to `out` piece by piece; a failed stream throws io_exception.
  void unpack_file(std::ostream& out);

 private:
  std::unique_ptr<iceberg_unpacker_impl> m_impl;
};

}  // namespace kelv::pipeline
