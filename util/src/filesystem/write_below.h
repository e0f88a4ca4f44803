#pragma once
// Writing a file whose name comes from outside input (an archive entry, a package member) below a
// folder the caller chose, so that no name and no link planted in that folder can send the bytes
// anywhere else.
//
// Refused, with false, `ec` set and nothing written:
//  - a name that is empty, absolute, holds a NUL byte, names a folder ("a/", "a/.") or leaves the
//    folder after lexical normalisation ("..", "a/../../x"): std::errc::invalid_argument;
//  - a symbolic link on the way below the folder: each element is opened relative to the one
//    before without following links, so a folder link is never entered (ELOOP or ENOTDIR);
//  - anything but a regular file already under the name: a link (ELOOP; neither followed nor
//    replaced), a folder (EISDIR), a socket, pipe or device (EEXIST).
// The folder itself is the caller's and trusted: it is made with its parents when missing, and
// links in its own path are followed.
//
// How the file is written: missing folders below the folder are made (0755 less the umask); the
// bytes go to a new file with a random name in the file's own folder, created with
// O_CREAT|O_EXCL|O_NOFOLLOW and `mode` (bits above 0777 dropped, the umask applied), closed with
// the result checked, then renamed over the name. An existing file is replaced whole, never
// truncated or written in place: a hard link to the old file keeps the old bytes, and a reader
// sees the old content or the new, never a part. Nothing is flushed to the disk (no fsync). With
// mode_rule::exact the file gets the bits of `mode` as given (above 0777 dropped), the umask not
// applied, as an archive's own modes are; a file system that keeps no such bits leaves the file as
// it was made.
//
// link_below makes a symbolic link the same way: its folders as above, its target the text given,
// never followed here nor checked. A link already under the name with the same target is kept;
// anything else there is left as it is (EEXIST).
//
// What a failure leaves: nothing new under the name (a file that was there keeps its content) and
// no temporary file; folders made on the way stay. Nothing is thrown but allocation failures and
// what a chunk source throws (the temporary file is removed first). Any thread may call; two
// writes to the same name each land whole, the later rename winning.

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/path.h"

namespace kelv::filesystem {

// Whether write_below accepts `name`: a lexical check only, the file system is not asked.
bool is_safe_relative_name(std::string_view name);

// Takes the next piece of the file's bytes; false when writing it failed.
using chunk_sink = std::function<bool(std::string_view chunk)>;
// Gives the file's bytes to the sink piece by piece, in order; returns true when it gave them all,
// false when it could not (the write then fails with std::errc::operation_canceled). It should
// stop and return false as soon as the sink gives false.
using chunk_source = std::function<bool(const chunk_sink& sink)>;

// How `mode` is given to a file write_below makes.
enum class mode_rule {
  less_umask,  // the process's umask applied, as for any new file
  exact,       // the bits as given, the umask not applied
};

// Where a write below the folder stopped, for a caller that names the place in its own messages.
struct below_stop {
  enum class step {
    none,
    name,         // the name is refused (std::errc::invalid_argument)
    make_folder,  // a missing folder on the way could not be made
    open_folder,  // a folder on the way is a link or not a folder, or could not be opened
    in_place,     // what is under the name may not be replaced, or could not be looked at
    write,        // the new file or link could not be made, written or put under the name
  };
  step at = step::none;
  // The element of the name at make_folder and open_folder; empty when the folder itself failed.
  std::string element;
};

// Writes `bytes` as the file `name` below `folder`. True when the file is in place.
bool write_below(const path& folder, std::string_view name, std::string_view bytes,
                 std::error_code& ec, unsigned mode = 0644);

// The same with the bytes from `source`, for content too large to hold whole. `stop`, when given,
// says where a failure stopped.
bool write_below(const path& folder, std::string_view name, const chunk_source& source,
                 std::error_code& ec, unsigned mode = 0644, mode_rule rule = mode_rule::less_umask,
                 below_stop* stop = nullptr);

// Makes the symbolic link `name` below `folder` with the target `target`. True when the link is in
// place (made, or there with that target already).
bool link_below(const path& folder, std::string_view name, const std::string& target,
                std::error_code& ec, below_stop* stop = nullptr);

// Makes the folder `name` (trailing slashes allowed: "a/b/") below `folder`, with the missing
// folders on the way (0755 less the umask). The same names as write_below's are refused, and a
// link anywhere below the folder, the last element included, is neither followed nor replaced
// (ELOOP or ENOTDIR); so is a file in the way (ENOTDIR). True when the folder is there.
bool make_folder_below(const path& folder, std::string_view name, std::error_code& ec);

}  // namespace kelv::filesystem
