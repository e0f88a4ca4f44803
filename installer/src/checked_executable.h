#pragma once
// A program the installer engine is about to run, opened once and checked through that
// descriptor, so that what runs is the very file that was checked, whatever its path names by
// the time it starts.
//
//   std::string why;
//   auto program = kelv::installer::checked_executable::open(path, command.is_system(), &why);
//   if (!program) ... refused, `why` says so ...
//   kelv::platform::Process process(path);
//   program->spawn(process);   // then process.wait()
//
// The checks (kelv::api::open_checked_program with owner_only_as_root, and
// system_program_unsigned for a program marked as a system program), in order:
//  - the path opens without following a final link (close-on-exec) and is a regular file;
//  - as root: it is owned by root and neither group nor others may write it;
//  - a program marked as a system program is taken without a signature only when the file and
//    every folder of its real path belong to root and neither group nor others may write them
//    (the system's own tools); any other is checked like an unmarked one;
//  - its code signature verifies over the bytes read through the descriptor, chains to an anchor
//    the host trusts, and its signer is the running program's own (kelv::api::
//    IsTrustedInternalCode).
// The signature check logs its own lines; `why` gets one sentence for the caller's line.
//
// The descriptor stays open until the object goes. Any thread; nothing throws but allocation.

#include <functional>
#include <memory>
#include <string>

#include "compat/core/unique_fd.h"

namespace kelv::platform {
class Process;
}

namespace kelv::installer {

class checked_executable {
 public:
  // The checked program, or null with the reason in `why` (when given).
  static std::unique_ptr<checked_executable> open(const std::string& path, bool is_system,
                                                  std::string* why);

  const std::string& path() const { return m_path; }
  int descriptor() const { return m_descriptor.get(); }

  // Starts exactly the checked file as `process` describes it (path as argv[0], arguments, no
  // pipes, not detached), with the caller's environment added to the process's own. False when
  // the child could not be started.
  bool spawn(kelv::platform::Process& process) const;

  checked_executable(std::string path, kelv::compat::unique_fd descriptor)
      : m_path(std::move(path)), m_descriptor(std::move(descriptor)) {}

 private:
  std::string m_path;
  kelv::compat::unique_fd m_descriptor;
};

// For tests: called with the program's path after its checks and before each spawn (for example
// to rename another file over that path). An empty function removes it. Not for concurrent use
// with spawns.
void set_after_check_hook_for_testing(std::function<void(const std::string& path)> hook);

}  // namespace kelv::installer
