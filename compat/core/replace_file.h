#pragma once
// Replacing a file whole, so that a reader sees the old content or the new, never a part: the new
// bytes go to a new file beside the old one, which is then renamed over it. The one place that
// decides what reaches the disk before a replacement counts as done.
//
//   std::error_code ec;
//   if (!kelv::compat::replace_file(path, text, 0644, kelv::compat::sync_rule::durable, ec)) ...
//
// With sync_rule::durable (every writer of state that must survive a crash) the new file is
// flushed (fsync) before the rename, and the folder after it, so that after a crash the name holds
// the old content or the new. A failed flush of the file fails the replacement; a failed flush of
// the folder does not (the new content is in place, only a crash could still lose the rename).
// sync_rule::not_synced flushes nothing: a caller uses it only where losing the new content in a
// crash is harmless, and says why at its call.
//
// The new file: named `prefix` and 16 random hexadecimal digits, in the target's own folder,
// created with O_CREAT|O_EXCL|O_NOFOLLOW and `mode` (bits above 0777 dropped, the umask applied),
// closed with the result checked (a full disk or quota may surface only there). The rename
// replaces whatever has the name, a link included (never followed). What a failure leaves: the
// old file untouched and no new file. Nothing throws but allocation; any thread may call; two
// replacements of one name each land whole, the later rename winning.

#include <string>
#include <string_view>
#include <system_error>

#include "compat/core/unique_fd.h"

namespace kelv::compat {

enum class sync_rule {
  durable,     // file and folder flushed
  not_synced,  // nothing flushed
};

// What a commit does with a file already under the name.
enum class existing_rule {
  replaced,  // the new file takes the name, whatever had it
  kept,      // what has the name keeps it: the commit fails with EEXIST (a cache entry written
             // twice at once lands once)
};

// One replacement in progress, for a writer that streams its bytes or does more between writing
// and renaming; removed unless committed.
class file_replacement {
 public:
  // `folder`: a descriptor of the target's folder, the caller's, open while this lives.
  explicit file_replacement(int folder) : m_folder(folder) {}
  ~file_replacement();
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;

  // Makes the new file; false with `ec` set when it cannot.
  bool create(const std::string& prefix, unsigned mode, std::error_code& ec);
  // The new file's descriptor (until commit) and name in the folder.
  int descriptor() const { return m_fd.get(); }
  const std::string& name() const { return m_name; }
  // Appends `bytes`; false with `ec` set when the write fails.
  bool write(std::string_view bytes, std::error_code& ec);
  // Flushes as `rule` says, closes and renames the new file to `leaf`; false with `ec` set (the new
  // file then removed) when any step fails. With existing_rule::kept the rename never replaces; a
  // file system without such a rename gets a hard link to the new file and its removal instead.
  bool commit(const std::string& leaf, sync_rule rule, std::error_code& ec,
              existing_rule existing = existing_rule::replaced);

 private:
  int m_folder;
  unique_fd m_fd;
  std::string m_name;
};

// Replaces `leaf` in the folder open at `folder` with `bytes`.
bool replace_file_at(int folder, const std::string& leaf, std::string_view bytes, unsigned mode,
                     sync_rule rule, std::error_code& ec, const std::string& prefix = ".partial-");

// Replaces the file `path` (its folder must exist) with `bytes`; the new file is
// ".<name>.<16 hex digits>".
bool replace_file(const std::string& path, std::string_view bytes, unsigned mode, sync_rule rule,
                  std::error_code& ec);

}  // namespace kelv::compat
