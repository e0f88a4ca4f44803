#include "process/current_process.h"

#include <unistd.h>

#include <string_view>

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
  return kelv::filesystem::canonical(kelv::filesystem::path(exe).parent_path()).string();
}

std::string process_name() {
  if (g_argc < 1 || !g_argv || !g_argv[0]) return {};
  return kelv::filesystem::path(g_argv[0]).stem().string();
}

std::string process_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 1) {
    KELV_LOG_ERROR("Error while receiving the process path.\n");
    return {};
  }
  std::string path(buffer, static_cast<std::size_t>(n));
  // An executable replaced or removed since it started is still the one running.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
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
