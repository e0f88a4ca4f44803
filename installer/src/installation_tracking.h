#pragma once
// Recording what a depot installation put on disk in the installation record, so that an
// uninstall removes exactly that.
//
//   kelv::installer::installation_index index;
//   index.track_file(record, "/Library/x/y.dylib", false);
//   index.track_folder(record, "/Library/x");
//
// A file entry is identified by the SHA-256 of its path text (not of the file's content): a path
// tracked twice keeps its first entry, whose `register_library` takes the last flag. A folder
// entry is its exact text ("/a/b" and "/a/b/" are two folders). Paths are never normalised.
//
// The index finds entries by digest and folder text instead of scanning the record's lists, with
// the same results and the same order as a scan. It keeps itself in step with entries appended or
// removed at the end of the lists; whoever replaces, clears or reorders the record's lists by
// other means calls reset(). Not locked: the engine's writer lock guards it with the record.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kelv::protocol::installer {
class Installation;
}

namespace kelv::installer {

class installation_index {
 public:
  // Appends a `files` entry for `path` unless one with the same digest exists; either way the
  // entry's `register_library` becomes `register_library`.
  void track_file(kelv::protocol::installer::Installation& record, const std::string& path,
                  bool register_library);
  // Appends a `folders` entry for `path` unless one with exactly this text exists.
  void track_folder(kelv::protocol::installer::Installation& record, const std::string& path);

  // Forgets what was indexed; the next call indexes the record anew.
  void reset();

 private:
  void sync_files(const kelv::protocol::installer::Installation& record);
  void sync_folders(const kelv::protocol::installer::Installation& record);

  // Digest -> position of the first `files` entry with it, for the first m_files_seen entries.
  std::unordered_map<std::string, int> m_files;
  int m_files_seen = 0;
  std::unordered_set<std::string> m_folders;
  int m_folders_seen = 0;
};

}  // namespace kelv::installer
