#pragma once
// Restarting another application without blocking the caller.
//
//   kelv::util::platform::restart_application("/Applications/X.app");
//
// A RestartThread of its own asks the first running application of that bundle to quit (SIGTERM),
// waits until it has ended, and starts the bundle again. An application that is not running is not
// started. An application that does not quit within the wait limit (30 s by default) is left
// running and not started again; a warning says so.
//
// Ownership: restart_application lets go of the thread object once it runs; the thread's last act
// posts a job to the shared "background" dispatch queue that joins the thread and deletes the
// object. Without that queue (not yet created, or shut down) the job is refused: the restart has
// happened, but the object is neither joined nor deleted. Nothing is reported to the caller and
// nothing throws but allocation.

#include <chrono>
#include <string>
#include <thread>

namespace kelv::util::platform {

class RestartThread {
 public:
  explicit RestartThread(std::string bundle_path);
  virtual ~RestartThread();
  RestartThread(const RestartThread&) = delete;
  RestartThread& operator=(const RestartThread&) = delete;

  // Starts the thread, named "RestartThread", running Run(); false when it could not start.
  bool Create();
  // Waits until Run() has returned.
  void Wait();

 protected:
  virtual void Run();

 private:
  std::string m_path;
  std::thread m_thread;
};

void restart_application(const std::string& path);

// How long a restart waits for the old instance to quit; returns the previous limit. Process-wide.
std::chrono::milliseconds set_restart_wait_limit(std::chrono::milliseconds limit);

}  // namespace kelv::util::platform
