#pragma once
// Lets the suite's background processes restart each other. Each taking part creates one
// ProcessRestarter with its own type and listens: a thread of its own observes the distributed
// notification named after that type. A process that must be restarted posts its partner's
// notification with its own type in "componend_id"; the partner kills every process carrying the
// requester's process name, at most restart_limit() times in one restart window. Starting the
// killed process again is left to whatever supervises it.
//
// Requests are honoured only from processes whose executable is signed with the suite's own
// identity (kelv::api::IsInternalClient on the sender's /proc/<pid>/exe); others are logged at
// warn level and not counted.
//
// Threads: listen_channel, stop_listening, request_restart and send_restart_request may be
// called from any thread; kill_process and is_restart_possible run on the listening thread (or
// the caller's, in tests) and are not locked. One listening restarter per process.
// Throws: request_restart and resolve_restarter std::out_of_range for a type without partner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "utils/singleton.h"

namespace kelv::diagnostic {

class ProcessRestarter : public kelv::util::singleton<ProcessRestarter> {
 public:
  enum ProcessType : int { backend = 0, updater = 1, app_broker = 2 };

  using clock_function = std::function<std::chrono::system_clock::time_point()>;

  static constexpr const char* k_notification_prefix = "kelvora.pilvex.component_";
  static constexpr const char* k_user_info_key = "componend_id";
  static constexpr std::uint16_t k_restart_limit = 3;

  // The length of a restart window (3 hours unless set) and the clock it is measured on (the
  // system clock unless set). Process-wide; meant for tests, which restore the defaults.
  static std::chrono::microseconds restart_window();
  static void set_restart_window(std::chrono::microseconds window);
  static void set_clock(clock_function clock);

  explicit ProcessRestarter(ProcessType type);
  // Stops listening; an exception from that ends the process.
  ~ProcessRestarter() override;

  void perform_startup() override {}
  void perform_shutdown() override {}

  // Starts the listening thread; false (with a warn line) when already listening. Returns once
  // the thread's run loop is known, so a stop right after it ends the thread.
  bool listen_channel();
  // Stops the listening thread and waits for it; a warn line when not listening.
  void stop_listening();

  // Posts the restart request of this process to its restarter; true once posted.
  bool request_restart();
  void send_restart_request(ProcessType target);
  ProcessType resolve_restarter() const;

  // Handles one received request: counts it against the limit, then kills every process with
  // the name of `type`. True when at least one was killed.
  bool kill_process(ProcessType type);
  // The limit alone; counts the restart it grants.
  bool is_restart_possible();

  static std::string get_process_name(ProcessType type);
  static std::string form_observable_name(ProcessType type);

 private:
  // Signals `observing` once the loop is remembered and the observer added.
  void listening_routine(std::promise<void>* observing);
  void stop_native();
  bool check_restart_window();

  ProcessType m_type;
  std::mutex m_mutex;
  bool m_listening = false;
  std::thread m_thread;
  std::uint16_t m_restart_count = 0;
  std::chrono::system_clock::time_point m_first_restart_time{};
};

}  // namespace kelv::diagnostic
