/*
 * Forwards crash-reporting calls to the engine behind m_impl. The static reporting operations may
 * be called at any time: they find the live instance through a guard, format their message and run
 * the engine call inside a handler that logs exceptions. The variadic forms only open a va_list
 * for their _v twins, and the event forms without data pass on to those with data. Construction
 * publishes the instance, and destruction withdraws it and waits for running calls before the
 * engine goes.
 */
#include "sentry/src/sentry.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "log/log.h"
#include "sentry/src/sentry_impl.h"
#include "sys_report/sys_report.h"

namespace kelv::crash_reporting {
namespace {

// The instance the static operations reach, and how many of them are on their way to it. The
// destructor clears the first, then waits for the second to drop to zero. A call that finds an
// instance counts itself and then reads the instance again, so none can reach a destroyed engine;
// a call that finds none takes no count, so reporters that keep calling cannot hold the count up.
std::atomic<sentry*> g_live{nullptr};
std::atomic<int> g_calls{0};

// While a guard exists, the instance it returned cannot lose its engine, so it must outlive every
// use of that pointer. Callers must test for null.
class call_guard {
 public:
  call_guard() {
    if (g_live.load() == nullptr) return;
    g_calls.fetch_add(1);
    m_counted = true;
    // This second read comes after the count, while the destructor clears the pointer before
    // reading the count. So either this read gives null or the destructor sees the count and
    // waits.
    m_instance = g_live.load();
  }
  ~call_guard() {
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last call.
    // A guard that counted itself but then found no instance must still subtract.
    if (m_counted && g_calls.fetch_sub(1) == 1) g_calls.notify_all();
  }
  // A copy would subtract the same count twice.
  call_guard(const call_guard&) = delete;
  call_guard& operator=(const call_guard&) = delete;

  sentry* instance() const { return m_instance; }

 private:
  sentry* m_instance = nullptr;
  bool m_counted = false;
};

// Runs one report on the engine; what it throws is logged, never passed to the reporter.
template <typename Report>
void report(const char* what, Report&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Sentry %s failed: %s\n", what, e.what());
  } catch (...) {
    KELV_LOG_ERROR("Sentry %s failed\n", what);
  }
}

}  // namespace

sentry::sentry(const std::string& dsn, std::function<void(const char*)> event_hook,
               const kelv::filesystem::path& handler_path, const std::string& release,
               const std::string& app_session_id, kelv::SysReport* report)
    : m_impl(std::make_unique<impl>(dsn, std::move(event_hook), handler_path, release,
                                    app_session_id, report)) {
  // Published last, so no static call can reach an instance whose engine is not built; if building
  // it throws, nothing is published.
  g_live.store(this);
}

sentry::~sentry() {
  sentry* self = this;
  // Clears the pointer only if it still names this object, so a newer instance that has taken its
  // place stays reachable.
  g_live.compare_exchange_strong(self, nullptr);
  // wait returns at once if the count has already changed, and the loop then reads it again.
  // Destroying the instance from within a static reporting call would wait for that call's own
  // count and never end.
  for (int calls = g_calls.load(); calls != 0; calls = g_calls.load()) g_calls.wait(calls);
  m_impl.reset();
}

// This and the other non-static operations go straight to the engine, without guard or handler:
// the caller keeps the object alive, and exceptions reach the caller.
void sentry::startup() { m_impl->startup(); }

void sentry::register_user(const std::string& user_name) { m_impl->register_user(user_name); }

void sentry::on_opt_in_changed(bool opted_in) { m_impl->on_opt_in_changed(opted_in); }

std::list<kelv::filesystem::path> sentry::manual_event_begin() {
  return m_impl->manual_event_begin();
}

void sentry::manual_event_end(bool opted_in) { m_impl->manual_event_end(opted_in); }

void sentry::breadcrumb(level_t level, const char* category, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  breadcrumb_v(level, category, format, arguments);
  va_end(arguments);
}

void sentry::breadcrumb_v(level_t level, const char* category, const char* format,
                          va_list arguments) {
  const call_guard call;
  // Checked before formatting, so a call without an instance costs almost nothing.
  if (call.instance() == nullptr) return;
  const std::string message = format_message(format, arguments);
  report("breadcrumb", [&] { call.instance()->m_impl->breadcrumb(level, category, message); });
}

void sentry::simple_event(level_t level, const char* transaction, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  simple_event_v(level, transaction, format, arguments);
  va_end(arguments);
}

void sentry::simple_event_v(level_t level, const char* transaction, const char* format,
                            va_list arguments) {
  // The null name and the empty JSON value stand for an event without extra data; the name reaches
  // the engine as an empty string.
  simple_data_event_v(level, transaction, nullptr, nlohmann::json(), format, arguments);
}

void sentry::simple_data_event(level_t level, const char* transaction, const char* data_name,
                               const nlohmann::json& data, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  simple_data_event_v(level, transaction, data_name, data, format, arguments);
  va_end(arguments);
}

void sentry::simple_data_event_v(level_t level, const char* transaction, const char* data_name,
                                 const nlohmann::json& data, const char* format,
                                 va_list arguments) {
  const call_guard call;
  if (call.instance() == nullptr) return;
  const std::string message = format_message(format, arguments);
  report("simple event", [&] {
    call.instance()->m_impl->simple_event(level, transaction, message,
                                          data_name != nullptr ? data_name : "", data);
  });
}

void sentry::exception_event(level_t level, const char* module, const char* type,
                             const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  exception_event_v(level, module, type, format, arguments);
  va_end(arguments);
}

void sentry::exception_event_v(level_t level, const char* module, const char* type,
                               const char* format, va_list arguments) {
  exception_data_event_v(level, module, type, nullptr, nlohmann::json(), format, arguments);
}

void sentry::exception_data_event(level_t level, const char* module, const char* type,
                                  const char* data_name, const nlohmann::json& data,
                                  const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  exception_data_event_v(level, module, type, data_name, data, format, arguments);
  va_end(arguments);
}

void sentry::exception_data_event_v(level_t level, const char* module, const char* type,
                                    const char* data_name, const nlohmann::json& data,
                                    const char* format, va_list arguments) {
  const call_guard call;
  if (call.instance() == nullptr) return;
  const std::string message = format_message(format, arguments);
  report("exception event", [&] {
    call.instance()->m_impl->exception_event(level, module, type, message,
                                             data_name != nullptr ? data_name : "", data);
  });
}

// Formats in two passes, first to measure and then to print. Each pass works on its own copy,
// because vsnprintf uses up the list it is given.
std::string sentry::format_message(const char* format, va_list arguments) {
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A negative length means a formatting error; the event still goes out, with this fixed text as
  // its message.
  if (length < 0) return "Error occurred during format string!";
  if (length == 0) return {};
  // One more than the length for the terminating null: "id %d" with 42 measures 5, so the buffer
  // holds 6 and the result 5.
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
  va_list print;
  va_copy(print, arguments);
  std::vsnprintf(buffer.data(), buffer.size(), format, print);
  va_end(print);
  // The explicit length keeps a null character that %c may have written into the middle of the
  // text.
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace kelv::crash_reporting
