/*
 * Drives the native crash client from consent to delivery. A consent answer or an opt-in change
 * decides whether the client starts or stops; until it runs, breadcrumbs and events wait in two
 * bounded queues that the start drains. Each event is scrubbed and built without the lock, then
 * under it gets the provider extras and is queued, sampled out, given to the hook or captured.
 * Methods with a leading underscore that touch the shared state rely on the caller holding the
 * lock. The helpers at the top do file work through folder descriptors, so that links planted in a
 * path are not followed.
 */
#include "sentry/src/sentry_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "compat/core/host.h"
#include "dalvo/application.h"
#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "filesystem/extras.h"
#include "filesystem/operations.h"
#include "host/machine.h"
#include "kelv/common_protocol/crash_reporting.pb.h"
#include "log/log.h"
#include "process/current_process.h"
#include "routes/route_paths.h"
#include "sentry/src/consent_query.h"
#include "sentry/src/scrubbing.h"
#include "sentry/src/sentry_values.h"
#include "sys_report/sys_report.h"
#include "system_info/system_info.h"
#include "utils/threading.h"

namespace kelv::crash_reporting {
namespace {

namespace fs = kelv::filesystem;

// The single-precision 0.1 widened, as the sampling has always compared.
const double kSampleThreshold = static_cast<double>(0.1f);

// Atomic because it can be changed while events are being sent. The sending step reads it once for
// each provider, so a new limit applies from the next provider on.
std::atomic<long long> g_provider_limit_ms{1000};

// Asked again at every start, opt-in change and send instead of being remembered in the engine, so
// no engine state has to be kept in step with the flag.
bool sentry_disabled() {
  return kelv::util::feature_flags::is_enabled(kelv::util::feature_flags::keys::sentry_disabled,
                                               false);
}

// The client allocates the text, so it must go back through sentry_free and not through delete or
// free. The copy lets the caller keep the result after that.
std::string json_text(sentry_value_t value) {
  char* text = sentry_value_to_json(value);
  std::string copy = text != nullptr ? text : "null";
  sentry_free(text);
  return copy;
}

// Makes `folder` and its missing parents, following no link below the host root: every
// component is opened with O_NOFOLLOW from its parent's descriptor and made with mkdirat. Throws
// kelv::filesystem::filesystem_error naming the folder.
void make_folder_without_links(const fs::path& folder) {
  const std::string text = folder.string();
  const std::string root = kelv::compat::host_root();
  if (text.empty() || text[0] != '/') {
    throw fs::filesystem_error("Sentry database folder is not absolute", folder,
                               std::make_error_code(std::errc::invalid_argument));
  }
  // The slash is part of the comparison so that a sibling with the same beginning does not match.
  // With root "/data/host", the folder "/data/host/a/b" starts the walk at index 11 with "a",
  // while "/data/hosting/a" is walked from "/".
  const bool under_root = !root.empty() && text.compare(0, root.size() + 1, root + "/") == 0;
  const std::string start = under_root ? root : "/";
  // The starting folder is opened without O_NOFOLLOW, so links in the path of the host root itself
  // are allowed. The ban on links starts with the first component after it.
  int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = under_root ? root.size() + 1 : 1;
  while (fd >= 0 && at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(at, end - at);
    at = end + 1;
    // Doubled slashes give an empty name and "." names the folder already open; neither needs a
    // step of its own.
    if (name.empty() || name == ".") continue;
    // The final folder holds the reports and is made for its owner alone, while missing parents
    // get the wider 0755. A folder that already exists (EEXIST) is accepted and keeps the mode it
    // has.
    const bool last = at >= text.size();
    if (::mkdirat(fd, name.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) break;
    // Opening relative to the parent's descriptor means that renaming or swapping a parent during
    // the walk cannot redirect it. A link at this name makes openat fail, which leaves fd at -1
    // and ends the loop.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0 || at < text.size()) {
    const int error = errno != 0 ? errno : EIO;
    if (fd >= 0) ::close(fd);
    throw fs::filesystem_error("Cannot create the Sentry database folder", folder,
                               std::error_code(error, std::generic_category()));
  }
  ::close(fd);
}

// Copies `source` to a new file `target` in the open folder `folder_fd` (an earlier copy is
// unlinked first; the new one is made with O_CREAT|O_EXCL|O_NOFOLLOW) and leaves it 0400. Throws
// kelv::filesystem::filesystem_error; a failed copy leaves no file of its own behind.
void copy_read_only(const fs::path& source, int folder_fd, const std::string& name,
                    const fs::path& target) {
  // Does not return. Callers must first save errno and close their descriptors, since the
  // exception carries only the number and releases nothing.
  const auto fail = [&](int error) {
    throw fs::filesystem_error("copy_file", source, target,
                               std::error_code(error, std::generic_category()));
  };
  const int in = ::open(source.string().c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno);
  // An earlier copy (a regular file) goes; anything else at the name (a planted link) stays and
  // makes the exclusive create below fail.
  struct stat existing {};
  // The earlier copy is 0400, yet it can still be unlinked, because removal needs write permission
  // on the folder and not on the file. When nothing exists at the name, fstatat fails and the copy
  // goes on.
  if (::fstatat(folder_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(existing.st_mode) && ::unlinkat(folder_fd, name.c_str(), 0) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(in);
    fail(error);
  }
  // O_EXCL ensures that the descriptor belongs to a file made right here, so no data can be
  // written into something another process placed at the name.
  const int out =
      ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    fail(error);
  }
  char buffer[65536];
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the read is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    // write may take only part of the block. If it takes 40000 of 65536 bytes, the next round
    // writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        error = errno;
        break;
      }
      done += put;
    }
    if (error != 0) break;
  }
  // The mode changes only after the last write and through the descriptor, so it applies to the
  // file just written and does not depend on the umask.
  if (error == 0 && ::fchmod(out, 0400) != 0) error = errno;
  ::close(in);
  // A late write error may show up only at close, so it counts as a failed copy. An earlier error
  // takes precedence and is the one reported.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder_fd, name.c_str(), 0);
    fail(error);
  }
}

}  // namespace

