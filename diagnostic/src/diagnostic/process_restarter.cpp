/*
 * Turns a distributed notification into the killing of the processes with a given name, limited to
 * a few grants per time window. The listening thread parses the payload, checks the sender's
 * executable and hands the requested type to kill_process, which consults the window before it
 * looks up the name. The asking side only posts its own type under the name formed from its
 * partner's. Window length, clock and current run loop are shared by all instances, each behind a
 * mutex, while the restart count belongs to one instance. The run loop must be published before a
 * stop can work, so listen_channel waits for its thread.
 */
#include "diagnostic/process_restarter.h"

#include <exception>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "api/code_signature.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/distributed_notifications.h"
#include "dalvo/paths.h"
#include "log/log.h"
#include "platform/processes.h"
#include "utils/threading.h"

namespace kelv::diagnostic {

namespace {

namespace cf = kelv::compat::cf;
namespace foundation = kelv::compat::foundation;

// app_broker has no entry, so at() in resolve_restarter throws for it.
const std::unordered_map<ProcessRestarter::ProcessType, ProcessRestarter::ProcessType> k_restarters{
    {ProcessRestarter::backend, ProcessRestarter::updater},
    {ProcessRestarter::updater, ProcessRestarter::backend}};

// 10,800,000,000 microseconds are 10,800 seconds, that is 3 hours.
constexpr std::chrono::microseconds k_default_window{10800000000LL};

std::mutex g_settings_lock;
std::chrono::microseconds g_window = k_default_window;
ProcessRestarter::clock_function g_clock;

std::chrono::system_clock::time_point now() {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // The replacement clock is called with g_settings_lock held, so it must not call the static
  // setters or restart_window, which take the same non-recursive mutex.
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// The run loop of the listening thread while it runs.
std::mutex g_loop_lock;
// One slot for the whole process: a second listening restarter would replace the first one's loop,
// and stop_native could no longer reach the first.
std::shared_ptr<cf::RunLoop> g_loop;

// Whether the sender of a notification runs a program signed with the suite's identity.
bool from_suite_process(const foundation::DistributedNotification& notification) {
  const std::string executable =
      kelv::util::platform::get_executable_path_by_process_id(notification.sender_pid);
  if (executable.empty()) return false;
  try {
    return kelv::api::IsInternalClient(executable);
  } catch (const std::exception& e) {
    // A check that throws counts as a refusal, and the exception does not reach the run loop.
    KELV_LOG_WARN("Cannot check the signature of %s: %s", executable.c_str(), e.what());
    return false;
  }
}

}  // namespace

std::chrono::microseconds ProcessRestarter::restart_window() {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  return g_window;
}

void ProcessRestarter::set_restart_window(std::chrono::microseconds window) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_window = window;
}

void ProcessRestarter::set_clock(clock_function clock) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_clock = std::move(clock);
}

ProcessRestarter::ProcessRestarter(ProcessType type) : m_type(type) {}

ProcessRestarter::~ProcessRestarter() {
  try {
    // A running thread must be joined here, because it uses this object and destroying a joinable
    // std::thread ends the process. On an idle restarter this only logs the warning.
    stop_listening();
  } catch (...) {
    std::terminate();
  }
}

bool ProcessRestarter::listen_channel() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_listening) {
    KELV_LOG_WARN("ProcessRestarter::listen_channel is already listening!");
    return false;
  }
  std::promise<void> remembered;
  auto ready = remembered.get_future();
  m_thread = std::thread([this, &remembered] { listening_routine(&remembered); });
  // The stopper must find the loop: wait until the thread has remembered it (and observes).
  ready.wait();
  m_listening = true;
  return true;
}

