#pragma once
// One crash-reporting client: options, scope, spool, upload and the crash marker. Both faces
// (the C functions and kelv::compat::crashclient) hold one of these each.
//
// The scope (user, tags, extras, the newest 100 breadcrumbs) is copied into every event at
// capture; the event's own members win. Captured events become envelope files in the spool; a
// sender uploads them when the options name a usable data source. The constructor throws
// std::runtime_error when the database folder cannot be used; nothing else throws but
// std::bad_alloc. Safe from any thread.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "compat/crashclient/detail/crash_marker.h"

namespace kelv::compat::crashclient::detail {

class sender;
class spool;

struct core_options {
  std::string dsn;
  std::string database_path;
  std::string release;
  std::string environment;
  std::string handler_path;  // recorded only
  bool debug = false;
  bool crash_handler = true;
  std::vector<std::string> attachments;  // added to every event
  std::chrono::milliseconds shutdown_timeout{2000};
  std::string client_name;  // the sdk name in events and the upload's authentication
};

class core {
 public:
  explicit core(core_options options);
  ~core();  // close()
  core(const core&) = delete;
  core& operator=(const core&) = delete;

  // Flushes for at most the shutdown timeout, stops the sender, leaves the crash handler.
  // Later captures keep nothing.
  void close();

  const core_options& options() const { return m_options; }

  // Scope. A null user removes it.
  void set_user(nlohmann::json user);
  void set_tag(const std::string& key, const std::string& value);
  void remove_tag(const std::string& key);
  void set_extra(const std::string& key, nlohmann::json value);
  void remove_extra(const std::string& key);
  void add_breadcrumb(nlohmann::json breadcrumb);

  // Adds the scope and the client's stamps (id when missing, timestamp, platform, release,
  // environment, sdk) to an event object.
  void apply_scope(nlohmann::json& event) const;
  // Writes the event with the options' attachments and `attachments` (files that cannot be read
  // are left out); gives its id, or the empty id when nothing was kept.
  std::string store(const nlohmann::json& event, const std::vector<std::string>& attachments);
  // Writes a "user_report" envelope for `event_id`.
  bool store_feedback(const std::string& event_id, const std::string& comments);

  // Whether the previous run of a client on this database folder ended by a fatal signal.
  bool crashed_last_run() const { return m_crash.has_value(); }
  // The previous run's crash as a fatal event, once; nothing afterwards or without a crash.
  std::optional<nlohmann::json> take_crash_event();

 private:
  bool write(const std::string& event_id, const std::string& payload_type,
             const std::string& payload, const std::vector<std::string>& attachments);

  core_options m_options;
  std::shared_ptr<spool> m_spool;
  std::unique_ptr<sender> m_sender;
  int m_marker_slot = -1;
  std::optional<crash_record> m_crash;
  bool m_crash_taken = false;

  mutable std::mutex m_mutex;
  bool m_closed = false;
  nlohmann::json m_user;
  nlohmann::json m_tags = nlohmann::json::object();
  nlohmann::json m_extras = nlohmann::json::object();
  std::deque<nlohmann::json> m_breadcrumbs;
};

}  // namespace kelv::compat::crashclient::detail
