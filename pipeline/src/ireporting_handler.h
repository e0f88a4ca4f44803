#pragma once
// Where the update pipeline sends its reports: an informational or an error event, each with a tag
// and a printf-style message.
//
// The pipeline never owns a handler: it keeps a std::weak_ptr taken from its configuration and
// reports only while the owner keeps the handler alive, so a handler that is gone means nothing is
// reported. Reports come from any thread (the owner's, the downloader's workers, the periodic
// timer's), often while the pipeline holds its own locks: an implementation must not call back
// into the pipeline and must not throw.

namespace kelv::pipeline {

class ireporting_handler {
 public:
  virtual ~ireporting_handler() = default;

  // Fire-and-forget reports; `format` and the arguments after it as for printf.
  virtual void report_info(const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void report_error(const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
};

}  // namespace kelv::pipeline
