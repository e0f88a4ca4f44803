/*
 * Finds the core installer of the updater's next build, checks its executable and runs it as a job
 * on the main run loop. The pipeline supplies the next depository, find_installer fills a Process
 * from it, and checked_executable opens the program and later spawns it. Each stage needs the one
 * before, and a failure in finding or checking ends the call before any job is queued.
 */
#include "installer/src/updater_launch.h"

#include <memory>
#include <string>

#include "dispatcher/dispatcher.h"
#include "installer/src/checked_executable.h"
#include "installer/src/installer.h"
#include "installer/src/pipeline_defaults.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline.h"
#include "process/process.h"

namespace kelv::installer {

bool launch_updater_install(bool autoMode) {
  return launch_updater_install_with_argument(nullptr, autoMode);
}

bool launch_updater_install_with_argument(const char* argument, bool autoMode) {
  KELV_LOG_INFO("Launching updater installer...\n");
  kelv::protocol::updates::Depository next;
  {
    // The pipeline lives only in this block; the depository is copied out, so the steps below do
    // not keep it open.
    kelv::pipeline::pipeline updates(kelv::pipeline::default_configuration({}, nullptr));
    next = updates.next_depository();
  }

  auto process = std::make_shared<kelv::platform::Process>();
  if (!find_installer(next, process.get())) return false;

  std::string why;
  std::shared_ptr<const checked_executable> program =
      checked_executable::open(process->getPath(), false, &why);
  if (!program) {
    KELV_LOG_ERROR("The program is refused: %s\n", why.c_str());
    KELV_LOG_ERROR(
        "Updater installer cannot be launched due to certificate validation failure! Executable: "
        "'%s'\n",
        process->getPath().c_str());
    return false;
  }

  // Order matters on the command line: the manifest's arguments are already in place, then
  // `argument`, then "--auto".
  if (argument != nullptr) process->addArgument(argument);
  if (autoMode) process->addArgument("--auto");
  KELV_LOG_INFO(" running [%s]...\n", process->buildCommandLine().c_str());

  // The job holds both pointers by value, so the process description and the opened program live
  // as long as the job. If spawn fails, wait is not called.
  auto job = std::make_shared<kelv::platform::Job>(
      [process, program] { return program->spawn(*process) && process->wait(); });
  kelv::platform::Dispatcher::getInstance()->processAsync(job, true);
  return true;
}

}  // namespace kelv::installer
