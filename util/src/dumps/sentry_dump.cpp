/*
 * Builds one diagnostic archive in a fixed sequence: choose the file names, clear old files if
 * asked, sample the process, pack what exists, then delete the packed inputs. The sampling step
 * starts an external tool and waits for it, but reports success even when the tool fails, so the
 * archive step relies on which files exist and not on that result. The steps share no state except
 * the files in the dump folder. The clean-up can also be called by itself and then works on the
 * whole folder, whichever origin or reason its files came from.
 */
#include "dumps/sentry_dump.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "compat/core/host.h"
#include "dalvo/paths.h"
#include "filesystem/directory.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "logging_archive/archive_files.h"

// The tool receives this process's environment through posix_spawn.
extern char** environ;

namespace kelv::util::platform {

namespace {

namespace fs = kelv::filesystem;
using kelv::configuration::paths;

constexpr char kSamplingTool[] = "/usr/bin/sample";
constexpr char kSamplingSeconds[] = "1";

// The invocation as one line for the log; the quotes only make the line readable, nothing parses
// it.
std::string describe(const std::vector<std::string>& args, const std::string& meta_path) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    if (arg.find_first_of(" \t;&|<>$`'\"\\") == std::string::npos) {
      line += arg;
    } else {
      line += '"' + arg + '"';
    }
  }
  return line + " > \"" + meta_path + "\" 2>&1";
}

// The paths of one dump. The archive is the result that stays; the other three are possible inputs
// and are removed after packing.
struct dump_files {
  std::string sample;
  std::string meta;
  std::string archive;
  std::string process_logs;
};

}  // namespace

bool create_sentry_dump(const std::string& origin, const std::string& reason, bool remove_old) {
  if (origin.empty()) {
    KELV_LOG_WARN("An empty origin string has been provided\n");
    return false;
  }
  // Pointers postpone the path calls to the try block below, where a filesystem_error from them
  // can be caught.
  std::string (*sample_file)(const std::string&) = nullptr;
  std::string (*meta_file)(const std::string&) = nullptr;
  if (origin == "backend") {
    sample_file = &paths::dump_agent_sample_file;
    meta_file = &paths::dump_agent_sample_meta_file;
  } else if (origin == "updater") {
    sample_file = &paths::dump_updater_sample_file;
    meta_file = &paths::dump_updater_sample_meta_file;
  } else if (origin == "voice") {
    sample_file = &paths::dump_voice_sample_file;
    meta_file = &paths::dump_voice_sample_meta_file;
  } else {
    KELV_LOG_WARN("Unsupported origin has been provided: %s\n", origin.c_str());
    return false;
  }

  // Every name lies in the temporary folder, whose query may fail; a dump without names is no dump,
  // and the callers are watchdog threads that must not see the exception.
  dump_files files;
  try {
    files.sample = sample_file(reason);
    files.meta = meta_file(reason);
    files.archive = paths::dump_zip_file(reason);
    // Asked for with high_cpu_str whatever the reason, so that an archive left in place is found
    // and removed by any dump.
    files.process_logs = paths::dump_process_logs_archive_path(high_cpu_str);
  } catch (const fs::filesystem_error& e) {
    KELV_LOG_ERROR("An exception has been occurred during dump directory creation: %s\n", e.what());
    return false;
  }

  // Runs before sampling and passes true, so files younger than an hour survive, including
  // archives of recent dumps.
  if (remove_old) delete_sentry_dump(true);

  try {
    fs::create_directories(paths::dump_folder());
  } catch (const fs::filesystem_error& e) {
    // Only logged; the existence checks after the sampling decide what can be archived.
    KELV_LOG_ERROR("An exception has been occurred during dump directory creation: %s\n", e.what());
  }

  // False here means an empty path. A tool that did not start or ended with an error still gives
  // true.
  if (!write_current_process_dump_into_file(files.sample, files.meta)) {
    KELV_LOG_WARN("Failed to write current process dumps\n");
    return false;
  }

  std::vector<std::string> inputs;
  std::error_code ec;
  if (fs::exists(files.sample, ec)) inputs.push_back(files.sample);
  if (fs::exists(files.meta, ec)) inputs.push_back(files.meta);
  const bool process_logs_exist = fs::exists(files.process_logs, ec);
  // The process logs join the archive for the high_cpu reason alone, though their existence is
  // tested for each reason because the removal below needs it.
  if (process_logs_exist && reason == high_cpu_str) inputs.push_back(files.process_logs);
  if (inputs.empty()) {
    KELV_LOG_WARN("Nothing to add to the dump archive\n");
    return true;
  }

  // The inputs have to stay on disk until this call returns, so their removal comes after it.
  kelv::util::logging::archive_files(inputs, files.archive, "");

  try {
    // One try block covers the removals: if the first throws, the others are skipped, and the dump
    // still counts as made.
    fs::remove(files.sample);
    fs::remove(files.meta);
    // Removed whatever the reason: only a "high_cpu" dump carries it, no other dump keeps it.
    if (process_logs_exist) fs::remove(files.process_logs);
  } catch (const fs::filesystem_error& e) {
    KELV_LOG_ERROR("An exception has been occurred during dump files removal: %s\n", e.what());
  }
  return true;
}

