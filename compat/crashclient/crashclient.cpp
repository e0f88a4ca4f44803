/*
 * Runs one crash-reporting client for the process and passes events to its core. start builds the
 * client and publishes it as a shared state; the other calls take their own shared_ptr to that
 * state, so a close on another thread cannot free it under them. A captured event gets its level,
 * stack trace and scope, then goes through before_send to the store. A crash of the last run takes
 * the same final steps on a thread of its own, which close or the exit hook waits for.
 */
#include "compat/crashclient/crashclient.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "compat/core/temp_dir.h"
#include "compat/core/thread_name.h"
#include "compat/crashclient/detail/core.h"
#include "compat/crashclient/detail/envelope.h"
#include "compat/crashclient/detail/stacktrace.h"
#include "log/log.h"

namespace kelv::compat::crashclient {

const char kEmptyEventId[] = "00000000000000000000000000000000";

namespace {

const char* level_text(level lvl) {
  switch (lvl) {
    case level::debug:
      return "debug";
    case level::info:
      return "info";
    case level::warning:
      return "warning";
    case level::fatal:
      return "fatal";
    // Covers level::error and any value outside the enumeration, matching the fallback of
    // level_from_text.
    default:
      return "error";
  }
}

level level_from_text(const std::string& text) {
  if (text == "debug") return level::debug;
  if (text == "info") return level::info;
  if (text == "warning") return level::warning;
  if (text == "fatal") return level::fatal;
  return level::error;
}

struct client_state {
  options settings;
  std::shared_ptr<detail::core> client;
  std::thread crash_delivery;
  std::mutex delivery_mutex;  // close(), the exit hook and the destructor may race to join
  std::condition_variable delivery_ended;
  bool delivering = false;  // under delivery_mutex

  // Waits for the crash delivery unless called on its own thread (a hook that ends the process),
  // which lets it go instead.
  void finish_delivery() {
    std::thread delivery;
    {
      // Moving the thread out under the lock gives it to exactly one of the racing callers; the
      // others find an empty thread and return at once. The join has to happen after the lock is
      // released, because deliver_crash takes the same mutex to finish.
      std::lock_guard lock(delivery_mutex);
      delivery = std::move(crash_delivery);
    }
    if (!delivery.joinable()) return;
    // A thread cannot join itself; std::thread::join would throw.
    if (delivery.get_id() == std::this_thread::get_id()) {
      delivery.detach();
    } else {
      delivery.join();
    }
  }

