/*
 * Quits a running application and starts it again from a thread whose object frees itself.
 * restart_application allocates the object and Create starts the thread; Run does the work and
 * finally posts a job that joins the thread and deletes the object. The object must therefore live
 * on the heap, and its creator must not touch it once Create has returned true.
 */
#include "workspace/restart.h"

#include <atomic>
#include <future>

#include "compat/appkit/workspace.h"
#include "compat/core/thread_name.h"
#include "concurrent/dp_queue.h"
#include "log/log.h"

namespace kelv::util::platform {
namespace {

namespace appkit = kelv::compat::appkit;

constexpr std::chrono::milliseconds kPollInterval{50};

// Atomic because the setter may run while a restart thread reads it. A restart loads it once,
// after asking the application to quit, so a later change does not affect that wait.
std::atomic<std::chrono::milliseconds::rep> g_wait_limit_ms{30000};

}  // namespace

std::chrono::milliseconds set_restart_wait_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_wait_limit_ms.exchange(limit.count()));
}

RestartThread::RestartThread(std::string bundle_path) : m_path(std::move(bundle_path)) {}

RestartThread::~RestartThread() {
  KELV_LOG_DEBUG("~RestartThread() - we are being killed (yeah)\n");
  // Destroying a std::thread that is still joinable would end the process; after Wait has joined
  // it, this does nothing.
  if (m_thread.joinable()) m_thread.detach();
}

bool RestartThread::Create() {
  // Run() may hand this object to the cleanup job at once; the job must see m_thread assigned.
  std::promise<void> assigned;
  try {
    m_thread = std::thread([this, ready = assigned.get_future()] {
      ready.wait();
      kelv::compat::set_thread_name("RestartThread");
      Run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  assigned.set_value();
  return true;
}

void RestartThread::Wait() {
  // A thread cannot join itself, so a call from Run's own thread returns at once.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void RestartThread::Run() {
  KELV_LOG_DEBUG("RestartThread (%s) begin...\n", m_path.c_str());
  for (const auto& application : appkit::running_applications()) {
    KELV_LOG_DEBUG("-- checking application: %s\n", application.executable_path.c_str());
    // The empty test keeps processes without a bundle from matching an empty m_path.
    if (application.bundle_path.empty() || application.bundle_path != m_path) continue;
    appkit::terminate(application);
    const auto limit = std::chrono::milliseconds(g_wait_limit_ms.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = true;
    // With a limit of 30000 ms and pauses of 50 ms, the loop sleeps about 600 times at most.
    while (!appkit::is_terminated(application)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ended = false;
        break;
      }
      KELV_LOG_DEBUG("Waiting for %s to be terminated ...\n", m_path.c_str());
      std::this_thread::sleep_for(kPollInterval);
    }
    if (ended) {
      KELV_LOG_DEBUG("Restarting application %s\n", m_path.c_str());
      appkit::launch_application(m_path, {});
    } else {
      KELV_LOG_WARN("%s did not quit within %lld ms; it is not restarted\n", m_path.c_str(),
                    static_cast<long long>(limit.count()));
    }
    break;
  }
  KELV_LOG_DEBUG("RestartThread (%s) ...end.\n", m_path.c_str());
  RestartThread* self = this;
  // The job joins before it deletes, so the members stay valid until Run has returned.
  kelv::concurrent::dpAsync([self](bool) {
    KELV_LOG_DEBUG("-- RestartThread waiting to finish...\n");
    self->Wait();
    KELV_LOG_DEBUG("-- RestartThread has finished.\n");
    delete self;
  });
}

void restart_application(const std::string& path) {
  KELV_LOG_DEBUG("Restart application at path: %s\n", path.c_str());
  auto* thread = new RestartThread(path);
  // Without a thread no cleanup job will ever be posted, so the object is deleted here.
  if (!thread->Create()) delete thread;
}

}  // namespace kelv::util::platform