void delete_sentry_dump(bool only_old) {
  try {
    const fs::path folder = paths::dump_folder();
    if (!fs::exists(folder) || !fs::is_directory(folder)) return;

    // Advancing reports through the error code: another process or thread may empty the folder
    // meanwhile, and the callers must never see an exception from the clean-up.
    std::error_code advance_error;
    for (fs::directory_iterator it(folder), end; it != end; it.increment(advance_error)) {
      const fs::directory_entry entry = *it;
      if (entry.is_directory()) continue;
      if (only_old) {
        // Age since the last write, cut to whole seconds: 3599 s is 59.98 minutes and the file
        // stays, 3600 s is 60.0 and it goes. A write time in the future gives a negative age and
        // also stays.
        const auto age = std::chrono::system_clock::now() - entry.last_write_time();
        const double minutes =
            static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(age).count()) /
            60.0;
        if (minutes < 60.0) continue;
      }
      fs::remove(entry.get_path());
    }
    // An advance failure lands in the error code instead of being thrown, so it has to be looked
    // at after the loop.
    if (advance_error) {
      KELV_LOG_INFO("An exception has been occurred during reports removal: %s\n",
                    advance_error.message().c_str());
    }
  } catch (const fs::filesystem_error& e) {
    KELV_LOG_INFO("An exception has been occurred during reports removal: %s\n", e.what());
  }
}

bool write_current_process_dump_into_file(const std::string& sample_path,
                                          const std::string& meta_path) {
  if (sample_path.empty()) {
    KELV_LOG_WARN("An empty dump path string has been provided\n");
    return false;
  }
  if (meta_path.empty()) {
    KELV_LOG_WARN("An empty meta path string has been provided\n");
    return false;
  }

  const std::string tool = kelv::compat::tool_path(kSamplingTool);
  // Order matters to the tool: process id, duration in seconds, then the report path after -file.
  // The vector must not change from here on, because argv points into its strings.
  const std::vector<std::string> args{tool, std::to_string(::getpid()), kSamplingSeconds, "-file",
                                      sample_path};
  KELV_LOG_INFO("System command to query the process snapshot: %s\n",
                describe(args, meta_path).c_str());

  std::vector<char*> argv;
  // posix_spawn wants non-const pointers but does not modify the strings, which makes the cast
  // acceptable.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // The null pointer marks the end of the argument list for posix_spawn.
  argv.push_back(nullptr);

  // Both output streams go to the meta file, opened in the child before the tool starts; a link
  // at its place fails the start instead of being written through.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, meta_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  // File actions run in the order they were added. Placed before the open, this would tie standard
  // error to the inherited output instead of the meta file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = 0;
  // posix_spawn returns the error number itself, which is why strerror below gets this value and
  // not errno.
  const int spawned = ::posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  // Stays -1 when there is no wait status to report. Otherwise the raw waitpid status is logged,
  // so an exit code of 1 appears as 256.
  int status = -1;
  if (spawned != 0) {
    KELV_LOG_ERROR("Failed to start the sampling tool %s: %s\n", tool.c_str(),
                   std::strerror(spawned));
  } else {
    // A signal can interrupt the wait with EINTR, which calls for another try; a completed wait
    // also reaps the child.
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
  }
  KELV_LOG_INFO("Process sampling result: %d\n", status);
  return true;
}

}  // namespace kelv::util::platform
