#pragma once
// A scripted "/bin/launchctl": every run appends its arguments (and the host root it saw) to
// "calls"; each "list" takes the next line of "answers" and writes it to standard error (an
// empty or missing line writes nothing), then exits with the status in "status" (0 without).
// The tool registration and the poll interval come back at the end.

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "compat/core/host.h"
#include "installer/src/service_installer.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/shell.h"

namespace kelv::testing {

class scripted_launchctl {
 public:
  explicit scripted_launchctl(const host_root& root)
      : m_dir(root / "launchctl"),
        m_previous_tool(compat::tool_path("/bin/launchctl")),
        m_previous_interval(darwin::set_poll_interval(std::chrono::milliseconds(10))) {
    const std::string d = quote(m_dir);
    write_file(m_dir + "/tool",
               "#!/bin/sh\n"
               "echo \"$* [$KELV_HOST_ROOT]\" >> " +
                   d +
                   "/calls\n"
                   "[ \"$1\" = list ] || exit 0\n"
                   "n=$(/bin/cat " +
                   d +
                   "/count 2>/dev/null || echo 0); n=$((n+1))\n"
                   "echo $n > " +
                   d +
                   "/count\n"
                   "/bin/sed -n \"${n}p\" " +
                   d +
                   "/answers 2>/dev/null | /bin/sed '/^$/d' >&2\n"
                   "exit $(/bin/cat " +
                   d + "/status 2>/dev/null || echo 0)\n");
    ::chmod((m_dir + "/tool").c_str(), 0755);
    compat::register_tool("/bin/launchctl", m_dir + "/tool");
  }
  ~scripted_launchctl() {
    compat::register_tool("/bin/launchctl", m_previous_tool);
    darwin::set_poll_interval(m_previous_interval);
  }
  scripted_launchctl(const scripted_launchctl&) = delete;
  scripted_launchctl& operator=(const scripted_launchctl&) = delete;

  void answers(const std::vector<std::string>& lines, int status = 0) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(m_dir + "/answers", text);
    write_file(m_dir + "/status", std::to_string(status) + "\n");
  }
  // The runs so far, one line each: "<arguments> [<host root>]".
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = shell_output("cat " + quote(m_dir + "/calls") + " 2>/dev/null");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

 private:
  std::string m_dir;
  std::string m_previous_tool;
  std::chrono::milliseconds m_previous_interval;
};

}  // namespace kelv::testing