  // Destroying a std::thread that is still joinable would terminate the process.
  ~client_state() { finish_delivery(); }
};

std::mutex g_mutex;
std::shared_ptr<client_state> g_state;

// Holds g_mutex only while copying the pointer, so callers can run hooks afterwards without
// blocking others.
std::shared_ptr<client_state> state() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

}  // namespace

struct event::impl {
  // Guards both the data and the level.
  mutable std::mutex mutex;
  nlohmann::json data;
  // Kept apart from `data`; payload writes it over whatever "level" the data holds.
  crashclient::level lvl = crashclient::level::error;
};

// What the client needs of an event and a scope beyond their public faces.
struct event_access {
  // Returns a copy made under the lock, so the event may change while the payload is being stored.
  static nlohmann::json payload(const event& e) {
    std::lock_guard lock(e.m_impl->mutex);
    nlohmann::json data = e.m_impl->data;
    data["level"] = level_text(e.m_impl->lvl);
    return data;
  }
  template <typename Change>
  static void change(event& e, Change&& how) {
    // `how` runs with the event's mutex held, so it must not call the event's own methods: the
    // mutex is not recursive.
    std::lock_guard lock(e.m_impl->mutex);
    how(e.m_impl->data);
  }
  static void replace(event& e, nlohmann::json data) {
    std::lock_guard lock(e.m_impl->mutex);
    // Carries a level in the new data over to the event, since payload would otherwise overwrite
    // it with the old one. Without a text there, the event keeps the level it had.
    if (const auto found = data.find("level"); found != data.end() && found->is_string()) {
      e.m_impl->lvl = level_from_text(found->get<std::string>());
    }
    e.m_impl->data = std::move(data);
  }
  static bool has_level(const scope& s) { return s.m_has_level; }
  static crashclient::level scope_level(const scope& s) { return s.m_level; }
  static const std::vector<std::string>& attachments(const scope& s) { return s.m_attachments; }
};

namespace {

// before_send, then the spool; the id or the empty id.
std::string send(const client_state& current, const event_ptr& captured,
                 const std::vector<std::string>& attachments) {
  event_ptr kept = captured;
  // The hook may return the same event, another one or null, and null drops the event. The payload
  // is taken afterwards, so the hook's changes are stored.
  if (current.settings.before_send) kept = current.settings.before_send(captured);
  if (!kept) return kEmptyEventId;
  return current.client->store(event_access::payload(*kept), attachments);
}

// A client never closed still delivers the last run's crash: the delivery thread holds the state,
// so the state's destructor cannot wait for it at exit; this hook does. It is registered when a
// client first starts, after the statics its hooks use, so it runs before those go.
void finish_delivery_at_exit() {
  const auto current = state();
  if (!current) return;
  {
    std::unique_lock lock(current->delivery_mutex);
    // When a hook on the delivery thread ends the process, this runs on that very thread, and
    // waiting for itself would only use up the time.
    if (current->crash_delivery.get_id() == std::this_thread::get_id()) return;
    // A delivery still waiting past the shutdown time (on a dialog nobody will answer, say) is
    // left behind rather than holding the process.
    if (!current->delivery_ended.wait_for(lock, current->settings.shutdown_timeout,
                                          [&] { return !current->delivering; })) {
      return;
    }
  }
  // The delivery has already cleared its flag, so this join waits only for the thread's last
  // steps.
  current->finish_delivery();
}

// The flag is cleared only after on_crashed_last_run has returned, so whoever waits on it waits
// for that hook too. The hook also runs when before_send dropped the event.
void deliver_crash(const std::shared_ptr<client_state>& current, const event_ptr& crash) {
  compat::set_thread_name("crashclient crash report");
  send(*current, crash, {});
  if (current->settings.on_crashed_last_run) current->settings.on_crashed_last_run(crash);
  {
    std::lock_guard lock(current->delivery_mutex);
    current->delivering = false;
  }
  current->delivery_ended.notify_all();
}

}  // namespace

event::event(crashclient::level lvl) : m_impl(std::make_unique<impl>()) {
  m_impl->lvl = lvl;
  // The id and the time are fixed when the event is made, not when it is captured.
  m_impl->data = {{"event_id", detail::new_event_id()}, {"timestamp", detail::timestamp_now()}};
}

event::~event() = default;

std::string event::event_id() const {
  std::lock_guard lock(m_impl->mutex);
  // Data put in by replace may lack an id, and then the empty one is returned.
  return m_impl->data.value("event_id", std::string(kEmptyEventId));
}

level event::level() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->lvl;
}

void event::set_level(crashclient::level lvl) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->lvl = lvl;
}

void event::set_message(const std::string& text) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->data["message"] = {{"formatted", text}};
}

void event::set_exception(const std::string& type, const std::string& value) {
  std::lock_guard lock(m_impl->mutex);
  // A list with a single entry; a second call replaces the first exception rather than adding to
  // it.
  m_impl->data["exception"] = {
      {"values", nlohmann::json::array({{{"type", type}, {"value", value}}})}};
}

void event::set_extra(const std::string& key, const std::string& json) {
  auto value = nlohmann::json::parse(json, nullptr, false);
  // Text that does not parse is kept as a plain string: `12` becomes the number 12, `abc` the
  // string "abc". The parsing is done before the lock is taken.
  if (value.is_discarded()) value = json;
  std::lock_guard lock(m_impl->mutex);
  m_impl->data["extra"][key] = std::move(value);
}

std::string event::serialize() const {
  // The replace handler substitutes bytes that are not UTF-8, where the default one would throw.
  return event_access::payload(*this).dump(-1, ' ', false,
                                           nlohmann::json::error_handler_t::replace);
}

void scope::set_level(crashclient::level lvl) {
  // Records that a level was chosen at all, so that capture_event leaves the event's own level
  // alone otherwise.
  m_has_level = true;
  m_level = lvl;
}

void scope::clear_attachments() { m_attachments.clear(); }

void scope::add_attachment(const std::string& path) { m_attachments.push_back(path); }

