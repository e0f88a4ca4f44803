#pragma once
// Test helpers of the logging package: a scratch folder that is also the process's TMPDIR and
// host root, shell commands with their joined output, and whole-file reads. The scratch folder
// gives back the logging library's state, TMPDIR and the host root at the end of the test.

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/logging_state.h"
#include "support/shell.h"

namespace kelv::logging::test {

class Scratch {
 public:
  Scratch() {
    if (m_root.path().empty()) throw std::runtime_error("mkdtemp failed");
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return m_root.path(); }
  std::string operator/(const std::string& name) const { return m_root / name; }

 private:
  kelv::testing::logging_state m_logging;
  kelv::testing::host_root m_root;
  kelv::testing::scoped_environment m_tmpdir{"TMPDIR", m_root.path()};
};

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command with its standard error joined to its standard output.
inline CommandResult run(const std::string& command) {
  CommandResult result;
  result.output = kelv::testing::shell_output(command + " 2>&1", &result.status);
  return result;
}

using kelv::testing::read_file;
using kelv::testing::write_file;

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The system's Python (a shim earlier in PATH may take seconds to start).
inline std::string python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

using kelv::testing::quote;

// The regular expression every line of the standard pattern matches.
inline const char* kLinePattern =
    R"(^\[\d{4}-\d{2}-\d{2}\] \[\d{2}:\d{2}:\d{2}\.\d{3}\] \[[^:]*:\d+\] \[[a-z]+\] \[[^:\]]+:\d+\] \[\d+ ms\] )";

}  // namespace kelv::logging::test
