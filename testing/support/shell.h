#pragma once
// Shell commands run for their standard output.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kelv::testing {

// `text` as one single-quoted shell word.
inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs a shell command and gives its standard output; `status` receives the exit code, or -1
// when the command did not exit normally.
inline std::string shell_output(const std::string& command, int* status = nullptr) {
  std::string output;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int code = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return output;
}

// Runs a shell command and gives its standard output without the final line feeds.
inline std::string shell(const std::string& command) {
  std::string output = shell_output(command);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Every entry below `folder` with its type, mode and link target, then every file's digest, each
// part sorted: two listings differ when anything below the folder was added, removed or changed.
inline std::string tree_listing(const std::string& folder) {
  return shell("cd " + quote(folder) +
               " && find . -printf '%p %y %m %l\\n' | sort && "
               "find . -type f -exec sha256sum {} + | sort");
}

}  // namespace kelv::testing
