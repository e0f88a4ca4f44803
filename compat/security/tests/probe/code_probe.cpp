// Test helper: takes its own code object at start, optionally runs a shell command (to change
// things on disk afterwards), then prints "self <cdhash hex>" and, for every path after the
// requirement text, the status of SecStaticCodeCheckValidity with that requirement.
//
//   code_probe [--late] [--then <command>] <requirement> <path>...
//
// --late takes the code object only after the command, as a program that asks for it late does.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/security/code.h"

namespace sec = kelv::compat::security;

int main(int argc, char** argv) {
  int next = 1;
  if (argc > 1 && std::strcmp(argv[1], "--late") == 0) {
    ++next;
  } else {
    sec::take_self_code();
  }
  if (argc > next + 1 && std::strcmp(argv[next], "--then") == 0) {
    if (std::system(argv[next + 1]) != 0) return 2;
    next += 2;
  }
  if (next >= argc) return 2;
  sec::SecCodeRef self = nullptr;
  sec::SigningInformation info;
  if (sec::SecCodeCopySelf(0, &self) != 0 ||
      sec::SecCodeCopySigningInformation(self, sec::kSecCSSigningInformation, &info) != 0) {
    return 3;
  }
  kelv::compat::cf::CFRelease(self);
  std::printf("self ");
  for (auto byte : info.unique) std::printf("%02x", byte);
  std::printf("\n");
  sec::SecRequirementRef requirement = nullptr;
  if (sec::SecRequirementCreateWithString(argv[next], 0, &requirement) != 0) return 4;
  for (int i = next + 1; i < argc; ++i) {
    sec::SecStaticCodeRef code = nullptr;
    sec::OSStatus status = sec::SecStaticCodeCreateWithPath(argv[i], 0, &code);
    if (status == 0) {
      status = sec::SecStaticCodeCheckValidity(code, sec::kSecCSCheckAllArchitectures, requirement);
      kelv::compat::cf::CFRelease(code);
    }
    std::printf("%d\n", status);
  }
  kelv::compat::cf::CFRelease(requirement);
  return 0;
}