void ProcessRestarter::listening_routine(std::promise<void>* observing) {
  KELV_LOG_DEBUG("Started ProcessRestarter run_loop thread");
  try {
    utils::threading::SetThreadName("ProcessRestarter run_loop thread");
  } catch (const std::exception&) {
  }
  // Asked for on this thread, since the current loop is that of the calling thread.
  const auto loop = cf::RunLoop::current();
  {
    std::lock_guard<std::mutex> guard(g_loop_lock);
    g_loop = loop;
  }
  const std::string name = form_observable_name(m_type);
  auto observer = foundation::DistributedNotificationCenter::default_center().add_observer(
      name, "",
      [this](const foundation::DistributedNotification& notification) {
        // The payload {"componend_id":0} asks for backend. Text that is not JSON, not an object or
        // without a number under the key is dropped with no log line and is not counted.
        int requested = 0;
        try {
          const auto info = nlohmann::json::parse(notification.user_info_json);
          if (!info.is_object()) return;
          const auto found = info.find(k_user_info_key);
          if (found == info.end() || !found->is_number()) return;
          requested = found->get<int>();
        } catch (const nlohmann::json::exception&) {
          return;
        }
        // Checked before kill_process, which counts a request even when it kills nothing; a
        // refused sender would otherwise use up the window.
        if (!from_suite_process(notification)) {
          KELV_LOG_WARN("Ignored a restart request from process %d, which is not a suite program",
                        static_cast<int>(notification.sender_pid));
          return;
        }
        kill_process(static_cast<ProcessType>(requested));
      },
      loop);
  KELV_LOG_DEBUG("Added shutdown observer for distributed notification center with the name %s",
                 name.c_str());
  // From here listen_channel may return and its promise be gone, so `observing` must not be used
  // below.
  observing->set_value();
  // An empty source keeps the loop waiting until it is stopped.
  auto source = cf::RunLoopSource::create([] {});
  loop->add_source(source, cf::kDefaultMode);
  loop->run();
  loop->remove_source(source, cf::kDefaultMode);
  source->invalidate();
  {
    std::lock_guard<std::mutex> guard(g_loop_lock);
    g_loop.reset();
  }
  // The callback holds `this`, so the observer goes before the thread ends and stop_listening's
  // join lets the object be destroyed.
  if (observer) observer->remove();
  KELV_LOG_DEBUG("Finished ProcessRestarter run_loop thread");
}

void ProcessRestarter::stop_native() {
  std::lock_guard<std::mutex> guard(g_loop_lock);
  if (g_loop) g_loop->stop();
}

void ProcessRestarter::stop_listening() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_listening) {
    KELV_LOG_WARN("ProcessRestarter::stop_listening is not working!");
    return;
  }
  // The loop is stopped before the join, which would otherwise wait forever. m_mutex stays held
  // meanwhile, so the listening thread must not take it; kill_process does not.
  stop_native();
  m_listening = false;
  if (m_thread.joinable()) m_thread.join();
}

bool ProcessRestarter::request_restart() {
  send_restart_request(resolve_restarter());
  return true;
}

void ProcessRestarter::send_restart_request(ProcessType target) {
  // The name says who is to act and the payload who is to be killed: backend posts
  // {"componend_id":0} as "kelvora.pilvex.component_1", which the updater observes.
  const nlohmann::json info{{k_user_info_key, static_cast<int>(m_type)}};
  foundation::DistributedNotificationCenter::default_center().post(form_observable_name(target), "",
                                                                   info.dump());
}

ProcessRestarter::ProcessType ProcessRestarter::resolve_restarter() const {
  return k_restarters.at(m_type);
}

// Grants a restart and counts it, or refuses and changes nothing. With the limit of 3 and a 3 hour
// window, grants at 0:00, 1:00 and 2:00 make a request at 2:59 fail; one at exactly 3:00 starts a
// new window with a count of 1. The window's age is looked at only once the limit is reached.
bool ProcessRestarter::check_restart_window() {
  const auto current = now();
  if (m_restart_count == 0) {
    m_first_restart_time = current;
  } else if (m_restart_count >= k_restart_limit) {
    if (current - m_first_restart_time < restart_window()) return false;
    m_restart_count = 0;
    m_first_restart_time = current;
  }
  ++m_restart_count;
  return true;
}

bool ProcessRestarter::is_restart_possible() { return check_restart_window(); }

bool ProcessRestarter::kill_process(ProcessType type) {
  const int number = static_cast<int>(type);
  KELV_LOG_DEBUG("Received request to restart process %d", number);
  // Comes before the name lookup, so an unknown type or a name that no process carries also uses
  // up one restart.
  if (!check_restart_window()) {
    KELV_LOG_WARN("Current process can't restart %d", number);
    return false;
  }
  const std::string name = get_process_name(type);
  if (name.empty()) {
    KELV_LOG_ERROR("Failed to restart %d", number);
    return false;
  }
  const bool killed = !kelv::util::platform::kill(name).empty();
  KELV_LOG_DEBUG("Restart of process %d returned %d", number, killed ? 1 : 0);
  return killed;
}

std::string ProcessRestarter::get_process_name(ProcessType type) {
  using kelv::configuration::paths;
  switch (type) {
    case backend:
      return paths::backend_process_name();
    case updater:
      return paths::updater_process_name();
    case app_broker:
      return paths::app_broker_process_name();
  }
  // Reached by numbers outside the enum, which a notification can carry; kill_process takes the
  // empty name as a failure.
  return {};
}

std::string ProcessRestarter::form_observable_name(ProcessType type) {
  return k_notification_prefix + std::to_string(static_cast<int>(type));
}

}  // namespace kelv::diagnostic