// Only stores the settings and picks defaults; the client is not started here. An empty release
// becomes the application's own version number, and a null report is replaced with a new one.
// Ownership of `report` passes to the unique_ptr.
sentry::impl::impl(const std::string& dsn, std::function<void(const char*)> event_hook,
                   const fs::path& handler_path, const std::string& release,
                   const std::string& app_session_id, kelv::SysReport* report)
    : m_dsn(dsn),
      m_report(report),
      m_event_hook(std::move(event_hook)),
      m_release(release.empty() ? kelv::configuration::application::version_number() : release),
      m_app_session_id(app_session_id) {
  std::error_code error;
  // The overload with an error code does not throw, so an unreadable handler path leads to the
  // default path and not to a failed construction.
  const auto status = fs::status(handler_path, error);
  if (!handler_path.empty() && !error && status.type != fs::file_type::not_found &&
      status.type != fs::file_type::none) {
    m_handler_path = handler_path;
  } else {
    m_handler_path = kelv::configuration::paths::crashpad_handler_path();
  }
  if (!m_report) m_report = kelv::SysReport::NewReport();
}

sentry::impl::~impl() {
  // Must come before the lock. A consent answer still on its way needs the writer lock in
  // _on_status, so waiting for it with the lock held would deadlock. The wait also keeps the
  // handler from using a destroyed engine.
  m_in_flight.wait_for_zero();
  kelv::util::writer_lock_guard guard(m_lock);
  if (m_started) _shutdown_sentry();
  // Values still in the queues were never handed to the client, so their references are given back
  // here.
  for (auto& crumb : m_pending_breadcrumbs) sentry_value_decref(crumb);
  for (auto& pending : m_pending_events) sentry_value_decref(pending.event);
}

// Asks for consent and returns; the client starts later, in _on_status, if the answer allows it.
// Without a data source name the question is not even asked.
void sentry::impl::startup() {
  if (m_dsn.empty()) return;
  // The holder goes back when the handler has run, by any path, or is dropped uncalled.
  auto holder = m_in_flight.reference_holder();
  query_consent([this, holder](const kelv::protocol::crash_reporting::Status* status) {
    _on_status(status);
  });
}

