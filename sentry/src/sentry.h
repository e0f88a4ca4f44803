#pragma once
// The process-wide crash- and error-reporting object of the suite's native code.
//
//   kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton(dsn);
//   kelv::crash_reporting::sentry::simple_event(kelv::crash_reporting::error, "pipeline_storage",
//                                               "cannot read %s", name.c_str());
//
// The static operations format the message and hand the report to the engine
// (`sentry::impl`), which queues, samples, scrubs and sends it. While no instance exists they
// return at once without formatting. They may run on any thread at any time, also while the
// instance is being destroyed: the destructor first stops new calls from reaching the engine,
// then waits for the calls already on their way. Whatever the engine throws is caught and logged
// there; the member operations let it through.
//
// Without a data source name (the installer application's set-up) nothing is ever sent:
// events are dropped at once and breadcrumbs collect in the engine (the newest 100).

#include <atomic>
#include <cstdarg>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "filesystem/path.h"
#include "sentry/src/level.h"
#include "utils/singleton.h"

namespace kelv {
class SysReport;
}

namespace kelv::crash_reporting {

#define KELV_SENTRY_PRINTF(format_at, first_argument) \
  __attribute__((format(printf, format_at, first_argument)))

class sentry : public kelv::util::singleton<sentry> {
 public:
  class impl;

  // The arguments go to the engine unchanged: data source name (empty: reporting switched off),
  // event hook (receives breadcrumbs, extras and events as JSON text instead of the service),
  // crash-handler path, release, application session id, and a system report whose ownership
  // passes to the engine (null: the engine makes its own).
  explicit sentry(const std::string& dsn = {}, std::function<void(const char*)> event_hook = {},
                  const kelv::filesystem::path& handler_path = {}, const std::string& release = {},
                  const std::string& app_session_id = {}, kelv::SysReport* report = nullptr);
  ~sentry() override;

  void perform_startup() override {}
  void perform_shutdown() override {}

  void startup();
  void register_user(const std::string& user_name);
  void on_opt_in_changed(bool opted_in);
  std::list<kelv::filesystem::path> manual_event_begin();
  void manual_event_end(bool opted_in);

  // The engine, for callers that register extra-data providers.
  impl& engine() { return *m_impl; }

  static void breadcrumb(level_t level, const char* category, const char* format, ...)
      KELV_SENTRY_PRINTF(3, 4);
  static void breadcrumb_v(level_t level, const char* category, const char* format,
                           va_list arguments);
  static void simple_event(level_t level, const char* transaction, const char* format, ...)
      KELV_SENTRY_PRINTF(3, 4);
  static void simple_event_v(level_t level, const char* transaction, const char* format,
                             va_list arguments);
  static void simple_data_event(level_t level, const char* transaction, const char* data_name,
                                const nlohmann::json& data, const char* format, ...)
      KELV_SENTRY_PRINTF(5, 6);
  static void simple_data_event_v(level_t level, const char* transaction, const char* data_name,
                                  const nlohmann::json& data, const char* format,
                                  va_list arguments);
  static void exception_event(level_t level, const char* module, const char* type,
                              const char* format, ...) KELV_SENTRY_PRINTF(4, 5);
  static void exception_event_v(level_t level, const char* module, const char* type,
                                const char* format, va_list arguments);
  static void exception_data_event(level_t level, const char* module, const char* type,
                                   const char* data_name, const nlohmann::json& data,
                                   const char* format, ...) KELV_SENTRY_PRINTF(6, 7);
  static void exception_data_event_v(level_t level, const char* module, const char* type,
                                     const char* data_name, const nlohmann::json& data,
                                     const char* format, va_list arguments);

  // printf-style formatting; "Error occurred during format string!" when formatting fails.
  static std::string format_message(const char* format, va_list arguments);

 private:
  std::unique_ptr<impl> m_impl;
};

#undef KELV_SENTRY_PRINTF

}  // namespace kelv::crash_reporting
