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
//
// The window commands (add_window_commands) act on the toolkit's windows. A <window> is the
// outlet of a visible window's content view (the newest such window); without one, the key
// window. A <target> is "<outlet>" in the key window or "<window>/<outlet>", the first view
// with that outlet in tree order.
//   click <target>                 a shown button's click
//   type <target> <text…>          a shown text view takes the focus and the text, a character at
//                                  a time; `paste` takes it at once (the words joined by a blank);
//                                  each edit passes the view's edit filter, as typed ones do
//   close [<window>]               closes the window as its close control does
//   follow-link <target> <href>    a link click in the HTML view at or inside the target
//   move [<window>] <x> <y>        moves the window's origin
//   wait <ms> [<target> [<text…>]] turns the main loop until the target is shown (and its text
//                                  holds <text>), at most <ms> milliseconds of real time (at most
//                                  ten minutes); fails when the bound passes first; without a
//                                  target, turns it for <ms>
//   snapshot [<file>]              the snapshots of the visible windows, oldest first, on standard
//                                  output or into host_path(<file>) (replaced whole at once: a
//                                  reader finds the old file or the new one, never a part)
//   record <folder> | record off   from now on, after each turn of the main loop that changed
//                                  what the visible windows show, the next numbered snapshot
//                                  "<folder>/0001.txt", … under the host root (the folder is made)
//                                  and, beside it, the page of the key window ("0001.html"), each
//                                  file written whole at once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelv::compat::appkit {

class Driver {
 public:
  Driver() = default;
  // Ends a recording this driver started.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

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
  // Registers the window commands above (all but the clock's).
  void add_window_commands();

  // The snapshots of the visible windows, oldest first.
  static std::string snapshot_windows();

 private:
  std::map<std::string, Command> commands_;
  struct Recording;
  std::shared_ptr<Recording> recording_;
};

}  // namespace kelv::compat::appkit
