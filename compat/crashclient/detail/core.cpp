/*
 * Turns captured events into envelope files and wakes the uploader. An event normally passes
 * through apply_scope, which fills in the id, stamps and scope, and then through store, which
 * refuses an event without a valid id and hands the rest to write. The private write puts payload
 * and attachments into one envelope, spools it and then notifies the sender if there is one. One
 * mutex guards the scope, the closed flag and the crash-taken flag; file work is done without it.
 */
#include "compat/crashclient/detail/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "compat/crashclient/detail/envelope.h"
#include "compat/crashclient/detail/file_read.h"
#include "compat/crashclient/detail/sender.h"
#include "compat/crashclient/detail/spool.h"
#include "compat/crashclient/detail/stacktrace.h"
#include "compat/crashclient/tuning.h"
#include "log/log.h"

namespace kelv::compat::crashclient::detail {
namespace {

constexpr std::size_t kMaxBreadcrumbs = 100;

// Compact JSON on one line. Invalid UTF-8 becomes the replacement character; the library's default
// handler would throw, and callers are promised nothing but std::bad_alloc.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The whole file, or nothing when it cannot be read or is a symbolic link (a link in a log
// folder must not carry another user's file into a report).
std::optional<std::string> read_attachment(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_and_close(fd);
}

std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds the members of `scope` that `target` does not have.
void merge_missing(nlohmann::json& target, const nlohmann::json& scope) {
  // The caller's event["tags"] creates a null member when there is none, so null, like any other
  // non-object, becomes an empty object here. With tags {a:1} and scope {a:2, b:3} the result is
  // {a:1, b:3}.
  if (!target.is_object()) target = nlohmann::json::object();
  for (const auto& [key, value] : scope.items()) {
    if (!target.contains(key)) target[key] = value;
  }
}

// Upper-case digits or dashes fail the test, so apply_scope replaces such an id with a new one.
bool is_event_id(const nlohmann::json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

core::core(core_options options) : m_options(std::move(options)) {
  m_spool = std::make_shared<spool>(m_options.database_path);
  // The previous run's marker is read and deleted before this run's handler is registered, because
  // both use the same file name in the same folder.
  m_crash = take_crash_marker(m_spool->database_fd());
  if (m_options.crash_handler) m_marker_slot = register_crash_marker(m_spool->database_fd());
  // Without a usable source there is no sender, but captures are still written to the spool.
  if (auto source = parse_data_source(m_options.dsn)) {
    m_sender = std::make_unique<sender>(std::move(*source), m_spool);
  } else if (!m_options.dsn.empty()) {
    KELV_LOG_WARN("Crash reports: the data source name is not usable, nothing will be sent\n");
  }
}

core::~core() { close(); }

void core::close() {
  {
    // Only the first caller gets past the flag, so the destructor after an explicit close() does
    // nothing. The lock is released before the sender is stopped, so other threads are not held up
    // during the flush.
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_closed = true;
  }
  if (m_sender) m_sender->stop(m_options.shutdown_timeout);
  // Comes after the flush, so a crash during the flush still leaves a marker. A slot of -1, when
  // no handler was registered, is ignored.
  unregister_crash_marker(m_marker_slot);
}

void core::set_user(nlohmann::json user) {
  std::lock_guard lock(m_mutex);
  m_user = std::move(user);
}

void core::set_tag(const std::string& key, const std::string& value) {
  std::lock_guard lock(m_mutex);
  m_tags[key] = value;
}

void core::remove_tag(const std::string& key) {
  std::lock_guard lock(m_mutex);
  m_tags.erase(key);
}

void core::set_extra(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(m_mutex);
  m_extras[key] = std::move(value);
}

void core::remove_extra(const std::string& key) {
  std::lock_guard lock(m_mutex);
  m_extras.erase(key);
}

void core::add_breadcrumb(nlohmann::json breadcrumb) {
  if (!breadcrumb.is_object()) return;
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = timestamp_now();
  std::lock_guard lock(m_mutex);
  // The newest is at the back; adding number 101 drops the oldest from the front.
  m_breadcrumbs.push_back(std::move(breadcrumb));
  while (m_breadcrumbs.size() > kMaxBreadcrumbs) m_breadcrumbs.pop_front();
}

void core::apply_scope(nlohmann::json& event) const {
  if (!event.is_object()) event = nlohmann::json::object();
  const auto id = event.find("event_id");
  if (id == event.end() || !is_event_id(*id)) event["event_id"] = new_event_id();
  if (!event.contains("timestamp")) event["timestamp"] = timestamp_now();
  if (!event.contains("platform")) event["platform"] = "native";
  if (!event.contains("release") && !m_options.release.empty()) {
    event["release"] = m_options.release;
  }
  if (!event.contains("environment") && !m_options.environment.empty()) {
    event["environment"] = m_options.environment;
  }
  // Unlike the other stamps, this one replaces whatever the event brought.
  event["sdk"] = {{"name", m_options.client_name}, {"version", "1.0"}};
  std::lock_guard lock(m_mutex);
  if (!event.contains("user") && !m_user.is_null()) event["user"] = m_user;
  merge_missing(event["tags"], m_tags);
  merge_missing(event["extra"], m_extras);
  // Breadcrumbs are not merged: an event with its own list gets none from the scope.
  if (!event.contains("breadcrumbs")) {
    nlohmann::json crumbs = nlohmann::json::array();
    for (const auto& crumb : m_breadcrumbs) crumbs.push_back(crumb);
    event["breadcrumbs"] = {{"values", std::move(crumbs)}};
  }
}

std::string core::store(const nlohmann::json& event, const std::vector<std::string>& attachments) {
  const auto id = event.find("event_id");
  if (id == event.end() || !is_event_id(*id)) return empty_event_id();
  const std::string event_id = id->get<std::string>();
  // The empty id is what callers get for an event that was not kept, so no event may be stored
  // under it.
  if (event_id == empty_event_id()) return empty_event_id();
  std::vector<std::string> files = m_options.attachments;
  files.insert(files.end(), attachments.begin(), attachments.end());
  return write(event_id, "event", dump(event), files) ? event_id : empty_event_id();
}

// The id is not checked here, so feedback may also be filed under the empty id.
bool core::store_feedback(const std::string& event_id, const std::string& comments) {
  const nlohmann::json report = {
      {"event_id", event_id}, {"name", ""}, {"email", ""}, {"comments", comments}};
  return write(event_id, "user_report", dump(report), {});
}

bool core::write(const std::string& event_id, const std::string& payload_type,
                 const std::string& payload, const std::vector<std::string>& attachments) {
  {
    // The lock covers only the flag, so a write that passed this test may still finish while
    // close() runs.
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
  }
  // The payload is the first item; attachments follow, the options' files before those of the
  // capture.
  std::vector<envelope_item> items{{payload_type, {}, payload}};
  for (const auto& path : attachments) {
    if (auto data = read_attachment(path)) {
      items.push_back({"attachment", file_name(path), std::move(*data)});
    }
  }
  if (!m_spool->write(make_envelope(event_id, m_options.dsn, items),
                      current_tuning().spool_limit)) {
    return false;
  }
  // Notified only once the envelope is in the spool, so the sender has something to find.
  if (m_sender) m_sender->notify();
  return true;
}

std::optional<nlohmann::json> core::take_crash_event() {
  std::lock_guard lock(m_mutex);
  // m_crash is kept after the event is taken, so crashed_last_run() stays true; the separate flag
  // makes the event a one-time result.
  if (!m_crash || m_crash_taken) return std::nullopt;
  m_crash_taken = true;
  const std::string name = signal_name(m_crash->signal);
  nlohmann::json exception = {
      {"type", name},
      {"value", "Fatal signal " + name + " (" + std::to_string(m_crash->signal) + ")"},
      {"mechanism", {{"type", "signalhandler"}, {"handled", false}}}};
  // The marker holds no time, so the timestamp is that of this call, not of the crash.
  return nlohmann::json{{"event_id", new_event_id()},
                        {"timestamp", timestamp_now()},
                        {"level", "fatal"},
                        {"exception", {{"values", nlohmann::json::array({exception})}}},
                        {"threads", threads_value(m_crash->frames, true, false)}};
}

}  // namespace kelv::compat::crashclient::detail