// Runs when the consent query answers, possibly more than once in the life of the process. An
// answer that could not be read leaves the earlier consent as it was, so a user who had opted in
// before still gets the client started. A refusal read here does not stop a running client, but
// _send_event then drops its events.
void sentry::impl::_on_status(const kelv::protocol::crash_reporting::Status* status) {
  const bool understood = status != nullptr;
  if (!understood) {
    KELV_LOG_ERROR("Received an unexpected response from %s.\n",
                   kelv::router::routes::crash_reporting_status.c_str());
  }
  kelv::util::writer_lock_guard guard(m_lock);
  if (understood) m_opted_in = status->enabled();
  if (m_started) {
    KELV_LOG_INFO("Sentry already started (did we just resume from sleep?)\n");
  } else if (m_opted_in) {
    if (sentry_disabled()) {
      KELV_LOG_INFO("Sentry disabled through feature flag, not initializing.\n");
    } else {
      _initialize_sentry(m_dsn);
    }
  } else {
    KELV_LOG_INFO("Not opted-in, skipping Sentry init.\n");
  }
}

void sentry::impl::on_opt_in_changed(bool opted_in) {
  kelv::util::writer_lock_guard guard(m_lock);
  // Stored before the feature flag is looked at. Even when the change is otherwise ignored and the
  // client keeps running, _send_event sees the new answer.
  m_opted_in = opted_in;
  if (sentry_disabled()) {
    KELV_LOG_INFO("Sentry disabled through feature flag, ignoring opt-in change.\n");
    return;
  }
  if (opted_in && !m_started) {
    KELV_LOG_INFO("Opted in, starting Sentry.\n");
    _initialize_sentry(m_dsn);
  } else if (!opted_in && m_started) {
    KELV_LOG_INFO("Opt in refused, stopping Sentry.\n");
    _shutdown_sentry();  // the started flag stays cleared: a later opt-in starts again
  }
}

// Needs the lock held and the client stopped. Builds the options, starts the client, sets the user
// and tags, then drains the queues. If the folder cannot be made, it throws before anything has
// started. If sentry_init fails, it returns with m_started still false, so a later opt-in or
// consent answer tries again.
void sentry::impl::_initialize_sentry(const std::string& dsn) {
  std::random_device device("/dev/urandom");
  // Seeding at the start is early enough, because sampling is reached only once m_started is set.
  m_generator.seed(device());

  sentry_options_t* options = sentry_options_new();
  sentry_options_set_dsn(options, dsn.c_str());
  // The process name is part of the folder name, so processes with different names do not share a
  // database.
  const fs::path database = fs::path(kelv::configuration::paths::current_user_storage_directory()) /
                            ("sentry_db_" + kelv::util::process::process_name());
  m_database = database;
  try {
    make_folder_without_links(database);
  } catch (...) {
    // sentry_init is what takes over the options. Until it is called they belong to this method
    // and must be freed on the way out.
    sentry_options_free(options);
    throw;
  }
  sentry_options_set_database_path(options, database.string().c_str());
  sentry_options_set_handler_path(options, m_handler_path.string().c_str());
  if (const std::error_code error = fs::remove_symlinks_and_junctions(database)) {
    KELV_LOG_ERROR("Failed to remove symlinks/junctions in Sentry database directory. Err code: %d",
                   error.value());
  }
  sentry_options_set_debug(options, 0);
  sentry_options_set_environment(options, "Production");
  sentry_options_set_release(options, m_release.c_str());

  // The hardware facts are gathered once per start and shared read-only by every copy of the
  // provider. Each call copies them and adds only the current memory use. A restart replaces the
  // provider under the same name, so none pile up.
  auto facts = std::make_shared<const nlohmann::json>(_load_system_info());
  add_json_attachment("SystemInfo", [facts] {
    nlohmann::json result = *facts;
    if (const auto used = kelv::platform::SystemInfo::getApplicationMemoryUsage()) {
      result["applicationMemoryMB"] = *used >> 20;
    }
    return result;
  });
  // The list is fixed at the start of the client; a settings or pipeline file that appears later
  // is not attached until the next start.
  for (const auto& file : get_attachments()) {
    sentry_options_add_attachment(options, file.string().c_str());
  }
  if (sentry_init(options) != 0) {
    KELV_LOG_ERROR("Sentry client did not start (database %s); reports stay queued.\n",
                   database.string().c_str());
    return;
  }

  register_user("");
  const auto cores = kelv::platform::SystemInfo::getLogicalProcessorCount();
  sentry_set_tag("coreCount", std::to_string(cores ? *cores : 0).c_str());
  const auto memory = kelv::platform::SystemInfo::getSystemMemory();
  sentry_set_tag("memoryMB", std::to_string(memory ? *memory >> 20 : 0).c_str());
  if (!m_app_session_id.empty()) sentry_set_tag("app-session-id", m_app_session_id.c_str());
  // Must be set before the queues are drained. With it still false, _send_event would put each
  // event back into the queue and the loop below would never end.
  m_started = true;

  // Breadcrumbs go first so that the client already holds them when the waiting events are
  // captured.
  while (!m_pending_breadcrumbs.empty()) {
    sentry_add_breadcrumb(m_pending_breadcrumbs.front());
    m_pending_breadcrumbs.pop_front();
  }
  while (!m_pending_events.empty()) {
    // The entry leaves the queue before it is sent. If _send_event throws, it has already released
    // the value, and a queue entry still pointing to it would be released a second time.
    const sentry_level_event_t pending = m_pending_events.front();
    m_pending_events.pop_front();
    _send_event(pending.level, pending.event);
  }
  // Uses the inner form, since the lock is already held.
  _breadcrumb(info, "sentry_singleton", "Sentry started");
  KELV_LOG_INFO("Sentry initialized.\n");
}

