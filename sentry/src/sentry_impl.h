#pragma once
// The engine behind the crash-reporting facade: consent, the native client's start and stop,
// the queues for what arrives before the client runs, sampling, the event hook, extra data,
// attachments and the manual error report.
//
// Locking: one writer lock serialises the consent answer, opt-in changes, breadcrumbs, the
// extra/send/remove sequence of events, starting, stopping and destruction. Scrubbing and event
// construction run before it is taken; `register_user`, `add_json_attachment` and the copying of
// `manual_event_begin` take none (providers are registered before reporting begins).
//
// Ownership: every event value that reaches the sending step leaves it exactly once (captured by
// the client, kept in the pending queue, or released); pending breadcrumbs belong to their queue
// until the client takes them. Extra-data providers run on threads of their own for at most
// `provider_time_limit()` each while the lock is held; a provider that never returns keeps its
// thread, never the caller.
//
// Throws: starting the client (on consent) throws kelv::filesystem::filesystem_error when the
// database folder cannot be made or its path holds a link (nothing is started, the queues stay);
// the sending step throws std::system_error "thread constructor failed" when a provider thread
// cannot be made.

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_map>

#include "compat/crashclient/sentry.h"
#include "filesystem/path.h"
#include "sentry/src/level.h"
#include "sentry/src/sentry.h"
#include "utils/reference_counter.h"
#include "utils/rw_lock.h"

namespace kelv {
class SysReport;
}
namespace kelv::protocol::crash_reporting {
class Status;
}

namespace kelv::crash_reporting {

class sentry::impl {
 public:
  struct sentry_level_event_t {
    level_t level;
    sentry_value_t event;
  };
  using json_provider = std::function<nlohmann::json()>;

  impl(const std::string& dsn, std::function<void(const char*)> event_hook,
       const kelv::filesystem::path& handler_path, const std::string& release,
       const std::string& app_session_id, kelv::SysReport* report);
  virtual ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void startup();
  void register_user(const std::string& user_name);
  void on_opt_in_changed(bool opted_in);
  void breadcrumb(level_t level, const std::string& category, const std::string& message);
  void simple_event(level_t level, const std::string& transaction, const std::string& message,
                    const std::string& data_name, const nlohmann::json& data);
  void exception_event(level_t level, const std::string& module, const std::string& type,
                       const std::string& message, const std::string& data_name,
                       const nlohmann::json& data);

  std::list<kelv::filesystem::path> get_attachments();
  void add_json_attachment(const std::string& name, json_provider provider);
  std::list<kelv::filesystem::path> manual_event_begin();
  void manual_event_end(bool opted_in);

  static std::string scrub_string(const std::string& text);
  sentry_value_t json_to_sentry_value(const nlohmann::json& value) const;
  sentry_level_t level_to_sentry_level(level_t level) const;
  static const char* level_to_cstr(level_t level);

  // How long the sending step waits for one provider (1 s); tests may change it.
  static std::chrono::milliseconds provider_time_limit();
  static std::chrono::milliseconds set_provider_time_limit(std::chrono::milliseconds limit);

  // Pending queue lengths, for tests and diagnostics (takes the lock).
  std::size_t pending_breadcrumbs();
  std::size_t pending_events();

 private:
  // Null: the reply did not unpack into a status.
  void _on_status(const kelv::protocol::crash_reporting::Status* status);
  void _initialize_sentry(const std::string& dsn);
  void _shutdown_sentry();
  void _breadcrumb(level_t level, const std::string& category, const std::string& message);
  void _send_event(level_t level, const sentry_value_t& event);
  void _send_with_data(level_t level, sentry_value_t event, const std::string& data_name,
                       const nlohmann::json& data);
  void _append_extra_json();
  nlohmann::json _load_system_info();

  std::string m_dsn;
  kelv::util::rw_lock m_lock;
  bool m_started = false;
  std::deque<sentry_level_event_t> m_pending_events;
  std::deque<sentry_value_t> m_pending_breadcrumbs;
  std::size_t m_max_pending_events = 10;
  kelv::util::reference_counter m_in_flight;
  bool m_opted_in = false;
  std::unordered_map<std::string, json_provider> m_providers;
  std::mt19937 m_generator;
  std::uniform_real_distribution<double> m_distribution{0.0, 1.0};
  std::unique_ptr<kelv::SysReport> m_report;
  std::function<void(const char*)> m_event_hook;
  kelv::filesystem::path m_database;
  kelv::filesystem::path m_handler_path;
  std::string m_release;
  std::string m_app_session_id;
};

}  // namespace kelv::crash_reporting
