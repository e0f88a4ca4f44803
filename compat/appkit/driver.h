#pragma once
// The toolkit's driver: commands that act on the windows as a person would, one a line
// ("click", "type", "paste", "close", "follow-link", "move", "clock", "advance", "wait",
// "snapshot", "record", each followed by its words). The toolkit's parts register what each
// command does; a known command nobody registered fails its line.
//
// Commands come from tests in process, or from the script
// host_path("/etc/kelv/ui-driver/<real uid>.script"), which is read only when it is a regular file
// owned by root that neither group nor others may write (opened without following a link); any
// other such file is ignored with a warning. Blank lines and lines starting with "#" are skipped.
// An unknown command, or one that fails, logs an error naming the file and line and stops the
// script.
// Main thread only. Nothing throws but allocation.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelv::compat::appkit {

class Driver {
 public:
  // Carries out one command with its words; false when it failed.
  using Command = std::function<bool(const std::vector<std::string>& words)>;

  void set_command(const std::string& name, Command command);
  // One line; false (and an error line naming `where`) when unknown or failed.
  bool run_line(const std::string& line, const std::string& where = "driver");
  // The lines of `path` when its owner and mode allow (above); the number of lines that went
  // through before the end or the first failure (blank and comment lines count).
  int run_script(const std::string& path);
  // run_script on this user's script under the host root; 0 when there is none.
  int run_user_script();

  // Registers "clock manual" (the run loops' clock becomes a manual one, standing at the current
  // time) and "advance <milliseconds>" (moves that clock on, then gives the current thread's loop
  // one pass at what is due; fails before "clock manual").
  void add_clock_commands();

 private:
  std::map<std::string, Command> commands_;
};

}  // namespace kelv::compat::appkit