bool start(const std::function<void(options&)>& configure) {
  // The running client ends first, even if the new one then fails to start; after a failure there
  // is no client.
  close();
  // A local static is initialised once, so repeated starts register the hook only once.
  [[maybe_unused]] static const bool exit_hook = std::atexit(finish_delivery_at_exit) == 0;
  auto current = std::make_shared<client_state>();
  if (configure) configure(current->settings);
  const options& settings = current->settings;
  detail::core_options core;
  core.dsn = settings.dsn;
  core.database_path = settings.database_path;
  if (core.database_path.empty()) {
    std::error_code error;
    core.database_path = private_temp_directory(error) + "/crashclient";
    if (error) {
      KELV_LOG_ERROR("Crash reports: no private temporary folder: %s\n", error.message().c_str());
      return false;
    }
  }
  core.release = settings.release_name;
  core.environment = settings.environment;
  core.debug = settings.debug;
  core.crash_handler = settings.enable_crash_handler;
  core.shutdown_timeout = settings.shutdown_timeout;
  core.client_name = "kelv.crashclient.app";
  try {
    // A throw here comes before publication, so is_enabled() stays false.
    current->client = std::make_shared<detail::core>(std::move(core));
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Crash reports: the client did not start: %s\n", error.what());
    return false;
  }
  // Published before the crash delivery starts, so the hooks already see a running client
  // (crashed_last_run() among them).
  std::lock_guard lock(g_mutex);
  // g_mutex stays locked until start returns, so a hook on the delivery thread that asks for the
  // client waits until then.
  g_state = current;
  if (auto crash = current->client->take_crash_event()) {
    auto crash_event = std::make_shared<event>(level::fatal);
    // The scope is applied first because the next line moves the crash data away.
    current->client->apply_scope(*crash);
    event_access::replace(*crash_event, std::move(*crash));
    // The thread holds the state, the state holds the thread: close() or the exit hook breaks
    // the cycle by joining it before the state goes.
    std::lock_guard delivery(current->delivery_mutex);
    // The mutex covers both assignments, so nobody sees the flag without the thread, and a quick
    // delivery cannot clear the flag before they are done.
    current->delivering = true;
    current->crash_delivery = std::thread(deliver_crash, current, crash_event);
  }
  return true;
}

void close() {
  std::shared_ptr<client_state> stopped;
  {
    std::lock_guard lock(g_mutex);
    // The swap hands the state to one caller; others closing at the same time find nothing and
    // return.
    stopped.swap(g_state);
  }
  if (!stopped) return;
  // Done without g_mutex, which the hooks of the delivery may need through state(). It comes
  // before the core is closed so that the crash is still stored by an open client.
  stopped->finish_delivery();
  stopped->client->close();
}

bool is_enabled() { return state() != nullptr; }

options current_options() {
  const auto current = state();
  return current ? current->settings : options{};
}

bool crashed_last_run() {
  const auto current = state();
  return current && current->client->crashed_last_run();
}

void set_user(const user& who) {
  const auto current = state();
  if (!current) return;
  // Empty fields are left out; a user with none set is passed on as an empty object.
  nlohmann::json value = nlohmann::json::object();
  if (!who.user_id.empty()) value["id"] = who.user_id;
  if (!who.username.empty()) value["username"] = who.username;
  if (!who.email.empty()) value["email"] = who.email;
  current->client->set_user(std::move(value));
}

void add_breadcrumb(const breadcrumb& crumb) {
  const auto current = state();
  if (!current) return;
  current->client->add_breadcrumb({{"type", crumb.type},
                                   {"category", crumb.category},
                                   {"message", crumb.message},
                                   {"level", level_text(crumb.level)}});
}

void set_tag(const std::string& key, const std::string& value) {
  if (const auto current = state()) current->client->set_tag(key, value);
}

std::string capture_event(const event_ptr& captured, const std::function<void(scope&)>& configure) {
  const auto current = state();
  if (!current || !captured) return kEmptyEventId;
  scope local;
  if (configure) configure(local);
  // A level set on the scope wins over the event's: a message starts as info, and a scope set to
  // warning sends it as warning.
  if (event_access::has_level(local)) captured->set_level(event_access::scope_level(local));
  const bool stack = current->settings.attach_stacktrace;
  // Taken here, on the capturing thread and before the event is locked.
  const std::vector<std::uintptr_t> frames =
      stack ? detail::current_frames() : std::vector<std::uintptr_t>{};
  event_access::change(*captured, [&](nlohmann::json& data) {
    // An event that already has "threads" keeps them.
    if (stack && !data.contains("threads")) data["threads"] = detail::threads_value(frames, false);
    current->client->apply_scope(data);
  });
  // before_send therefore sees the event with its scope applied. The attachments come from the
  // local scope and are passed beside the event, not inside it.
  return send(*current, captured, event_access::attachments(local));
}

std::string capture_message(const std::string& message,
                            const std::function<void(scope&)>& configure) {
  auto captured = std::make_shared<event>(level::info);
  captured->set_message(message);
  return capture_event(captured, configure);
}

void capture_user_feedback(const std::string& event_id, const std::string& comments) {
  // Without a running client the feedback is dropped silently.
  if (const auto current = state()) current->client->store_feedback(event_id, comments);
}

}  // namespace kelv::compat::crashclient
