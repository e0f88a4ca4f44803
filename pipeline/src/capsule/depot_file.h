#pragma once
// A file inside a present depot, named by a "pipeline://<depot>/<path>" URI and read below the
// depot's folder, unpacked on the fly when it is stored as a packed file.
//
//   depot_file file(kelv::util::pipeline_uri("pipeline://devices/list.json"), storage, folder);
//   std::ostringstream out;
//   if (file.exists()) file.unpack_file(out);
//
// Only the URI's path is looked up below `depot_folder`, which the caller gives for the depot the
// URI names; a path that is absolute or has a ".." component is not found. Reads may follow links
// inside the depot. unpack_and_replace_if_packed() writes only below the depot folder's real
// path: the content goes to a temporary file beside the packed one, which is then renamed over
// it, so a failure leaves the packed file as it was and no temporary file beside it. Both
// unpack_file() and unpack_and_replace_if_packed() refuse a packed file whose content expands
// past the capsule reader's bound of 16 MiB.
//
// exists() and is_readable() never throw (failures are logged at warning level); the other two
// throw capsule_exception and the capsule reader's exceptions. One object, one thread; callers
// replace a depot's files while nothing else reads them.

#include <iosfwd>
#include <memory>

#include "filesystem/path.h"
#include "uri/uri.h"

namespace kelv::pipeline {

class pipeline_read_only_storage;

class depot_file {
 public:
  depot_file(const kelv::util::pipeline_uri& uri,
             std::shared_ptr<pipeline_read_only_storage> storage,
             const kelv::filesystem::path& depot_folder);

  bool exists();
  bool is_readable();
  // Writes the plain content to `out`; true when the file was packed.
  bool unpack_file(std::ostream& out);
  // Replaces a packed file by its content; a plain file is left alone.
  void unpack_and_replace_if_packed();

 private:
  // The file's path; throws capsule_exception when it cannot be found.
  std::string locate() const;

  kelv::util::pipeline_uri m_uri;
  std::shared_ptr<pipeline_read_only_storage> m_storage;
  kelv::filesystem::path m_depot_folder;
};

}  // namespace kelv::pipeline
