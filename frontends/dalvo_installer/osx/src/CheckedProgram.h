#pragma once
// A program the installer is about to run as root (the core installer of a new build, the
// installed updater), opened once and checked through that descriptor, so that what runs is the
// very file that was checked, whatever its path names by the time it starts.
//
//   std::string why;
//   auto program = CheckedProgram::open(path, &why);
//   if (!program) ... refused, `why` says so ...
//   process.spawnDescriptor(program->descriptor(), false, {});
//
// The checks (kelv::api::open_checked_program: the owner checked whoever runs it, no program taken
// unsigned), in order: the path opens without following a final link; it is a regular file
// owned by root and writable by nobody else (no group or other write); its code signature
// verifies over the bytes read through the descriptor and chains to a trusted anchor; its signer
// is the running installer's own leaf. The descriptor is close-on-exec and stays open until the
// object goes. Any thread; nothing throws but allocation (and the signing-certificate errors of
// kelv::api::IsTrustedInternalCode, which `open` turns into a refusal).

#include <memory>
#include <string>

#include "compat/core/unique_fd.h"

class CheckedProgram {
 public:
  // The checked program, or null with the reason in `why`.
  static std::shared_ptr<CheckedProgram> open(const std::string& path, std::string* why);

  const std::string& path() const { return m_path; }
  int descriptor() const { return m_descriptor.get(); }

  CheckedProgram(std::string path, kelv::compat::unique_fd descriptor)
      : m_path(std::move(path)), m_descriptor(std::move(descriptor)) {}

 private:
  std::string m_path;
  kelv::compat::unique_fd m_descriptor;
};
