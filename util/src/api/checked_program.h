#pragma once
// A program about to run, opened once and checked through that descriptor, so that what runs is
// the very file that was checked, whatever its path names by the time it starts. The installer
// application and the installer engine both check with this; what differs between them is
// written in their checked_program_rules.
//
//   std::string why;
//   kelv::compat::unique_fd program = kelv::api::open_checked_program(path, rules, &why);
//   if (!program) ... refused, `why` says so ...
//   process.spawnDescriptor(program.get(), false, {});
//
// The checks, in order:
//  - the path opens without following a final link (close-on-exec, never waiting on a pipe) and
//    is a regular file;
//  - it is owned by root and neither group nor others may write it (with owner_only_as_root:
//    only when the caller runs as root);
//  - with system_program_unsigned: the file is taken without a signature when it and every
//    folder of its real path belong to root and neither group nor others may write them (the
//    system's own tools); any other file goes on to the signature;
//  - its code signature verifies over the bytes read through the descriptor, chains to an anchor
//    the host trusts, and its signer is the running program's own (IsTrustedInternalCode).
// The signature check logs its own lines; `why` gets one sentence for the caller's line:
//   "<path> cannot be opened: <errno text>", "<path> is not a regular file",
//   "<path> is not owned by root or is writable by others",
//   "<path> is not signed by <signer_name>",
//   "<path> has a signing certificate that cannot be read: <error>".
// Any thread; nothing throws but allocation.

#include <string>

#include "compat/core/unique_fd.h"

namespace kelv::api {

struct checked_program_rules {
  // Check the owner and mode only when the caller runs as root.
  bool owner_only_as_root = false;
  // Take root's own file in root's own folders without a signature.
  bool system_program_unsigned = false;
  // The signer the refusal names.
  std::string signer_name = "this program's own signer";
};

// The open, checked program; an empty descriptor with the reason in `why` (when given).
kelv::compat::unique_fd open_checked_program(const std::string& path,
                                             const checked_program_rules& rules, std::string* why);

}  // namespace kelv::api
