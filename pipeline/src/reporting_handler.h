#pragma once
// The pipeline's reports handed to a crash-reporting client: report_info becomes an event of the
// client's level 0 (info), report_error one of level 2 (error), each with the tag as its
// transaction and the message formatted by the client from the format and the arguments.
//
//   std::shared_ptr<kelv::pipeline::ireporting_handler> handler = std::make_shared<
//       kelv::pipeline::reporting_handler<kelv::crash_reporting::sentry,
//                                         kelv::crash_reporting::level_t>>();
//
// `Reporter` offers a static simple_event_v(Level, const char* tag, const char* format, va_list)
// that does nothing while the client's single instance does not exist and lets nothing out. The
// handler holds no state: any thread may use it at any time.

#include <cstdarg>

#include "ireporting_handler.h"

namespace kelv::pipeline {

template <class Reporter, class Level>
class reporting_handler : public ireporting_handler {
 public:
  // The client's numbering of the two levels used here.
  static constexpr Level info_level = static_cast<Level>(0);
  static constexpr Level error_level = static_cast<Level>(2);

  void report_info(const char* tag, const char* format, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list arguments;
    va_start(arguments, format);
    Reporter::simple_event_v(info_level, tag, format, arguments);
    va_end(arguments);
  }

  void report_error(const char* tag, const char* format, ...) override
      __attribute__((format(printf, 3, 4))) {
    va_list arguments;
    va_start(arguments, format);
    Reporter::simple_event_v(error_level, tag, format, arguments);
    va_end(arguments);
  }
};

}  // namespace kelv::pipeline
