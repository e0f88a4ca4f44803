#pragma once
// Single-instance control: instances of one application, in any user session of the machine, ask
// each other to come to the front ("activate") or to quit ("shutdown") through the distributed
// notification "com.kelv.pilvex.<name>", and an instance can tell whether another copy of its
// executable already runs.
//
// Requests arrive on the main run loop once listen_for_requests was called, the poster's own
// included; a "shutdown" is obeyed only when it comes from a process of the same user or of root
// (as the kernel reports the sender), while "activate" is open to everyone. The object is made,
// used and destroyed on the main thread. An object that never listens may be made, used and
// destroyed on any one thread instead: posting a request only sends datagrams, and such an
// object holds no observer for the main loop to call.

#include <functional>
#include <memory>
#include <string>

namespace kelv::util {

class process_control {
 public:
  class impl;

  explicit process_control(const std::string& name);
  virtual ~process_control();
  process_control(const process_control&) = delete;
  process_control& operator=(const process_control&) = delete;

  static std::unique_ptr<process_control> create_process_controller(const std::string& name);

  // Clears the lockdown flag; always true.
  bool initialize();
  // False when another running application has this process's executable path.
  bool is_first_instance();
  // Never set on this platform.
  bool is_under_lockdown();
  // Keeps copies of the callbacks (replacing earlier ones) and starts observing requests.
  void listen_for_requests(const std::function<void()>& shutdown_callback,
                           const std::function<void()>& activate_callback);
  void activate_other_instance();
  void shutdown_other_instances();
  // Nothing to do on this platform.
  void global_lockdown();
  void global_lockdown_end();

 private:
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelv::util
