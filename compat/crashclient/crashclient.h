#pragma once
// The application's crash-reporting client: one process-wide client with its scope, events,
// breadcrumbs, user feedback and the before-send and crashed-last-run hooks.
//
//   crashclient::start([](crashclient::options& o) { o.dsn = dsn; o.before_send = keep; });
//   auto id = crashclient::capture_message("failed", [](crashclient::scope& s) {
//     s.set_level(crashclient::level::error);
//   });
//
// Events are written as envelope files into the options' database folder and uploaded by a
// sender thread when `dsn` names a data source; without one nothing leaves the machine. Every
// event carries the calling thread's stack when `attach_stacktrace` is on. The automatic
// breadcrumbs, hang tracking and session tracking switches are kept but have no effect here.
//
// Hooks: `before_send` gets the very event object given to capture_event (so a second capture of
// one object can be told apart) and returns it, another event, or null to keep nothing; it runs
// on the capturing thread, without a lock held. After a start that found the previous run's crash
// marker, the crash event goes through `before_send` and then `on_crashed_last_run`, on a thread
// of the client, after `start` has returned. Every function may be called from any thread;
// nothing throws but std::bad_alloc.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelv::compat::crashclient {

// Severity levels as this client numbers them.
enum class level : int { debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// The id of an event that was not kept: 32 zeros.
extern const char kEmptyEventId[];

class event {
 public:
  explicit event(crashclient::level lvl = crashclient::level::error);
  ~event();
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  // 32 lower-case hexadecimal digits, fixed at construction.
  std::string event_id() const;
  crashclient::level level() const;
  void set_level(crashclient::level lvl);
  void set_message(const std::string& text);
  void set_exception(const std::string& type, const std::string& value);
  // `json` must be JSON text; other text is kept as a string.
  void set_extra(const std::string& key, const std::string& json);
  // The event as a JSON object text (the form it is sent in).
  std::string serialize() const;

 private:
  friend struct event_access;
  struct impl;
  std::unique_ptr<impl> m_impl;
};
using event_ptr = std::shared_ptr<event>;

struct user {
  std::string user_id;
  std::string username;
  std::string email;
};

struct breadcrumb {
  crashclient::level level = crashclient::level::info;
  std::string category = "default";
  std::string message;
  std::string type = "default";
};

// What one capture adds to its event: a level and files.
class scope {
 public:
  void set_level(crashclient::level lvl);
  void clear_attachments();
  void add_attachment(const std::string& path);

 private:
  friend struct event_access;
  bool m_has_level = false;
  crashclient::level m_level = crashclient::level::error;
  std::vector<std::string> m_attachments;
};

struct options {
  std::string dsn;
  bool debug = false;
  std::string release_name;
  std::string environment;
  bool enable_crash_handler = true;
  bool enable_auto_breadcrumb_tracking = true;  // kept only
  bool attach_stacktrace = true;
  bool enable_app_hang_tracking = true;      // kept only
  bool enable_auto_session_tracking = true;  // kept only
  // Where envelopes and the crash marker live; "" for "crashclient" in the caller's private
  // temporary folder.
  std::string database_path;
  std::chrono::milliseconds shutdown_timeout{2000};
  std::function<event_ptr(const event_ptr&)> before_send;
  std::function<void(const event_ptr&)> on_crashed_last_run;
};

// Starts the client (closing a running one first); false, with nothing started, when the
// database folder cannot be used.
bool start(const std::function<void(options&)>& configure);
// Flushes for at most the shutdown timeout and stops the client; waits for the crash delivery.
void close();
bool is_enabled();
// The options the running client was started with (defaults when none runs).
options current_options();

// Whether the previous run on this database folder ended by a fatal signal.
bool crashed_last_run();
void set_user(const user& who);
void add_breadcrumb(const breadcrumb& crumb);
void set_tag(const std::string& key, const std::string& value);

// The event's id, or kEmptyEventId when nothing was kept (no client, dropped by before_send,
// spool full).
std::string capture_event(const event_ptr& captured,
                          const std::function<void(scope&)>& configure = {});
// Captures a message event (level info unless the scope sets one).
std::string capture_message(const std::string& message,
                            const std::function<void(scope&)>& configure = {});
// A "user_report" for `event_id` (also the empty id) with the comments.
void capture_user_feedback(const std::string& event_id, const std::string& comments);

}  // namespace kelv::compat::crashclient
