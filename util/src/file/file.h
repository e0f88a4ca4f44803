#pragma once
// Validated files: read a file only when its content passes a check, with a fall-back to its
// ".backup" sibling; write a file so that readers only ever see a complete old or new content.
//
//   auto writer = std::make_shared<kelv::util::file::synchronized_file_writer>(path);
//   unsigned code = writer->write(json, /*keep_backup=*/true, is_valid_json);
//   std::string text = kelv::util::file::read(path, /*try_backup=*/true, is_valid_json, {});
//
// Siblings of a target "name.ext": "name.backup" holds the previous content when asked for;
// while writing, the content goes to a new "name.temp.<random>" file beside the target (created
// exclusively, never through a link), which is synced and renamed over the target. A failed write
// removes its temporary file and leaves target and backup as they were. A writer that is killed
// cannot remove its own, so every write first removes the target's temporary files that are
// regular, owned by the effective user and untouched for more than 10 minutes.

#include <functional>
#include <string>

#include "utils/rw_lock.h"

namespace kelv::util::file {

using validator_type = std::function<bool(const std::string&)>;

// The content of `path` (links followed) when it is a regular file the validator accepts (an empty
// validator accepts everything). Otherwise, with `try_backup`, the backup's content when it is a
// regular file the validator accepts, after calling `on_backup_used` (when set). Otherwise "".
// Never throws for file errors; takes no lock.
std::string read(const std::string& path, const bool& try_backup, validator_type validator,
                 std::function<void()> on_backup_used);

// Result codes of write().
inline constexpr unsigned kWritten = 0;
inline constexpr unsigned kDiskFull = 1;  // not written, less than 1 MiB free in the folder
inline constexpr unsigned kNotWritten = 2;

// Writes through one object are serialised; separate writers for one path do not wait for each
// other, but each writes its own temporary file, so readers still see whole contents only.
class synchronized_file_writer {
 public:
  explicit synchronized_file_writer(const std::string& path);
  // Gives every written file the permission bits `mode`, whatever the process's umask (set on the
  // new content before it replaces the target).
  synchronized_file_writer(const std::string& path, unsigned mode);

  // 0 written; 1 not written and less than 1 MiB free; 2 not written otherwise (rejected content,
  // a failed rename, ...). Failures are logged; nothing is thrown.
  unsigned write(const std::string& content, const bool& keep_backup, validator_type validator);

 private:
  const std::string m_path;
  const int m_mode = -1;  // -1: the creation mode less the umask
  rw_lock m_lock;
};

}  // namespace kelv::util::file
