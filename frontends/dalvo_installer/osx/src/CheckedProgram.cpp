/*
 * Hands the descriptor that passed the checks straight to the new object, so the path is not
 * opened a second time here; an empty descriptor becomes null.
 */
#include "CheckedProgram.h"

#include "api/checked_program.h"

std::shared_ptr<CheckedProgram> CheckedProgram::open(const std::string& path, std::string* why) {
  kelv::api::checked_program_rules rules;
  rules.signer_name = "the installer's own signer";
  kelv::compat::unique_fd descriptor = kelv::api::open_checked_program(path, rules, why);
  if (!descriptor) return nullptr;
  return std::make_shared<CheckedProgram>(path, std::move(descriptor));
}
