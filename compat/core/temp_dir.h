#pragma once
// The calling user's private temporary folder, as a Mac gives every user one.
//
// $TMPDIR when it is set and not empty (it must be a folder); otherwise
// "<host root>/tmp/kelv-<euid>", created with mode 0700 when missing ("<host root>/tmp" is made
// 01777 first when the root has none). An existing folder there is accepted only when it is a real
// folder (a link is refused, never followed) owned by the caller. Files the suite creates in it
// need no further protection against other users.

#include <string>
#include <system_error>

namespace kelv::compat {

// The folder's path. On failure `ec` is set and the path returned is the folder that was refused
// or could not be made; nothing is thrown.
std::string private_temp_directory(std::error_code& ec);

}  // namespace kelv::compat
