/*
 * Sends and receives small JSON commands between instances over a distributed notification whose
 * name doubles as its object. The public class forwards to impl, which posts a command or keeps
 * one observer that hands each arriving command to control_function. That function parses the
 * text, checks the sender where the command needs it, and runs the stored callback. Detecting
 * another instance is separate: it compares executable paths among the running applications and
 * sends nothing.
 */
#include "process_control/process_control.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "compat/appkit/running_applications.h"
#include "compat/foundation/distributed_notifications.h"
#include "dalvo/paths.h"
#include "log/log.h"
#include "process/current_process.h"

namespace kelv::util {

namespace foundation = kelv::compat::foundation;

class process_control::impl {
 public:
  explicit impl(const std::string& name)
      : m_notification_name(kelv::configuration::paths::product_bundle_prefix() + name) {}
  virtual ~impl() = default;

  void post(const char* command) {
    // The double braces make an object, so "activate" is sent as {"cmd":"activate"};
    // control_function ignores anything that is not an object.
    const nlohmann::json request = {{"cmd", command}};
    foundation::DistributedNotificationCenter::default_center().post(
        m_notification_name, m_notification_name, request.dump());
  }

  void listen(const std::function<void()>& shutdown, const std::function<void()>& activate) {
    // Both callbacks are stored before the observer check, so a later call replaces them while the
    // first observation goes on.
    m_shutdown_callback = shutdown;
    m_activate_callback = activate;
    // One observation however often this is called, so a request calls back once.
    if (m_forwarder) return;
    m_forwarder = foundation::DistributedNotificationCenter::default_center().add_observer(
        m_notification_name, m_notification_name,
        [this](const foundation::DistributedNotification& notification) {
          control_function(notification);
        });
    if (!m_forwarder) {
      KELV_LOG_ERROR("Cannot listen for '%s' requests.\n", m_notification_name.c_str());
    }
  }

  void control_function(const foundation::DistributedNotification& notification) {
    KELV_LOG_INFO("Entering control function...\n");
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends at the next line instead of throwing into the run loop.
    const nlohmann::json info = nlohmann::json::parse(notification.user_info_json, nullptr, false);
    if (!info.is_object()) return;
    const auto cmd = info.find("cmd");
    // The type is checked before the comparison, so {"cmd":5} is dropped like a missing command.
    // An unknown string matches neither branch below and does nothing.
    if (cmd == info.end() || !cmd->is_string()) return;
    if (*cmd == "activate") {
      if (m_activate_callback) m_activate_callback();
    } else if (*cmd == "shutdown") {
      // Only the same user or root may make an instance quit.
      if (notification.sender_uid != ::geteuid() && notification.sender_uid != 0) {
        KELV_LOG_WARN("Refused a shutdown request from user %u (process %d).\n",
                      static_cast<unsigned>(notification.sender_uid),
                      static_cast<int>(notification.sender_pid));
        return;
      }
      if (m_shutdown_callback) m_shutdown_callback();
    }
  }

  std::string m_notification_name;
  std::function<void()> m_shutdown_callback;
  std::function<void()> m_activate_callback;
  bool m_lockdown = false;
  // Declared last so that it is destroyed first: its handler captures this and reads the callbacks
  // above, which must still exist while it is registered.
  std::unique_ptr<foundation::NotificationObserver> m_forwarder;
};

process_control::process_control(const std::string& name) : m_impl(std::make_unique<impl>(name)) {}

process_control::~process_control() = default;

std::unique_ptr<process_control> process_control::create_process_controller(
    const std::string& name) {
  return std::make_unique<process_control>(name);
}

bool process_control::initialize() {
  m_impl->m_lockdown = false;
  return true;
}

bool process_control::is_first_instance() {
  const pid_t self = ::getpid();
  const std::string path = kelv::util::process::process_path();
  // Without a path there is nothing to compare, so the process counts as first and is not kept
  // from starting.
  if (path.empty()) return true;
  for (const auto& application : kelv::compat::appkit::running_applications()) {
    // The list may contain this process, hence the pid test. Paths compare as text, so a copy of
    // the program in another folder does not count as another instance.
    if (application.executable_path == path && application.pid != self) return false;
  }
  return true;
}

bool process_control::is_under_lockdown() { return m_impl->m_lockdown; }

void process_control::listen_for_requests(const std::function<void()>& shutdown_callback,
                                          const std::function<void()>& activate_callback) {
  m_impl->listen(shutdown_callback, activate_callback);
}

void process_control::activate_other_instance() { m_impl->post("activate"); }

void process_control::shutdown_other_instances() { m_impl->post("shutdown"); }

void process_control::global_lockdown() {}

void process_control::global_lockdown_end() {}

}  // namespace kelv::util