void sentry::impl::_shutdown_sentry() {
  // Comes before the shutdown because the client may still write unsent reports into the database
  // while it stops. A failure here is only logged and does not prevent the stop.
  if (const std::error_code error = fs::remove_symlinks_and_junctions(m_database)) {
    KELV_LOG_ERROR("Failed to remove symlinks/junctions in Sentry database directory. Err code: %d",
                   error.value());
  }
  sentry_shutdown();
  m_started = false;
}

// Replaces the client's whole user record, so the machine id is set again with each name.
void sentry::impl::register_user(const std::string& user_name) {
  const std::string machine = kelv::util::platform::get_machine_uuid();
  sentry_value_t user = sentry_value_new_object();
  sentry_value_set_by_key(user, "id", sentry_value_new_string(machine.c_str()));
  sentry_value_set_by_key(user, "username", sentry_value_new_string(user_name.c_str()));
  KELV_LOG_INFO("Sentry user name=%s machineid=%s ", user_name.c_str(), machine.c_str());
  sentry_set_user(user);
}

void sentry::impl::breadcrumb(level_t level, const std::string& category,
                              const std::string& message) {
  kelv::util::writer_lock_guard guard(m_lock);
  _breadcrumb(level, category, message);
}

// Needs the lock held. The hook gets the breadcrumb whether or not the client runs, and it runs
// under the lock, so a slow hook holds up all other reporting.
void sentry::impl::_breadcrumb(level_t level, const std::string& category,
                               const std::string& message) {
  const std::string scrubbed = scrub_string(message);
  KELV_LOG_INFO("Registering new breadcrumb (%d - %s): %s\n", static_cast<int>(level),
                category.c_str(), scrubbed.c_str());
  // The client's setters take over the values passed to them, so only the breadcrumb itself has to
  // be released or handed on.
  sentry_value_t crumb = sentry_value_new_breadcrumb("default", scrubbed.c_str());
  sentry_value_set_by_key(crumb, "category", sentry_value_new_string(category.c_str()));
  sentry_value_set_by_key(crumb, "level", sentry_value_new_string(level_to_cstr(level)));
  if (m_event_hook) m_event_hook(json_text(crumb).c_str());
  if (m_started) {
    sentry_add_breadcrumb(crumb);
    KELV_LOG_INFO("Breadcrumb added\n");
    return;
  }
  m_pending_breadcrumbs.push_back(crumb);
  // Without consent the queue would grow for the process's life: keep the newest 100, as the
  // client does.
  constexpr std::size_t kMaxPendingBreadcrumbs = 100;
  // The oldest go first and are released by hand, since removing an entry from the deque does not
  // drop its reference. The 101st breadcrumb pushes out the first.
  while (m_pending_breadcrumbs.size() > kMaxPendingBreadcrumbs) {
    sentry_value_decref(m_pending_breadcrumbs.front());
    m_pending_breadcrumbs.pop_front();
  }
  KELV_LOG_INFO("Breadcrumb pushed to queue (%d)\n",
                static_cast<int>(m_pending_breadcrumbs.size()));
}

