#include "process/current_process.h"

#include "compat/core/process_path.h"
#include "compat/corefoundation/run_loop.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "log/log.h"
#include "process/process.h"

namespace kelv::util::process {
namespace {

// The command line as the program received it. glibc hands argc, argv and envp to every
// .init_array function of the executable; this one lives in the same object file as the
// accessors, so linking any of them links the capture too.
int g_argc = 0;
char** g_argv = nullptr;

void capture_command_line(int argc, char** argv, char** /*envp*/) {
  g_argc = argc;
  g_argv = argv;
}

__attribute__((section(".init_array"),
               used)) void (*const g_capture)(int, char**, char**) = &capture_command_line;

}  // namespace

std::string executable_directory() {
  const std::string exe = process_path();
  if (exe.empty()) return {};
  // The kernel's path is absolute and has its links resolved already; resolving it again only
  // settles what changed since the program started. A folder on the way that this user may not
  // enter (a build below /root, run by a child that dropped to nobody) cannot be resolved, and the
  // path as read is then the best answer there is.
  const kelv::filesystem::path folder = kelv::filesystem::path(exe).parent_path();
  std::error_code ec;
  const kelv::filesystem::path resolved = kelv::filesystem::canonical(folder, ec);
  return ec ? folder.string() : resolved.string();
}

std::string process_name() {
  if (g_argc < 1 || !g_argv || !g_argv[0]) return {};
  return kelv::filesystem::path(g_argv[0]).stem().string();
}

std::string process_path() {
  std::string path = kelv::compat::current_executable_path();
  if (path.empty()) KELV_LOG_ERROR("Error while receiving the process path.\n");
  return path;
}

void restart(const std::function<void()>& callback) {
  const std::string exe = process_path();
  kelv::platform::Process copy(exe);
  for (int i = 1; i < g_argc && g_argv; ++i) copy.addArgument(g_argv[i]);
  if (exe.empty() || !copy.spawn(false, {})) {
    KELV_LOG_ERROR("Error while spawning child process.\n");
    return;
  }
  if (callback) callback();
}

void orderly_shutdown() { kelv::compat::cf::RunLoop::main()->stop(); }

void orderly_restart() { orderly_shutdown(); }

}  // namespace kelv::util::process
