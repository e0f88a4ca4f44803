/*
 * Runs a tool as a child process with a copy of this process's environment and returns what it
 * writes to standard output as raw bytes in a string.
 */
#include "mac/tool_output.h"

#include "process/process.h"

extern char** environ;

namespace kelv::mac {
namespace {

platform::Process::Environment inherited_environment() {
  platform::Process::Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

}  // namespace

std::optional<std::string> tool_output(const char* tool,
                                       const std::vector<std::string>& arguments) {
  platform::Process process(tool);
  process.setArguments(arguments);
  process.setEnvironment(inherited_environment());
  if (!process.spawn(false, {platform::Channel::STDOUT})) return std::nullopt;
  // Reading must come before wait(): a tool that fills the pipe blocks until someone reads, and
  // waiting first would never end.
  const std::vector<std::byte> output = process.getChannel(platform::Channel::STDOUT)->readAll();
  process.wait();
  return std::string(reinterpret_cast<const char*>(output.data()), output.size());
}

}  // namespace kelv::mac