void sentry::impl::simple_event(level_t level, const std::string& transaction,
                                const std::string& message, const std::string& data_name,
                                const nlohmann::json& data) {
  // Scrubbing and building touch no shared state that changes, so they run before _send_with_data
  // takes the lock.
  const std::string scrubbed = scrub_string(message);
  sentry_value_t event = sentry_value_new_message_event(level_to_sentry_level(level),
                                                        "sentry_singleton", scrubbed.c_str());
  sentry_value_set_by_key(event, "transaction", sentry_value_new_string(transaction.c_str()));
  sentry_value_set_by_key(event, "release", sentry_value_new_string(m_release.c_str()));
  KELV_LOG_INFO("Sentry simple event %s %s - %s\n", level_to_cstr(level), transaction.c_str(),
                scrubbed.c_str());
  _send_with_data(level, event, data_name, data);
}

void sentry::impl::exception_event(level_t level, const std::string& module,
                                   const std::string& type, const std::string& message,
                                   const std::string& data_name, const nlohmann::json& data) {
  const std::string scrubbed = scrub_string(message);
  sentry_value_t exception = sentry_value_new_object();
  sentry_value_set_by_key(exception, "type", sentry_value_new_string(type.c_str()));
  sentry_value_set_by_key(exception, "value", sentry_value_new_string(scrubbed.c_str()));
  sentry_value_set_by_key(exception, "module", sentry_value_new_string(module.c_str()));
  sentry_value_t event = sentry_value_new_event();
  sentry_value_set_by_key(event, "exception", exception);
  KELV_LOG_INFO("Sentry exception event %s %s - %s\n", level_to_cstr(level), type.c_str(),
                scrubbed.c_str());
  _send_with_data(level, event, data_name, data);
}

// Extras belong to the client's global scope and not to one event. The lock is therefore held from
// setting to removing, or another thread's event could pick up this one's data. An empty name or
// null data means there is nothing to attach.
void sentry::impl::_send_with_data(level_t level, sentry_value_t event,
                                   const std::string& data_name, const nlohmann::json& data) {
  kelv::util::writer_lock_guard guard(m_lock);
  const bool with_data = !data_name.empty() && !data.is_null();
  if (with_data) sentry_set_extra(data_name.c_str(), json_to_sentry_value(data));
  try {
    _send_event(level, event);
  } catch (...) {
    // Removed on failure as well; otherwise the data would stick to later, unrelated events.
    if (with_data) sentry_remove_extra(data_name.c_str());
    throw;
  }
  if (with_data) sentry_remove_extra(data_name.c_str());
}

// Takes over `event`. The order matters: without a data source name nothing runs, then the
// providers are asked, then the event is queued if the client is stopped. Only a running client
// gets to sampling, consent and the feature flag. Needs the lock held.
void sentry::impl::_send_event(level_t level, const sentry_value_t& event) {
  if (m_dsn.empty()) {
    sentry_value_decref(event);
    return;
  }
  try {
    _append_extra_json();
  } catch (...) {
    sentry_value_decref(event);
    throw;
  }
  if (!m_started) {
    m_pending_events.push_back({level, event});
    // The newest ten are kept: the eleventh event goes in and the first is released.
    if (m_pending_events.size() > m_max_pending_events) {
      sentry_value_decref(m_pending_events.front().event);
      m_pending_events.pop_front();
    }
    return;
  }
  // An event goes on when its roll is at most about 0.1. Fatal always passes, error and warning
  // about one time in ten, and info about one in a hundred, as its draw is multiplied by ten: a
  // draw of 0.05 sends an error but gives 0.5 for info, which is dropped. Other levels keep 1.0
  // and are dropped.
  double roll = 1.0;
  switch (level) {
    case fatal:
      roll = 0.0;
      break;
    case error:
    case warning:
      roll = m_distribution(m_generator);
      break;
    case info:
      roll = 10.0 * m_distribution(m_generator);
      break;
    default:
      break;
  }
  if (level != fatal && roll > kSampleThreshold) {
    KELV_LOG_INFO("Sentry roll %.3f > %.3f - not sending.\n", roll, kSampleThreshold);
    sentry_value_decref(event);
    return;
  }
  // Added after sampling, so events that lose the roll do not pay for a stack walk. The null
  // pointer and zero length tell the client to walk the current stack itself.
  sentry_event_value_add_stacktrace(event, nullptr, 0);
  // Still needed with a running client, because a refusal can be stored without a stop: in
  // _on_status, or in on_opt_in_changed while the feature flag is set.
  if (!m_opted_in) {
    KELV_LOG_INFO("Sentry not opted in, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  if (sentry_disabled()) {
    KELV_LOG_INFO("Sentry disabled through feature flag, not sending Sentry event.\n");
    sentry_value_decref(event);
    return;
  }
  // The hook takes the place of the service, so the event is released here and not captured.
  if (m_event_hook) {
    m_event_hook(json_text(event).c_str());
    sentry_value_decref(event);
    return;
  }
  sentry_capture_event(event);
}

std::size_t sentry::impl::pending_breadcrumbs() {
  kelv::util::reader_lock_guard guard(m_lock);
  return m_pending_breadcrumbs.size();
}

std::size_t sentry::impl::pending_events() {
  kelv::util::reader_lock_guard guard(m_lock);
  return m_pending_events.size();
}

std::string sentry::impl::scrub_string(const std::string& text) {
  return kelv::crash_reporting::scrub_string(text);
}

sentry_value_t sentry::impl::json_to_sentry_value(const nlohmann::json& value) const {
  return kelv::crash_reporting::json_to_sentry_value(value);
}

sentry_level_t sentry::impl::level_to_sentry_level(level_t level) const {
  return kelv::crash_reporting::level_to_sentry_level(level);
}

const char* sentry::impl::level_to_cstr(level_t level) {
  return kelv::crash_reporting::level_to_cstr(level);
}

std::chrono::milliseconds sentry::impl::provider_time_limit() {
  return std::chrono::milliseconds(g_provider_limit_ms.load());
}

// Returns the limit that was in force before, so a caller can put it back afterwards.
std::chrono::milliseconds sentry::impl::set_provider_time_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_provider_limit_ms.exchange(limit.count()));
}

