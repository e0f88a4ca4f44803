#pragma once
// Command lines of the installer engine as text, for log lines.
//
// Pure functions: any thread, nothing throws but allocation.

#include <string>

namespace kelv::protocol::installer {
class CommandLine;
}

namespace kelv::installer {

// The executable in double quotes, then each argument after one blank, unquoted and unescaped:
// the text is for reading, never for a shell.
std::string build_command_line(const kelv::protocol::installer::CommandLine& command);

}  // namespace kelv::installer