// --- Attachments, extra data and system facts ---------------------------------------------------

std::list<fs::path> sentry::impl::get_attachments() {
  using kelv::configuration::paths;
  std::list<fs::path> files;
  for (const std::string& candidate :
       {paths::settings_file(), paths::pipeline_update_current_file(),
        paths::pipeline_update_next_file(), paths::pipeline_installation_file()}) {
    // These files are listed only if they exist at this moment. The three archives below are
    // listed unchecked, so the result always has at least three entries and a caller must cope
    // with a path that has no file behind it.
    if (fs::exists(fs::path(candidate))) files.emplace_back(candidate);
  }
  // The process id in the name ties the archives to this process.
  const std::string stem = (fs::temp_directory_path() / "com.kelv.xlog.temp").string() +
                           "/kelvpilvex_" + std::to_string(::getpid());
  for (const char* ending : {"_log.zip", "_high_cpu_log.zip", "_purple_screen_log.zip"}) {
    files.emplace_back(stem + ending);
  }
  return files;
}

void sentry::impl::add_json_attachment(const std::string& name, json_provider provider) {
  // A second provider under the same name replaces the first.
  m_providers[name] = std::move(provider);
}

// Asks the providers one after another, so with the lock held the waits add up: three that hang
// cost about three times the limit. Failures and timeouts become a small JSON error record in
// place of the data, so one bad provider does not lose the event.
void sentry::impl::_append_extra_json() {
  for (const auto& [name, provider] : m_providers) {
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto result = promise->get_future();
    const auto limit = provider_time_limit();
    try {
      // Two threads are needed because the future from std::async blocks in its destructor until
      // the provider ends. The detached outer thread takes that wait, while the caller gets its
      // value through the promise. Promise and provider are captured by value, since this thread
      // may outlive the call and the map entry.
      std::thread([promise, provider = provider, limit] {
        utils::threading::SetThreadName("Sentry Extra Json Appending");
        auto running = std::async(std::launch::async, provider);
        nlohmann::json value;
        if (running.wait_for(limit) != std::future_status::ready) {
          value = {{"error", "timeout"}};
        } else {
          try {
            value = running.get();
          } catch (const std::exception& e) {
            value = {{"error", "exception"}, {"what", e.what()}};
          } catch (...) {
            value = {{"error", "exception"}, {"what", "unknown"}};
          }
        }
        promise->set_value(std::move(value));
        // `running` waits here for a slow provider before the thread ends.
      }).detach();
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "thread constructor failed");
    }
    const nlohmann::json value = result.get();
    sentry_set_extra(name.c_str(), json_to_sentry_value(value));
    if (m_event_hook) m_event_hook(value.dump().c_str());
  }
}

// Facts that are empty or unavailable are left out, not written as blanks, so the result may be an
// empty object but is never null.
nlohmann::json sentry::impl::_load_system_info() {
  nlohmann::json facts = nlohmann::json::object();
  if (m_report) {
    const auto hardware = m_report->GetHardwareInfo();
    nlohmann::json cpus = nlohmann::json::array();
    for (const auto& cpu : hardware.cpus) {
      nlohmann::json record = nlohmann::json::object();
      if (!cpu.architecture.empty()) record["cpuArchitecture"] = cpu.architecture;
      if (!cpu.name.empty()) record["name"] = cpu.name;
      if (!record.empty()) cpus.push_back(std::move(record));
    }
    if (!cpus.empty()) facts["cpus"] = std::move(cpus);
    if (!hardware.gpus.empty()) {
      // Only the first graphics adapter is recorded, still inside an array, so "gpus" has the same
      // shape as "cpus".
      const auto& gpu = hardware.gpus.front();
      nlohmann::json record = nlohmann::json::object();
      if (!gpu.name.empty()) record["gpuName"] = gpu.name;
      if (!gpu.videoProcessor.empty()) record["videoProcessor"] = gpu.videoProcessor;
      if (gpu.adapterRAM != 0) record["adapterRAM"] = gpu.adapterRAM;
      if (!record.empty()) facts["gpus"] = nlohmann::json::array({std::move(record)});
    }
    if (!hardware.motherboard.empty()) facts["motherboard"] = hardware.motherboard;
  }
  if (const auto cores = kelv::platform::SystemInfo::getLogicalProcessorCount()) {
    facts["coreCount"] = static_cast<std::uint32_t>(*cores);
  }
  if (const auto memory = kelv::platform::SystemInfo::getSystemMemory()) {
    // Shifting by 20 divides by 1048576: 17179869184 becomes 16384.
    facts["memoryMB"] = *memory >> 20;
  }
  if (const auto name = kelv::platform::SystemInfo::getOsName()) facts["osName"] = *name;
  if (const std::string version = kelv::platform::SystemInfo::OSVersion(); !version.empty()) {
    facts["osVersion"] = version;
  }
  return facts;
}

// Turns reporting on for the length of a manual report, then copies the attachments into a
// temporary folder and returns the paths of the copies that succeeded. The caller finishes with
// manual_event_end, which sets the user's real choice. The lock is free again during the copying.
std::list<fs::path> sentry::impl::manual_event_begin() {
  on_opt_in_changed(true);
  const std::list<fs::path> attachments = get_attachments();
  const fs::path folder = fs::temp_directory_path() / "kelv_error_report";
  fs::create_directories(folder);
  // The folder must be a real folder of the caller's: copies are made through its descriptor.
  const int folder_fd =
      ::open(folder.string().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  // Checked on the open descriptor and not on the path, so the folder that passes is the one the
  // copies go into. A folder owned by another user is refused with EPERM.
  if (folder_fd < 0 || ::fstat(folder_fd, &status) != 0 || status.st_uid != ::geteuid()) {
    const int error = folder_fd < 0 ? errno : EPERM;
    if (folder_fd >= 0) ::close(folder_fd);
    throw fs::filesystem_error("The error report folder is not the caller's own", folder,
                               std::error_code(error, std::generic_category()));
  }
  std::list<fs::path> copied;
  for (const auto& file : attachments) {
    const std::string name = file.filename().string();
    const fs::path target = folder / name;
    try {
      copy_read_only(file, folder_fd, name, target);
      copied.push_back(target);
    } catch (const fs::filesystem_error& e) {
      // Calls the static printf-style operation of the facade, not the engine's member of the same
      // name. One file that cannot be copied is reported and skipped, and the rest are still
      // copied.
      sentry::exception_event(error, "sentry::impl", "boost::filesystem::filesystem_error",
                              "Unable to copy attachments to temp folder: %d - %s\n",
                              e.code().value(), e.what());
    }
  }
  ::close(folder_fd);
  return copied;
}

void sentry::impl::manual_event_end(bool opted_in) { on_opt_in_changed(opted_in); }

}  // namespace kelv::crash_reporting
